// The reconstruction passes of a merge window on the processor: every usable sample of
// every frame is placed where it landed on the output grid and spread over a small
// Gaussian footprint, first as itself (pass 0), then as its error against the current
// picture (passes 1 and up), errors beyond a noise-based limit being dropped from pass 2.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "align/motion.hpp"
#include "grid/grid.hpp"
#include "grid/merge_constants.hpp"
#include "merge/prepared.hpp"

namespace quirn {

inline constexpr size_t kSplatRows = 2049;  // sub-step indices 0 ... 2048 (kSplatSteps)
inline constexpr size_t kTapsPerRow = 5;    // enough for reach 2

// Where a window's tile lies and how photosites map onto it.
struct TileGeometry {
    size_t width = 0;   // output pixels
    size_t height = 0;
    size_t x0 = 0;      // window corner, reference photosites
    size_t y0 = 0;
    float zoom = 1;     // output pixels per photosite
    std::array<size_t, 4> cfa{};  // colour of the 2x2 positions, 2 * (y & 1) + (x & 1)
    double frame_width = 0;       // the reference's W and H, for the motion model
    double frame_height = 0;

    size_t pixels() const { return width * height; }
};

// The Gaussian spread of a sample, shared by the merge and the coverage estimate, which
// must count the very weights the merge will give; splat_reach and splat_fall, which the
// shader's settings take too, are in grid/merge_constants.hpp.
// Total weight at which a pixel is fully trusted: exp(-0.25 / (2 sigma^2)).
float splat_floor(float sigma);
// Weight of a sample at squared distance d2 (output pixels).
inline float splat_weight(float d2, float fall) { return std::exp(fall * d2); }

// The frame photosite that lands on (x, y) of the reference: two fixed-point steps of
// the inverse of the motion (of a W x H reference), in 64-bit floats.
inline std::array<double, 2> motion_source(const Motion& motion, double x, double y, double width,
                                           double height) {
    const auto d0 = motion.displacement(x, y, width, height);
    const auto d1 = motion.displacement(x - d0[0], y - d0[1], width, height);
    return {x - d1[0], y - d1[1]};
}

// Per-axis footprint weights: row s (s = 0 ... 2048) holds, for t = 0 ... 4,
// exp(fall * (t - reach - e)^2) with e = s / 2048 - 0.5.
struct TapTable {
    size_t reach = 1;
    float fall = 0;
    std::vector<float> rows;  // kSplatRows x kTapsPerRow

