// The quirn program: its command line, the main routine and the drivers of the
// merge, mono, mergemono and info commands.
#pragma once

#include "main/app.hpp"
#include "main/cli.hpp"
#include "main/drivers.hpp"
