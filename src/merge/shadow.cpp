/*
 * Finds smooth offsets between each frame and a soft merge of all the frames, and subtracts them
 * from the samples. An iteration merges the current samples softly, then gathers each frame's
 * residuals in coarse cells, one set per position in the 2 x 2 pattern. The cells are blurred,
 * reduced to trusted means and interpolated back onto the samples. The samples carry the result
 * from one iteration to the next. Blurring has to come before fix_cells, which replaces the sums
 * by corrections, and apply_cells comes last.
 */
#include "merge/shadow.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/pool.hpp"
#include "merge/shadow_kernel.hpp"

namespace quirn {

// Splats each frame that has a motion into a band and then normalises it against start. The order
// matters: normalising needs the sums over all the frames.
ColorImage soft_merge(std::span<const PreparedFrame> frames, std::span<const Motion> motions,
                      const TileGeometry& g, const ColorImage& start, size_t band_rows) {
    QUIRN_ASSERT(start.width() == g.width && start.height() == g.height,
                 "starting picture of another size than the window");
    const TapTable taps = gaussian_tap_table(kSoftSigma);
    const size_t count = std::min(frames.size(), motions.size());
    ColorImage soft(g.width, g.height);
    const ConstPlanePtrs fallback = plane_ptrs(start);
    const PlanePtrs out = plane_ptrs(soft);
    for_each_band(g, false, band_rows, [&](Accumulators& acc) {
        for (size_t k = 0; k < count; ++k) splat(frames[k], motions[k], g, taps, acc);
        normalise_band(acc, g.width, fallback, out);
    });
    return soft;
}

// The cells are laid out from the source rectangle's own corner, not the frame's, so two frames'
// cells need not line up.
CellPlanes empty_cells(const PhotositeRect& source) {
    const size_t fw = cells_across(source.width());
    const size_t fh = cells_across(source.height());
    CellPlanes c;
    for (size_t p = 0; p < 4; ++p) {
        c.total[p] = Plane(fw, fh);
        c.count[p] = Plane(fw, fh);
    }
    c.all = Plane(fw, fh);
    return c;
}

void collect_cells(const PreparedFrame& frame, const Motion& motion, const ShadowSettings& s,
                   const ColorImage& soft_coef, CellPlanes& cells) {
    const TileGeometry& g = s.geometry;
    QUIRN_ASSERT(soft_coef.width() == g.width && soft_coef.height() == g.height,
                 "soft coefficients of another size than the window");
    QUIRN_ASSERT(frame.samples.size() == frame.source.area(),
                 "prepared frame holds fewer samples than its source");
    // A false return hands the whole frame to the portable loop, so the vector version must not
    // have added anything to cells by then.
    if (!detail::collect_cells_vector(frame, motion, s, soft_coef, cells))
        detail::collect_cells_portable(frame, motion, s, soft_coef, cells);
}

namespace detail {

// Adds each usable sample's residual against the soft picture to the cell it lies in. lx and ly
// count from the source's corner, while px and py are the sample's place in the window.
void collect_cells_portable(const PreparedFrame& frame, const Motion& motion, const ShadowSettings& s,
                            const ColorImage& soft_coef, CellPlanes& cells) {
    const TileGeometry& g = s.geometry;
    const size_t tw = g.width;
    const float read = s.read;
    for_each_usable(frame, motion, g, [&](size_t lx, size_t ly, float v, size_t c, size_t pos, float px, float py) {
        const float* coef = soft_coef[c].data.data();
        const float pred = predict(coef, tw, px, py);
        const float e = v - pred;
        // A negative prediction counts as black, so it cannot shrink the noise scale below.
        const float level = std::max(pred, 0.0f);
        const float limit = robust_limit(pred, s.shot, s.read);
        const size_t ix = static_cast<size_t>(static_cast<int64_t>(px));
        const size_t iy = static_cast<size_t>(static_cast<int64_t>(py));
        // The slopes read one pixel to each side, so the positions delivered must keep at least
        // one pixel away from the tile's edge.
        const size_t i = iy * tw + ix;
        const float slope2 = texture_slope2(coef[i - 1], coef[i], coef[i + 1]) +
                             texture_slope2(coef[i - tw], coef[i], coef[i + tw]);
        const float flat = kFlatShare * level + read;
        // Texture lowers the weight, as a small misplacement there looks like an offset: slope2 =
        // 0 gives 1, slope2 = flat * flat gives 0.5 and nine times that gives 0.1.
        const float sure = 1.0f / (1.0f + slope2 / (flat * flat));
        const size_t cx = lx / kCellSide;
        const size_t cy = ly / kCellSide;
        // Clamping keeps an outlier, such as something that moved, from dominating the cell, yet
        // it still counts with its weight.
        cells.total[pos].at(cx, cy) += sure * std::clamp(e, -limit, limit);
        cells.count[pos].at(cx, cy) += sure;
        // Counts each sample fully whatever its texture, so fix_cells can tell which share of the
        // cell was flat.
        cells.all.at(cx, cy) += 1.0f;
    });
}

}  // namespace detail

// total and count must be blurred with the same sigma, because fix_cells divides one by the other.
void blur_cell_planes(std::array<Plane, 4>& planes, float sigma) {
    for (Plane& p : planes) p = blur(p, sigma, true);
}

// Turns the sums into corrections, in place. Afterwards total no longer holds sums, so a second
// call on the same cells would divide again.
void fix_cells(CellPlanes& cells) {
    const size_t n = cells.all.size();
    for (size_t i = 0; i < n; ++i) {
        const float flat = cells.count[0].data[i] + cells.count[1].data[i] + cells.count[2].data[i] +
                           cells.count[3].data[i];
        // Trust is 0 up to a flat share of kTrustFrom and rises linearly to 1 at kTrustFrom +
        // kTrustSpan.
        float trust = std::clamp((flat / (cells.all.data[i] + kCellAllPrior) - kTrustFrom) / kTrustSpan, 0.0f, 1.0f);
        std::array<float, 4> mean{};
        // The prior pulls the mean of a thinly filled cell towards 0, and a cell without samples
        // gets no correction.
        for (size_t p = 0; p < 4; ++p) mean[p] = cells.total[p].data[i] / (cells.count[p].data[i] + kCellCountPrior);
        trust *= position_agreement(mean);
        for (size_t p = 0; p < 4; ++p) cells.total[p].data[i] = mean[p] * trust;
    }
}

void apply_cells(PreparedFrame& frame, const CellPlanes& cells) {
    const PhotositeRect& src = frame.source;
    const size_t aw = src.width();
    const size_t ah = src.height();
    QUIRN_ASSERT(frame.samples.size() == src.area(), "prepared frame holds fewer samples than its source");
    const float fw = static_cast<float>(cells.all.width);
    const float fh = static_cast<float>(cells.all.height);
    const float fine = static_cast<float>(kCellSide);
    // Also guards the subtractions below, where a width or height of 0 would wrap.
    for (const Plane& t : cells.total)
        QUIRN_ASSERT(t.width == cells.all.width && t.height == cells.all.height && !t.empty(),
                     "cell planes of different sizes");
    const size_t last_x = cells.all.width - 1;
    const size_t last_y = cells.all.height - 1;
    // interpolate_linear across the row: its columns and fractions are the same in every
    // row, found once.
    std::vector<uint32_t> x0s(aw), x1s(aw);
    std::vector<float> fxs(aw);
    for (size_t lx = 0; lx < aw; ++lx) {
        // A cell's value sits at its centre. Were a side 16, lx = 23 would give 23.5 / 16 - 0.5 =
        // 0.96875, nearly cell 1, and lx = 0 would give -0.46875, clamped to cell 0.
        const float cx = std::clamp((static_cast<float>(lx) + 0.5f) / fine - 0.5f, 0.0f, fw - 1.0f);
        const size_t x0 = static_cast<size_t>(cx);
        x0s[lx] = static_cast<uint32_t>(x0);
        // In the last cell the right neighbour is the cell itself, and the fraction there is 0.
        x1s[lx] = static_cast<uint32_t>(std::min(x0 + 1, last_x));
        fxs[lx] = cx - static_cast<float>(x0);
    }
    for (size_t ly = 0; ly < ah; ++ly) {
        const size_t qy = src.y0 + ly;
        const float cy = std::clamp((static_cast<float>(ly) + 0.5f) / fine - 0.5f, 0.0f, fh - 1.0f);
        // interpolate_linear along the row, its rows and fraction down found once.
        const size_t y0 = static_cast<size_t>(cy);
        const size_t y1 = std::min(y0 + 1, last_y);
        const float fy = cy - static_cast<float>(y0);
        std::array<const float*, 4> row0, row1;
        for (size_t p = 0; p < 4; ++p) {
            row0[p] = cells.total[p].row(y0);
            row1[p] = cells.total[p].row(y1);
        }
        float* row = frame.samples.data() + ly * aw;
        for (size_t lx = 0; lx < aw; ++lx) {
            if (std::isnan(row[lx])) continue;  // a missing sample stays missing
            const size_t qx = src.x0 + lx;
            // Parity comes from the absolute photosite, because the source may begin on an odd row
            // or column.
            const size_t pos = ((qy & 1) << 1) | (qx & 1);
            // Residuals were taken as sample minus prediction, so subtracting moves the sample
            // towards the soft picture.
            row[lx] -= blend_linear(row0[pos], row1[pos], x0s[lx], x1s[lx], fxs[lx], fy);
        }
    }
}

// The soft merge must be finished before any frame is corrected, since it reads the samples that
// apply_cells overwrites.
void shadow_iteration(std::span<PreparedFrame> frames, std::span<const Motion> motions,
                      const ShadowSettings& s, const ColorImage& start) {
    // The soft picture turns into its own coefficients: only they are read from here.
    ColorImage soft_coef = soft_merge(frames, motions, s.geometry, start);
    parallel_for(3, [&](size_t c) { soft_coef[c] = spline_coefficients(std::move(soft_coef[c])); });
    const size_t count = std::min(frames.size(), motions.size());
    // A frame's correction depends only on its own samples and the soft picture.
    parallel_for(count, [&](size_t k) {
        CellPlanes cells = empty_cells(frames[k].source);
        collect_cells(frames[k], motions[k], s, soft_coef, cells);
        blur_cell_planes(cells.total, s.light_cells);
        blur_cell_planes(cells.count, s.light_cells);
        cells.all = blur(cells.all, s.light_cells, true);
        fix_cells(cells);
        apply_cells(frames[k], cells);
    });
}

// start stays the same throughout while the corrections add up in the samples, so each round works
// on what the last one left. Zero iterations leave the frames untouched.
void shadow_iterations(std::span<PreparedFrame> frames, std::span<const Motion> motions,
                       const ShadowSettings& s, const ColorImage& start, size_t iterations) {
    for (size_t i = 0; i < iterations; ++i) shadow_iteration(frames, motions, s, start);
}

}  // namespace quirn
