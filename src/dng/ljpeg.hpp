// Lossless JPEG (SOF3, predictor 1, Huffman coding) of one tile of 16-bit codes, with
// tables built for every tile and component from its own statistics.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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

}  // namespace quirn
