// The input listing: command-line paths turned into the raw files to read, in the
// order that makes the first of them the reference.
#pragma once

#include <filesystem>
#include <vector>

#include "base/error.hpp"

namespace quirn {

// Folders become their raw files sorted by name (byte order); anything else is taken
// unchanged. The first failure ends the expansion.
Result<std::vector<std::filesystem::path>> expand_inputs(const std::vector<std::filesystem::path>& args);

// The entries of an open folder listing that is_raw_file accepts, in listing order.
std::vector<std::filesystem::path> list_raw_files(std::filesystem::directory_iterator listing);

// Whether a folder entry with this path is taken as a raw file: not hidden, not one of
// the program's own outputs, and one of the raw extensions.
bool is_raw_file(const std::filesystem::path& path);

// One file listed twice (through any two paths, also two names of one folder) would be
// merged with itself: "<first> and <second> are the same file", the paths as listed.
// Files that cannot be examined are left to fail when they are read.
Status check_distinct_files(const std::vector<std::filesystem::path>& files);

// Path order: component by component, each by its bytes.
bool path_bytes_less(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace quirn
