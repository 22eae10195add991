// The white level from the histogram of a frame's samples, and the level up to which
// samples are trusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace quirn {

// Lowers the library's maximum to the top pile of samples when that pile is clear.
float white_from_histogram(std::span<const uint16_t> samples, uint32_t maximum);

// The 65,536 counts of the sample values of a width x height mosaic, counted in
// stretches of rows on the pool. With a fill, fill(first, count) first puts rows
// [first, first + count) in place, so each row is counted while it is still in the cache.
using FillRows = std::function<void(size_t first, size_t count)>;
std::vector<uint32_t> count_samples(const uint16_t* samples, size_t width, size_t height, const FillRows& fill);

// Same as white_from_histogram, from a table of 65,536 counts.
float white_from_counts(std::span<const uint32_t, 65536> counts, uint32_t maximum);

// The smallest of the four black levels, NaN entries passed over; +inf when all are NaN.
float lowest_black(std::span<const float, 4> black);

// The level below which samples are trusted: 98.3 % of the way from black to white,
// or the sensor's linear maximum when that lies above the midpoint and below it.
float trusted_level(float white, float black_min, uint32_t linear_max);

}  // namespace quirn
