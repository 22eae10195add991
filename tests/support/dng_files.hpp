// Whole DNG files from the program's own writer, for the DNG tests and the fuzz seeds:
// full metadata, small previews, tile makers and the write of a whole file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "dng/dng.hpp"

namespace quirn::test {

// Metadata with every field the writer stores set; its crop needs a picture of 988 x 686
// or more.
DngMeta full_meta();

// A w x h preview whose bytes count up from v.
PreviewImage gray_image(size_t w, size_t h, uint8_t v = 128);

// Codes of the whole picture's tiles: tile(k) gives tile k's 512 x 512 x samples codes.
using TileMaker = std::function<std::vector<uint16_t>(size_t)>;

TileMaker ramp_tiles(size_t samples);
TileMaker constant_tiles(size_t samples, uint16_t code);
TileMaker noise_tiles(size_t samples, unsigned seed);

// Writes a whole DNG, appending the tiles in `order` (tile numbers; all by default).
Status write_dng(const std::filesystem::path& path, size_t w, size_t h, size_t samples, const TileMaker& tiles,
                 const DngMeta& meta, size_t scale, const PreviewImage& preview, std::vector<size_t> order = {});

}  // namespace quirn::test
