// Shared ground of every module: errors as values, report number formats,
// the worker pool and the operating-system helpers.
#pragma once

#include "base/error.hpp"
#include "base/format.hpp"
#include "base/os.hpp"
#include "base/pool.hpp"
