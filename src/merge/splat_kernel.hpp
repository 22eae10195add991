// The splat of one frame in two builds: the portable one (splat.cpp), and one that
// places, predicts and tests eight samples of a source row at once in 256-bit registers
// where the processor has them (splat_avx2.cpp). Both form the same products and add
// them in the same order (no fused multiply-add), so their sums agree to the bit.
#pragma once

#include <algorithm>
#include <cstddef>

#include "merge/passes.hpp"

namespace quirn::detail {

// Adds w * e, w * keep (and w * n when Noise) over the footprint of a sample at (px, py)
// into one colour's interleaved band sums acc, whose first row is tile row first; only the
// footprint rows inside [first, end) are added. keep is the share of its weight the sample
// keeps (robust_keep; 1 outside the robust passes), e and n come already multiplied by it.
template <size_t Reach, bool Noise>
inline void add_footprint(const TapTable& taps, size_t width, long first, long end, const AxisStep& ax,
                          const AxisStep& ay, float e, float keep, float n, float* acc) {
    constexpr size_t K = Noise ? 3 : 2;
    constexpr long R = static_cast<long>(Reach);
    const float* rx = taps.row(ax.step);
    const float* ry = taps.row(ay.step);
    const long top = ay.near - R;
    const size_t j0 = static_cast<size_t>(std::max(first - top, 0L));
    const size_t j1 = static_cast<size_t>(std::min(end - top, 2 * R + 1));
    const size_t column = static_cast<size_t>(ax.near - R);
    for (size_t j = j0; j < j1; ++j) {
        float* a = acc + ((static_cast<size_t>(top - first) + j) * width + column) * K;
        for (size_t i = 0; i <= 2 * Reach; ++i) {
            const float wt = ry[j] * rx[i];
            a[i * K] += wt * e;
            a[i * K + 1] += wt * keep;
            if constexpr (Noise) a[i * K + 2] += wt * n;
        }
    }
}

// Spreads every usable sample of the frame into acc: the value itself when r is null,
// else its error against r's prediction; with noise, the signs' sums as well.
void splat_frame_portable(const PreparedFrame& frame, const Motion& motion, const TileGeometry& g,
                          const TapTable& taps, const Residual* r, bool noise, Accumulators& acc);

// The same in 256-bit registers. Returns false, having added nothing, where it cannot
// run: a processor without AVX2, or a tile too large for 32-bit pixel indices.
bool splat_frame_vector(const PreparedFrame& frame, const Motion& motion, const TileGeometry& g,
                        const TapTable& taps, const Residual* r, bool noise, Accumulators& acc);

// update_pixels in the portable build, which the build for the processor at hand
// matches to the bit.
void update_pixels_portable(size_t step, float floor, const Accumulators& acc, PlanePtrs picture, PlanePtrs noise);

}  // namespace quirn::detail
