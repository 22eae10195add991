// The portable splat of one frame: every usable sample (or its error against the
// picture's prediction) spread over its footprint, the same sums as the 256-bit build.
#include <cstdint>

#include "base/error.hpp"
#include "merge/passes.hpp"
#include "merge/splat_kernel.hpp"

namespace quirn {

namespace {

// The signs are read with the same index as the samples, so a shorter array would be read past its
// end; splats without noise never touch them and accept a frame that has none.
void check_frame(const PreparedFrame& frame, bool needs_signs) {
    QUIRN_ASSERT(frame.samples.size() == frame.source.area(),
                 "prepared frame holds fewer samples than its source");
    if (needs_signs)
        QUIRN_ASSERT(frame.signs.size() == frame.samples.size(),
                     "prepared frame lacks the signs of its samples");
}

// The switches are template arguments so the per-sample loop carries no tests for them. r may be
// null unless WithResidual is set.
template <size_t Reach, bool WithResidual, bool Noise>
void splat_frame(const PreparedFrame& frame, const Motion& motion, const TileGeometry& g,
                 const TapTable& taps, const Residual* r, Accumulators& acc) {
    QUIRN_ASSERT(g.width > 0 && acc.pixels % g.width == 0 && acc.first_row + acc.pixels / g.width <= g.height,
                 "accumulators of another tile size");
    // Noise decides whether a pixel holds two or three interleaved sums, so a mismatch would add
    // into the wrong ones.
    QUIRN_ASSERT(acc.with_noise() == Noise, "accumulators with or without noise sums against the splat");
    check_frame(frame, Noise);
    const int8_t* signs = frame.signs.data();
    const size_t aw = frame.source.width();
    constexpr long R = static_cast<long>(Reach);
    // Rows are signed because first - R goes below zero for a band at the tile's top.
    const long first = static_cast<long>(acc.first_row);
    const long end = first + static_cast<long>(acc.pixels / g.width);
    // A sample reaches the band when its nearest row lies within Reach of it.
    const float y_lo = static_cast<float>(first - R) - 0.5f;
    // For rows 16 to 31 (first 16, end 32) and Reach 2 the limits are 13.5 and 33.5, enclosing
    // nearest rows 14 to 33.
    const float y_hi = static_cast<float>(end + R) - 0.5f;
    for_each_usable_in(frame, motion, g, y_lo, y_hi,
                       [&](size_t lx, size_t ly, float v, size_t c, size_t, float px, float py) {
        QUIRN_ASSERT(c < 3, "colour of a 2x2 position out of range");
        const AxisStep ay = axis_step(py);
        // Needed per sample: with top at or past end, add_footprint's row count could go negative
        // and turn huge as size_t.
        if (ay.near + R < first || ay.near - R >= end) return;
        float e = v;
        float nn = 0;
        float keep = 1;
        if constexpr (WithResidual) {
            const float pred = predict(r->image_coef[c], g.width, px, py);
            e = v - pred;
            if (r->robust) {
                // The limit comes from the prediction, not the sample, so an outlier cannot widen
                // its own limit.
                keep = robust_keep(e, robust_limit(pred, r->shot, r->read));
                // Written as a negation so that a NaN share is dropped too.
                if (!(keep > 0)) return;
            }
            if constexpr (Noise) nn = signs[ly * aw + lx] - predict(r->noise_coef[c], g.width, px, py);
        } else if constexpr (Noise) {
            nn = signs[ly * aw + lx];
        }
        // Error and share are both scaled by keep, so their quotient is a weighted mean: errors 4
        // at share 0.5 and 1 at share 1, under equal taps, give 3 / 1.5 = 2.
        detail::add_footprint<Reach, Noise>(taps, g.width, first, end, axis_step(px), ay, e * keep, keep, nn * keep,
                                            acc.at(c, 0));
    });
}

template <bool WithResidual, bool Noise>
void splat_any(const PreparedFrame& frame, const Motion& motion, const TileGeometry& g,
               const TapTable& taps, const Residual* r, Accumulators& acc) {
    // The fallback cannot count a sample twice, since a false return means nothing was added.
    if (!detail::splat_frame_vector(frame, motion, g, taps, r, Noise, acc))
        detail::splat_frame_portable(frame, motion, g, taps, r, Noise, acc);
}

}  // namespace

namespace detail {

void splat_frame_portable(const PreparedFrame& frame, const Motion& motion, const TileGeometry& g,
                          const TapTable& taps, const Residual* r, bool noise, Accumulators& acc) {
    const bool residual = r != nullptr;
    // Checked first because the choice below would run every reach other than 1 as 2.
    if (taps.reach != 1 && taps.reach != 2) fault("splat reach out of range");
    const bool near = taps.reach == 1;
    if (residual && noise)
        near ? splat_frame<1, true, true>(frame, motion, g, taps, r, acc)
             : splat_frame<2, true, true>(frame, motion, g, taps, r, acc);
    else if (residual)
        near ? splat_frame<1, true, false>(frame, motion, g, taps, r, acc)
             : splat_frame<2, true, false>(frame, motion, g, taps, r, acc);
    else if (noise)
        near ? splat_frame<1, false, true>(frame, motion, g, taps, r, acc)
             : splat_frame<2, false, true>(frame, motion, g, taps, r, acc);
    else
        near ? splat_frame<1, false, false>(frame, motion, g, taps, r, acc)
             : splat_frame<2, false, false>(frame, motion, g, taps, r, acc);
}

}  // namespace detail

// Adds to what acc already holds, so calls for several frames accumulate.
void splat(const PreparedFrame& frame, const Motion& motion, const TileGeometry& g,
           const TapTable& taps, Accumulators& acc) {
    splat_any<false, false>(frame, motion, g, taps, nullptr, acc);
}

void splat_noise(const PreparedFrame& frame, const Motion& motion, const TileGeometry& g,
                 const TapTable& taps, Accumulators& acc) {
    splat_any<false, true>(frame, motion, g, taps, nullptr, acc);
}

void splat_residual(const PreparedFrame& frame, const Motion& motion, const TileGeometry& g,
                    const TapTable& taps, const Residual& r, Accumulators& acc) {
    splat_any<true, false>(frame, motion, g, taps, &r, acc);
}

// Needs noise coefficients in r as well as the image's, since the signs are also taken as errors
// against a prediction.
void splat_residual_noise(const PreparedFrame& frame, const Motion& motion,
                          const TileGeometry& g, const TapTable& taps, const Residual& r,
                          Accumulators& acc) {
    splat_any<true, true>(frame, motion, g, taps, &r, acc);
}

}  // namespace quirn
