// The few operating-system facts the program needs, in one place.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace quirn {

bool stderr_is_terminal();
unsigned long process_id();

// The path joined to the current folder and normalised, links not resolved.
// An empty path fails with the system's error.
Result<std::filesystem::path> absolute_path(const std::filesystem::path& p);

// A path as text, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

// The system's message for an errno value ("No such file or directory (os error 2)").
std::string os_error_text(int err);

}  // namespace quirn