    const float* row(size_t s) const { return rows.data() + s * kTapsPerRow; }
};
TapTable gaussian_tap_table(float sigma);

// One axis of a usable sample's place: the nearest output pixel, floor(p + 0.5), and
// the sub-step index floor((p - near + 0.5) * 2048 + 0.5). A usable place is at least 2,
// so the floors are truncations to a signed integer (one instruction, where floor can be
// a library call).
struct AxisStep {
    long near = 0;
    size_t step = 0;
};
inline AxisStep axis_step(float p) {
    const int64_t near = static_cast<int64_t>(p + 0.5f);
    const int64_t s = static_cast<int64_t>((p - static_cast<float>(near) + 0.5f) * kSplatSteps + 0.5f);
    return {static_cast<long>(near), static_cast<size_t>(s)};
}

// Largest error accepted at predicted level pred.
inline float robust_limit(float pred, float shot, float read) {
    const float level = std::max(pred, 0.0f);
    return kRobustSpread * std::sqrt(level * shot + read * read) + kRobustShare * level;
}

// The share of its weight that an error e keeps at this limit: 1 below the fading band,
// 0 (dropped) past it, linear within it. A hard cut would make an error that lies within
// a rounding step of the limit take its whole sample in or out, and the two processors,
// which round differently, would then part by that sample.
inline float robust_keep(float e, float limit) {
    const float a = std::fabs(e);
    const float end = kRobustEnd * limit;
    if (!(a < end)) return 0.0f;
    return std::min(1.0f, (end - a) / (kRobustFade * limit));
}

// A sample's place on the tile, in output pixels (64-bit motion, 32-bit result).
inline std::array<float, 2> sample_place(const Motion& motion, const TileGeometry& g, size_t qx,
                                         size_t qy) {
    const auto d = motion.displacement(static_cast<double>(qx), static_cast<double>(qy),
                                       g.frame_width, g.frame_height);
    const double zoom = g.zoom;
    const double px = (static_cast<double>(qx) - static_cast<double>(g.x0) + d[0] + 0.5) * zoom - 0.5;
    const double py = (static_cast<double>(qy) - static_cast<double>(g.y0) + d[1] + 0.5) * zoom - 0.5;
    return {static_cast<float>(px), static_cast<float>(py)};
}

// Whether a sample at (px, py) takes part: its 4 x 4 prediction window and its
// footprint then lie inside the tile.
inline bool usable_place(float px, float py, const TileGeometry& g) {
    return px >= 2.0f && px <= static_cast<float>(g.width) - 4.0f && py >= 2.0f &&
           py <= static_cast<float>(g.height) - 4.0f;
}

// Calls f(lx, ly, value, colour, position, px, py) for every usable sample of a frame,
// row by row; (lx, ly) is the sample's place in its source rectangle, position its 2x2
// position. The motion's normalised coordinates are worked out once per row and column,
// with the same arithmetic as Motion::displacement. Only source rows that can land
// between the tile rows y_lo and y_hi are visited: along a source row the place's row
// is linear in the column, so its two ends bound it (a photosite of slack covers the
// rounding).
template <class F>
void for_each_usable_in(const PreparedFrame& frame, const Motion& motion, const TileGeometry& g, float y_lo,
                        float y_hi, F&& f) {
    const PhotositeRect& src = frame.source;
    const size_t aw = src.width();
    const size_t ah = src.height();
    if (aw == 0 || ah == 0) return;
    const double half = g.frame_width / 2;
    const double half_h = g.frame_height / 2;
    const double zoom = g.zoom;
    const bool every_row = std::isinf(y_lo) && std::isinf(y_hi);
    // The usable band, as in usable_place.
    const float x_max = static_cast<float>(g.width) - 4.0f;
    const float y_max = static_cast<float>(g.height) - 4.0f;
    std::vector<double> us(aw);
    for (size_t lx = 0; lx < aw; ++lx) us[lx] = (static_cast<double>(src.x0 + lx) - half) / half;
    for (size_t ly = 0; ly < ah; ++ly) {
        const size_t qy = src.y0 + ly;
        const double v = (static_cast<double>(qy) - half_h) / half;
        const double oy = static_cast<double>(qy) - static_cast<double>(g.y0);
        if (!every_row) {
            const float a = static_cast<float>((oy + motion.displacement_uv(us[0], v)[1] + 0.5) * zoom - 0.5);
            const float b = static_cast<float>((oy + motion.displacement_uv(us[aw - 1], v)[1] + 0.5) * zoom - 0.5);
            const float lo = std::min(a, b) - 1.0f;
            const float hi = std::max(a, b) + 1.0f;
            if (!(hi >= y_lo && lo <= y_hi)) continue;  // NaN places are never usable either
        }
        const float* row = frame.samples.data() + ly * aw;
        for (size_t lx = 0; lx < aw; ++lx) {
            const float value = row[lx];
            if (std::isnan(value)) continue;
            const size_t qx = src.x0 + lx;
            const auto d = motion.displacement_uv(us[lx], v);
            const float px = static_cast<float>(
                (static_cast<double>(qx) - static_cast<double>(g.x0) + d[0] + 0.5) * zoom - 0.5);
            const float py = static_cast<float>((oy + d[1] + 0.5) * zoom - 0.5);
            if (!(px >= 2.0f && px <= x_max && py >= 2.0f && py <= y_max)) continue;
            const size_t pos = ((qy & 1) << 1) | (qx & 1);
            f(lx, ly, value, g.cfa[pos], pos, px, py);
        }
    }
}

// Every usable sample of a frame, whatever row it lands in.
template <class F>
void for_each_usable(const PreparedFrame& frame, const Motion& motion, const TileGeometry& g, F&& f) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    for_each_usable_in(frame, motion, g, -inf, inf, std::forward<F>(f));
}

// Cubic B-spline value of one coefficient plane (tile layout) at (px, py), with the
// taps at floor(px) - 1 ... floor(px) + 2; the caller has checked the place with
// usable_place (so the floors are truncations).
inline float predict(const float* coef, size_t width, float px, float py) {
    const int64_t ix = static_cast<int64_t>(px);
    const int64_t iy = static_cast<int64_t>(py);
    const auto bx = cubic_weights(px - static_cast<float>(ix));
    const auto by = cubic_weights(py - static_cast<float>(iy));
    const float* base = coef + (static_cast<size_t>(iy) - 1) * width + (static_cast<size_t>(ix) - 1);
    float sum = 0;
    for (size_t j = 0; j < 4; ++j) {
        const float* r = base + j * width;
        sum += by[j] * (bx[0] * r[0] + bx[1] * r[1] + bx[2] * r[2] + bx[3] * r[3]);
    }
    return sum;
}

// The sums of one pass over a band of whole tile rows (the whole tile by default): for
// each colour and pixel, sum of w * e, sum of w and, with signs, sum of w * n. Stored
// colour after colour, the two (or three) sums of a pixel side by side, so that a
// footprint touches few cache lines. A splat adds only into the band's rows.
struct Accumulators {
    size_t pixels = 0;     // of the band: its rows times the tile width
    size_t stride = 2;     // 3 with noise sums
    size_t first_row = 0;  // tile row of the band's first pixel
    std::vector<float> data;

    Accumulators() = default;
    Accumulators(size_t pixels, bool with_noise, size_t first_row = 0);
    // Zeroed for another band, keeping the room already held.
    void reset(size_t pixels, bool with_noise, size_t first_row);

