// The noise model of a raw frame: shot and read noise measured from the frame alone,
// on the normalised scale of 0 at black and 1 at white.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "raw/raw.hpp"

namespace quirn {

// The noise variance of a sample at level L is L * shot + read * read.
struct NoiseModel {
    float shot = 0;  // variance per unit of level
    float read = 0;  // standard deviation
};

// One tile's measurement: its level and the variance of its noise.
struct LevelVariance {
    float level = 0;
    float variance = 0;
};

// Shot and read noise of one frame (samples: meta.width x meta.height, row by row).
// Never fails.
NoiseModel estimate_noise(std::span<const uint16_t> samples, const DngMeta& meta);

// The measurement of one 16 x 16 tile (numbered row by row), or none when any of its
// measured photosites reaches the trusted level.
std::optional<LevelVariance> tile_noise_stats(std::span<const uint16_t> samples, const DngMeta& meta,
                                              size_t tile);

// A bin's level (the median of its quietest two fifths) and variance (1.2 x the 20th
// percentile), or none with fewer than 200 pairs.
std::optional<LevelVariance> light_bin_statistic(std::span<const LevelVariance> bin);

}  // namespace quirn
