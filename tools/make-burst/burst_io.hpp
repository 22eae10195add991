// File helpers shared by the burst maker's sources.
#pragma once

#include <cstddef>
#include <filesystem>

#include "base/error.hpp"

namespace quirn::burst {

// Writes the bytes under path + ".part" and renames that to path when complete; on a
// failure nothing is left behind.
Status write_file_atomically(const std::filesystem::path& path, const void* data, size_t size);

}  // namespace quirn::burst
