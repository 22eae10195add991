// Light corrections between frames: the mean level of every 16 x 16 block of a frame
// paired with the reference's level where that block lands, and the correction of a
// frame's samples to the reference's light by a gain that varies smoothly over the
// picture and with brightness.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "align/motion.hpp"
#include "grid/grid.hpp"
#include "raw/raw.hpp"

namespace quirn {

// Levels are normalised samples, (raw - black[p]) / (white - black[p]), p being the
// 2 x 2 position (x mod 2) + 2 (y mod 2).

// A frame's light against the reference's over the whole picture, per position: the
// ratio a + b u + c v fitted to its blocks, u and v being a block's column and row over
// the number of columns, and held within the values it takes at those blocks. Cells
// with no usable block within reach of the gain table's blur (a wide area of fine
// texture) fall back to it, so that a gradient is kept across them.
struct LightPlane {
    float at0 = 1;        // a: the ratio at block (0, 0)
    float per_column = 0;  // b
    float per_row = 0;     // c
    float lo = 1;         // least and greatest value at the fitted blocks
    float hi = 1;
    float at(size_t row, size_t column, size_t columns) const;  // row first, as block_means
};

// One aligned frame's block levels. Block (bx, by) covers columns 16 bx ... 16 bx + 15
// and rows 16 by ... 16 by + 15 of the frame and sits at index by * columns + bx.
// A skipped block holds 0 in all eight lists.
struct FrameLevels {
    std::array<std::vector<float>, 4> frame;      // the frame's own level per position
    std::array<std::vector<float>, 4> reference;  // the reference's at the same position, where the block lands
    size_t columns = 0;                           // floor(width / 16)
    size_t rows = 0;                              // floor(height / 16)
    std::array<float, 4> gains{1, 1, 1, 1};       // overall frame / reference ratio per position
    std::array<LightPlane, 4> planes{};           // the ratio over the picture per position
};

// Exposure coordinate of a level: node m (0 ... 9) stands for 2^(1.25 m - 10).
float exposure_zone(float level);

// Node index and fraction of one run of 16 raw values.
struct ZoneEntry {
    uint8_t node = 0;
    float fraction = 0;
};

// The node lookup table of one 2 x 2 position: entry e covers raw values 16 e ... 16 e + 15.
std::vector<ZoneEntry> exposure_zones(const DngMeta& meta, size_t position);

// Levels of the 16 x 16 block whose top-left photosite is (column, row), per position;
// none when a sample of the block is at or above meta.used_up_to.
std::optional<std::array<float, 4>> block_means(std::span<const uint16_t> samples,
                                                const DngMeta& meta, size_t row, size_t column);

// The block levels of one frame against the reference.
FrameLevels block_level_job(std::span<const uint16_t> frame, const Motion& motion,
                            std::span<const uint16_t> reference, const DngMeta& meta,
                            size_t columns, size_t rows);

// One FrameLevels per frame, in order; frames[0] is the reference, whose motion is zero.
// Runs on the worker pool.
std::vector<FrameLevels> block_level_pairs(std::span<const std::span<const uint16_t>> frames,
                                           std::span<const Motion> motions, const DngMeta& meta);

// Smooths every nonzero plane of a gain table with a Gaussian of 2 cells, taps beyond the
// edges counting as 0; planes of zeros stay as they are.
void blur_light_planes(std::span<Plane> planes);

// The frame's samples over rect, row by row, normalised and divided by the frame's gain
// so that they match the reference's light; NaN where a sample is at or above
// meta.used_up_to. meta is the reference's.
std::vector<float> corrected_samples(const FrameLevels& levels, std::span<const uint16_t> samples,
                                     const DngMeta& meta, const PhotositeRect& rect);

}  // namespace quirn
