// Coverage: which output pixels the aligned frames measure in red, green and blue,
// estimated from the frames' motions alone (no sample is read) on one 2 x 2 block of
// reference photosites every 32 photosites, with the merge's own Gaussian weights.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "align/motion.hpp"
#include "merge/merge_input.hpp"
#include "raw/raw.hpp"

namespace quirn {

struct Coverage {
    double full = 0;   // share of counted output pixels measured in all three colours
    double red = 0;    // share measured in red
    double green = 0;
    double blue = 0;
    size_t margin = 0;  // photosites of the outer band left uncounted
};

// Counts of one band of blocks; bands are added field by field.
struct CoverageCounts {
    uint64_t red = 0;
    uint64_t green = 0;
    uint64_t blue = 0;
    uint64_t all = 0;      // measured in all three
    uint64_t counted = 0;  // output pixels looked at
    CoverageCounts& operator+=(const CoverageCounts& o);
};

// The shared parameters of one measurement.
struct CoverageParams {
    std::span<const Motion> motions;  // reference first
    size_t width = 0;                 // the reference's photosites
    size_t height = 0;
    std::array<size_t, 4> cfa{};
    size_t scale = 1;
    float fall = 0;    // -0.5 / sigma^2: the exponent factor of a sample's weight
    float trust = 0;   // total weight at which a pixel counts as measured
    int reach = 1;     // output pixels on either side of the nearest one that a sample reaches
    size_t start = 0;  // first block row and column (even)
    size_t margin = 0;
};

// (dx, dy) of the four corners (0, 0), (W, 0), (0, H), (W, H).
std::array<std::array<double, 2>, 4> corner_shifts(const Motion& motion, size_t width, size_t height);

// The largest |dx| or |dy| any motion gives any corner; 0 at least, NaN passed over.
double largest_corner_shift(std::span<const Motion> motions, size_t width, size_t height);

// The parameters of a measurement: margin, weights and first block.
CoverageParams coverage_params(std::span<const Motion> motions, const DngMeta& meta,
                               const MergeSettings& settings);

// The counts of the band of blocks whose top row is y.
CoverageCounts frame_coverage(const CoverageParams& params, size_t y);

// motions: of the aligned frames, reference first. Bands run on the worker pool.
Coverage measure_coverage(std::span<const Motion> motions, const DngMeta& meta, const MergeSettings& settings);

// The red, green and blue percentages as printed ("25.0%").
std::array<std::string, 3> coverage_percents(const Coverage& coverage);

// The report line, without its line break.
std::string coverage_line(const Coverage& coverage);

}  // namespace quirn
