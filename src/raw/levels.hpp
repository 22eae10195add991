// The white level from the histogram of a frame's samples, and the level up to which
// samples are trusted.
#pragma once

#include <cstdint>
#include <span>

namespace quirn {

// Lowers the library's maximum to the top pile of samples when that pile is clear.
float white_from_histogram(std::span<const uint16_t> samples, uint32_t maximum);

// Same, from a table of 65,536 counts.
float white_from_counts(std::span<const uint32_t, 65536> counts, uint32_t maximum);

// The smallest of the four black levels, NaN entries passed over; +inf when all are NaN.
float lowest_black(std::span<const float, 4> black);

// The level below which samples are trusted: 98.3 % of the way from black to white,
// or the sensor's linear maximum when that lies above the midpoint and below it.
float trusted_level(float white, float black_min, uint32_t linear_max);

}  // namespace quirn
