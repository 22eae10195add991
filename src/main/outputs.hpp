// Output names: the stem of a path, the default name of a merged DNG, joining a folder
// and a file name, and the test of an output name against existing files and inputs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace quirn {

// The last component's name without its extension ("a.b.ARW" gives "a.b", ".x" gives
// ".x", "name." gives "name"); empty when the path has no last name.
std::string file_stem(const std::filesystem::path& path);

// "{stem}_quirn.dng", or "{stem}_quirn_2x.dng" at scale 2.
std::filesystem::path default_output_name(const std::filesystem::path& first_input, std::uint8_t scale);

// The folder with the name appended; an empty folder gives the name alone.
std::filesystem::path join_path(const std::filesystem::path& folder, const std::filesystem::path& name);

// A free name passes; an existing one passes only with force, and never when it is one
// of the inputs or a folder. The name must be a file name ("the output needs a file
// name") in a folder that exists and can be written ("cannot write <path>" with the
// system's error), which is tried by making and removing a temporary file there.
Status check_output(const std::filesystem::path& path, const std::vector<std::filesystem::path>& inputs,
                    bool force);

}  // namespace quirn
