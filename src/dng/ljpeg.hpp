// Lossless JPEG (SOF3, predictor 1, Huffman coding) of one tile of 16-bit codes, with
// tables built for every tile and component from its own statistics, and the decoder of
// exactly these streams.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quirn {

// Magnitude categories 0..16 of the 16-bit differences.
inline constexpr size_t kLjpegCategories = 17;

// The Huffman table of one component as the stream carries it, plus the code of each
// category (length 0 for a category that does not occur).
struct HuffmanTable {
    std::array<uint8_t, 16> bits{};  // number of codes of length 1..16
    std::vector<uint8_t> huffval;    // categories in table order
    std::array<uint16_t, kLjpegCategories> code{};
    std::array<uint8_t, kLjpegCategories> length{};
};

// Builds the length-limited optimal table from the counts of the categories 0..16;
// a reserved symbol keeps any code from being all 1-bits.
HuffmanTable build_huffman_table(const std::array<uint32_t, kLjpegCategories>& counts);

// One complete lossless JPEG stream of a width x height tile of `components` samples
// per pixel (pixels row by row, the samples of a pixel together). `codes` must hold at
// least width * height * components values.
std::vector<uint8_t> encode_tile(std::span<const uint16_t> codes, size_t width, size_t height,
                                 size_t components);

inline constexpr std::string_view kTileDamaged = "a compressed tile is damaged";
inline constexpr std::string_view kTileVariant = "a tile uses a compression variant that Quirn does not read";

// Decodes the streams encode_tile writes. Holds full 16-bit Huffman lookup tables, so a
// code is found with one lookup; keep one per thread and reuse it from tile to tile.
class TileDecoder {
public:
    TileDecoder();

    // Decodes a width x height tile of `components` (1 to 4) samples per pixel into `out`,
    // the samples of a pixel together, row y starting at out + y * stride. A SOF3 segment,
    // when there is one, must state 16 bits, this size and these components. Data running
    // past the stream's end read as 0 bytes. Fails with kTileDamaged or kTileVariant;
    // on failure `out` holds whatever was decoded up to then.
    Status decode(std::span<const uint8_t> stream, size_t width, size_t height, size_t components,
                  uint16_t* out, size_t stride);

private:
    std::vector<uint16_t> lookup_;  // 4 tables of 65536 entries: code length << 8 | category
};

}  // namespace quirn
