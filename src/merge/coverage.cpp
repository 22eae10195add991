/*
 * Estimates the share of output pixels that receive enough sample weight in red, green and blue.
 * coverage_params turns the motions, picture size and merge settings into one read-only parameter
 * set, with an outer margin wide enough for the largest corner shift. measure_coverage splits the
 * remaining rows into bands, and frame_coverage handles each one on the pool by splatting nearby
 * photosites of every frame onto sparse test blocks. The integer counts are then summed and
 * divided into shares, which coverage_line formats as a report.
 */
#include "merge/coverage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/format.hpp"
#include "base/pool.hpp"
#include "merge/passes.hpp"

namespace quirn {
namespace {

constexpr size_t kStride = 32;  // one block every 32 photosites in each direction
constexpr size_t kMaxK = 4;     // output pixels across a block at scale 2

// Photosite range [lo, hi) of one axis around a source coordinate: floor - 2 up to ceil + 4,
// clipped to [0, n). Empty for NaN or a source far outside.
std::pair<size_t, size_t> source_range(double s, size_t n) {
    const double lo = std::max(std::floor(s) - 2.0, 0.0);
    const double hi = std::min(std::ceil(s) + 4.0, static_cast<double>(n));
    // The negated test also catches NaN, which std::max and std::min pass through here as their
    // first argument, so the casts below only see values within [0, n]. For s = 100.3 and n = 4000
    // the range is [98, 105).
    if (!(lo < hi)) return {0, 0};
    return {static_cast<size_t>(lo), static_cast<size_t>(hi)};
}

}  // namespace

CoverageCounts& CoverageCounts::operator+=(const CoverageCounts& o) {
    red += o.red;
    green += o.green;
    blue += o.blue;
    all += o.all;
    counted += o.counted;
    return *this;
}

std::array<std::array<double, 2>, 4> corner_shifts(const Motion& motion, size_t width, size_t height) {
    const double w = static_cast<double>(width);
    const double h = static_cast<double>(height);
    return {motion.displacement(0, 0, w, h), motion.displacement(w, 0, w, h), motion.displacement(0, h, w, h),
            motion.displacement(w, h, w, h)};
}

double largest_corner_shift(std::span<const Motion> motions, size_t width, size_t height) {
    double largest = 0;
    for (const Motion& m : motions)
        for (const auto& d : corner_shifts(m, width, height))
            for (double c : d)
                if (std::abs(c) > largest) largest = std::abs(c);  // NaN compares false
    return largest;
}

CoverageParams coverage_params(std::span<const Motion> motions, const DngMeta& meta,
                               const MergeSettings& settings) {
    CoverageParams p;
    p.motions = motions;
    p.width = meta.width;
    p.height = meta.height;
    p.cfa = meta.cfa;
    p.scale = settings.scale;
    // The block accumulators in frame_coverage are sized by kMaxK, so a larger scale would write
    // past them.
    QUIRN_ASSERT(p.scale >= 1 && 2 * p.scale <= kMaxK, "coverage: scale must be 1 or 2");

    const double shift = std::ceil(largest_corner_shift(motions, p.width, p.height));
    // Written so that NaN gives 0 too; a shift beyond any picture is capped below anyway.
    const size_t d = shift > 0 ? static_cast<size_t>(std::min(shift, 1e15)) : 0;
    const size_t half = std::min(p.width, p.height) / 2;
    // The cap keeps margin + 1 within both dimensions, so the unsigned subtraction for the end
    // column in frame_coverage cannot wrap. A largest shift of 5.2 gives d = 6 and a margin of 9,
    // if the picture is large enough.
    p.margin = std::min(half >= 2 ? half - 2 : 0, d + 3);
    // Rounded up to even so that, with the even stride, every block starts at the same position of
    // the 2 x 2 colour pattern: a margin of 9 starts at 10.
    p.start = p.margin + (p.margin & 1);

    p.fall = splat_fall(settings.sigma);
    p.trust = splat_floor(settings.sigma);
    p.reach = static_cast<int>(splat_reach(settings.sigma));
    return p;
}

CoverageCounts frame_coverage(const CoverageParams& params, size_t y) {
    const size_t w = params.width;
    const size_t h = params.height;
    const double fw = static_cast<double>(w);
    const double fh = static_cast<double>(h);
    const double half = fw / 2;
    const double s = static_cast<double>(params.scale);
    const int k = static_cast<int>(2 * params.scale);
    const int j = params.reach;
    const size_t pixels = static_cast<size_t>(k * k);

    CoverageCounts counts;
    if (w == 0 || h == 0) return counts;
    // A block covers columns x and x + 1, so stopping here keeps its second column out of the
    // right margin too.
    const size_t x_end = w - params.margin - 1;
    for (size_t x = params.start; x < x_end; x += kStride) {
        float acc[3][kMaxK * kMaxK] = {};
        const double bx = static_cast<double>(x);
        const double by = static_cast<double>(y);
        for (const Motion& m : params.motions) {
            // Where in this frame the block comes from.
            const auto [xs, ys] = motion_source(m, bx, by, fw, fh);
            // One window, found from the block's first photosite, serves the whole block; its
            // extra width takes in the neighbours whose weight spreads into it.
            const auto [r_lo, r_hi] = source_range(ys, h);
            const auto [c_lo, c_hi] = source_range(xs, w);
            if (r_lo >= r_hi || c_lo >= c_hi) continue;
            for (size_t r = r_lo; r < r_hi; ++r) {
                // Rows are divided by half the width, not half the height, so u and v share one
                // unit.
                const double vr = (static_cast<double>(r) - fh / 2) / half;
                for (size_t c = c_lo; c < c_hi; ++c) {
                    // Row parity picks the pair and column parity the entry: r = 5, c = 8 reads
                    // cfa[2].
                    const size_t colour = params.cfa[2 * (r & 1) + (c & 1)];
                    QUIRN_ASSERT(colour <= 2, "coverage: CFA colour out of range");
                    const auto dc = m.displacement_uv((static_cast<double>(c) - half) / half, vr);
                    // Maps photosite centres to output pixel centres relative to the block. A
                    // sample landing exactly on bx gives 0 at scale 1, and 0.5 at scale 2, midway
                    // between output pixels 0 and 1.
                    const float px = static_cast<float>((static_cast<double>(c) + dc[0] - bx + 0.5) * s - 0.5);
                    const float py = static_cast<float>((static_cast<double>(r) + dc[1] - by + 0.5) * s - 0.5);
                    // A landing point far from the block touches none of its pixels.
                    if (!(std::abs(px) < 64.0f && std::abs(py) < 64.0f)) continue;
                    const int xi = static_cast<int>(std::floor(px + 0.5f));
                    const int yi = static_cast<int>(std::floor(py + 0.5f));
                    float* a = acc[colour];
                    // Clipping to the block lets a sample centred outside still add weight inside:
                    // with yi = -1 and a reach of 1, only row 0 is touched.
                    const int l_end = std::min(yi + j + 1, k);
                    const int p_end = std::min(xi + j + 1, k);
                    for (int l = std::max(yi - j, 0); l < l_end; ++l) {
                        const float dy = static_cast<float>(l) - py;
                        for (int p = std::max(xi - j, 0); p < p_end; ++p) {
                            const float dx = static_cast<float>(p) - px;
                            a[l * k + p] += splat_weight(dx * dx + dy * dy, params.fall);
                        }
                    }
                }
            }
        }
        // Judged only after all frames have added their weight, so several weak contributions can
        // together reach the threshold.
        for (size_t i = 0; i < pixels; ++i) {
            const bool red = acc[0][i] >= params.trust;
            const bool green = acc[1][i] >= params.trust;
            const bool blue = acc[2][i] >= params.trust;
            counts.red += red;
            counts.green += green;
            counts.blue += blue;
            counts.all += red && green && blue;
        }
        // Pixels that no frame reached count as well, which keeps them in the denominator of the
        // shares.
        counts.counted += pixels;
    }
    return counts;
}

Coverage measure_coverage(std::span<const Motion> motions, const DngMeta& meta, const MergeSettings& settings) {
    const CoverageParams params = coverage_params(motions, meta, settings);
    const size_t y_end = meta.height > params.margin ? meta.height - params.margin - 1 : 0;
    // Division rounded up, so a last partial stride still gets its band: start 10 and y_end 100
    // give 3 bands, at rows 10, 42 and 74.
    const size_t bands = params.start < y_end ? (y_end - params.start + kStride - 1) / kStride : 0;
    const std::vector<CoverageCounts> per_band =
        parallel_map(bands, [&](size_t b) { return frame_coverage(params, params.start + b * kStride); });
    CoverageCounts total;
    for (const CoverageCounts& c : per_band) total += c;

    // With no block counted the divisor becomes 1, so the shares are 0 instead of NaN.
    const double n = total.counted == 0 ? 1.0 : static_cast<double>(total.counted);
    Coverage out;
    out.full = static_cast<double>(total.all) / n;
    out.red = static_cast<double>(total.red) / n;
    out.green = static_cast<double>(total.green) / n;
    out.blue = static_cast<double>(total.blue) / n;
    out.margin = params.margin;
    return out;
}

std::array<std::string, 3> coverage_percents(const Coverage& coverage) {
    return {format_percent(coverage.red), format_percent(coverage.green), format_percent(coverage.blue)};
}

std::string coverage_line(const Coverage& coverage) {
    const std::string band = fmt::format("not counting the outer {} px, which some frames do not reach", coverage.margin);
    // The exact comparison holds only when every counted pixel has all three colours, so a share
    // that merely rounds to 100% is not reported as full.
    if (coverage.full == 1.0)
        return fmt::format("coverage full: red, green and blue measured at every pixel, no more frames needed ({})",
                           band);
    const auto pc = coverage_percents(coverage);
    return fmt::format("coverage {}: the other pixels lack a measured color (red {}, green {}, blue {}), more frames would "
                       "help ({})",
                       format_percent(coverage.full), pc[0], pc[1], pc[2], band);
}

}  // namespace quirn
