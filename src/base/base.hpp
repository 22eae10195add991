// Errors as values, report number formats, the worker pool and OS helpers for every module.
#pragma once

#include "base/error.hpp"
#include "base/format.hpp"
#include "base/os.hpp"
#include "base/pool.hpp"