    bool with_noise() const { return stride == 3; }
    // The sums of colour c at pixel i of the band (i = (y - first_row) * tile width + x).
    float* at(size_t c, size_t i) { return data.data() + (c * pixels + i) * stride; }
    const float* at(size_t c, size_t i) const { return data.data() + (c * pixels + i) * stride; }
    float sum(size_t c, size_t i) const { return at(c, i)[0]; }
    float weight(size_t c, size_t i) const { return at(c, i)[1]; }
    float noise_sum(size_t c, size_t i) const { return with_noise() ? at(c, i)[2] : 0.0f; }
};

// Tile rows per band of a parallel pass.
inline constexpr size_t kBandRows = 64;

// Runs body(acc) for every band of band_rows tile rows (the last one shorter) on the
// worker pool, acc being the band's zeroed accumulators (each worker reuses its own).
// Each band adds the frames' samples in the same order as a pass over the whole tile,
// so every pixel's sums come out the same to the bit whatever the bands and threads.
void for_each_band(const TileGeometry& g, bool with_noise, size_t band_rows,
                   const std::function<void(Accumulators&)>& body);

// Three planes of a tile, red, green, blue.
using PlanePtrs = std::array<float*, 3>;
using ConstPlanePtrs = std::array<const float*, 3>;

// How the errors of a pass are formed.
struct Residual {
    ConstPlanePtrs image_coef{};  // spline coefficients of the picture
    ConstPlanePtrs noise_coef{};  // of the noise image (only for splat_residual_noise)
    bool robust = false;          // drop errors beyond the limit
    float shot = 0;               // noise model of the rejection
    float read = 0;
};

// Spread every usable sample of a frame into the accumulators:
// splat: the value; splat_noise: the value and w * sign into the noise sums;
// splat_residual: value - prediction, dropped beyond the limit when robust;
// splat_residual_noise: as splat_residual, and w * (sign - noise prediction).
void splat(const PreparedFrame& frame, const Motion& motion, const TileGeometry& g,
           const TapTable& taps, Accumulators& acc);
void splat_noise(const PreparedFrame& frame, const Motion& motion, const TileGeometry& g,
                 const TapTable& taps, Accumulators& acc);
void splat_residual(const PreparedFrame& frame, const Motion& motion, const TileGeometry& g,
                    const TapTable& taps, const Residual& r, Accumulators& acc);
void splat_residual_noise(const PreparedFrame& frame, const Motion& motion,
                          const TileGeometry& g, const TapTable& taps, const Residual& r,
                          Accumulators& acc);

// The update after the splats of pass `step`: with trust = min(den / floor, 1),
// pass 0 blends the weighted mean into the picture, later passes add the trusted mean
// error. `noise` (may hold nulls without signs) follows the same rule with its sums.
void update_pixels(size_t step, float floor, const Accumulators& acc, PlanePtrs picture,
                   PlanePtrs noise);
// The same on the rows of a band: the planes are the whole tile's (width tile_width).
void update_band(size_t step, float floor, const Accumulators& acc, size_t tile_width, PlanePtrs picture,
                 PlanePtrs noise);

// The soft merge's picture: sums / weights where the weight passes kSoftThreshold, else
// fallback.
void normalise_accumulated(const Accumulators& acc, ConstPlanePtrs fallback, PlanePtrs out);
// The same on the rows of a band of whole-tile planes.
void normalise_band(const Accumulators& acc, size_t tile_width, ConstPlanePtrs fallback, PlanePtrs out);

PlanePtrs plane_ptrs(ColorImage& image);
ConstPlanePtrs plane_ptrs(const ColorImage& image);

// What the main passes of one window need besides the frames.
struct MainPassSettings {
    TileGeometry geometry;  // the tile at output scale
    float sigma = 0.4f;     // Gaussian width of a sample's spread, output pixels
    size_t passes = 4;      // refining passes after pass 0
    float shot = 0;         // the reference frame's noise model, for the robust limit
    float read = 0;
    size_t band_rows = kBandRows;  // tile rows per parallel band (the result does not depend on it)
};

// The spline coefficients a pass predicts from, kept from pass to pass so that their
// room is taken once per window.
struct PassBuffers {
    ColorImage image_coef;
    ColorImage noise_coef;
};

// The cubic B-spline coefficients of every plane of image into coef (resized when
// needed), the planes in parallel on the pool.
void spline_coefficients_into(const ColorImage& image, ColorImage& coef);

// One main pass with index step over all frames (as many as frames and motions both
// have), in order, its bands of tile rows in parallel. noise is null without signs.
void main_pass(size_t step, std::span<const PreparedFrame> frames, std::span<const Motion> motions,
               const MainPassSettings& s, const TapTable& taps, ColorImage& picture, ColorImage* noise);
void main_pass(size_t step, std::span<const PreparedFrame> frames, std::span<const Motion> motions,
               const MainPassSettings& s, const TapTable& taps, ColorImage& picture, ColorImage* noise,
               PassBuffers& buffers);

// Passes 0 ... s.passes on picture (the starting picture at output scale) and, with
// signs, on noise (zeros at the start).
void main_passes(std::span<const PreparedFrame> frames, std::span<const Motion> motions,
                 const MainPassSettings& s, ColorImage& picture, ColorImage* noise);

}  // namespace quirn
