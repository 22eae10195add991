// Reading back a colour DNG that a merge wrote: its 16-bit codes and its metadata. Only
// the structure the writer produces is accepted; any other file is refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "raw/raw.hpp"

namespace quirn {

// A merged colour DNG read back.
struct ColorDng {
    // width x height x 3 stored codes, red, green and blue of each pixel together, rows
    // top to bottom; a code c stands for the linear value (c - 1024) / 64511.
    std::vector<uint16_t> codes;
    // Make, model, unique model, lens, serial, artist, capture time, size, crop,
    // orientation, white balance, matrix and exposure; levels, CFA and maker codes are 0.
    DngMeta meta;
    size_t width = 0;  // the raw image's ImageWidth and ImageLength
    size_t height = 0;
};

// Reads the whole file and decodes its tiles on the worker pool. A file that cannot be
// read gives "cannot read <path>"; every other failure "cannot use <path>" with the
// reason as cause: "this is not a color DNG merged by Quirn", "the file is damaged or
// incomplete", "a compressed tile is damaged" or "a tile uses a compression variant that
// Quirn does not read".
Result<ColorDng> read_merged_dng(const std::filesystem::path& path);

namespace test_seam {
// The same on bytes in memory, the reason not wrapped (for the fuzz target).
Result<ColorDng> read_merged_dng_bytes(std::span<const uint8_t> bytes);
}  // namespace test_seam

}  // namespace quirn
