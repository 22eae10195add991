// The quirn program: its command line, the main routine and the drivers of every command.
//
// The drivers of the merge, mono, mergemono and info commands, the merge as one call with
// its report sink, the merge's region jobs, input listing and output names.
#pragma once

#include "main/app.hpp"
#include "main/cli.hpp"
#include "main/drivers.hpp"
#include "main/inputs.hpp"
#include "main/merge_pipeline.hpp"
#include "main/outputs.hpp"
#include "main/region_jobs.hpp"
