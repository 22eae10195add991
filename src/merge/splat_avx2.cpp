// The 256-bit build of the splat: eight samples of a source row placed, predicted and
// tested at once, their footprints then added lane by lane in the portable build's order.
#include <cstdint>
#include <cstring>

#include "base/error.hpp"
#include "base/os.hpp"
#include "merge/lanes_avx2.hpp"
#include "merge/splat_kernel.hpp"

namespace quirn::detail {

#ifdef QUIRN_MERGE_AVX2
namespace {

using namespace avx2;

// axis_step of eight places: nearest pixel and sub-step index.
QUIRN_AVX2 inline void axis_step8(__m256 p, __m256i& near, __m256i& step) {
    const __m256 half = _mm256_set1_ps(0.5f);
    near = _mm256_cvttps_epi32(p + half);
    step = _mm256_cvttps_epi32((p - _mm256_cvtepi32_ps(near) + half) * _mm256_set1_ps(kSplatSteps) + half);
}

QUIRN_AVX2 inline __m256 load_signs(const int8_t* row, size_t lx, size_t n) {
    int8_t tmp[8] = {};
    std::memcpy(tmp, row + lx, std::min<size_t>(8, n - lx));
    int64_t bits;
    std::memcpy(&bits, tmp, 8);
    return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_cvtsi64_si128(bits)));
}

// Adds the first T (< 8) lanes of p to a[0 .. T - 1] in pieces of 4, 2 and 1 floats.
template <size_t T>
QUIRN_AVX2 inline void add_tail(float* a, __m256 p) {
    __m128 rest = _mm256_castps256_ps128(p);
    size_t at = 0;
    if constexpr (T >= 4) {
        _mm_storeu_ps(a, _mm_add_ps(_mm_loadu_ps(a), rest));
        rest = _mm256_extractf128_ps(p, 1);
        at = 4;
    }
    if constexpr ((T & 2) != 0) {
        const __m128 old = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + at)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(a + at), _mm_castps_si128(_mm_add_ps(old, rest)));
        rest = _mm_movehl_ps(rest, rest);
        at += 2;
    }
    if constexpr ((T & 1) != 0) _mm_store_ss(a + at, _mm_add_ss(_mm_load_ss(a + at), rest));
}

// add_footprint with a footprint row's (2 Reach + 1) K sums side by side in registers:
// lane m of a row takes rx[m / K] times ry[j], times e, keep or n as m % K is 0, 1 or 2.
// The same products are added, each sum on its own, as in the portable loop.
template <size_t Reach, bool Noise>
QUIRN_AVX2 inline void add_footprint8(const TapTable& taps, size_t width, long first, long end, long ax_near,
                                      size_t ax_step, long ay_near, size_t ay_step, float e, float keep, float n,
                                      float* acc) {
    constexpr int32_t K = Noise ? 3 : 2;
    constexpr int32_t F = (2 * static_cast<int32_t>(Reach) + 1) * K;
    constexpr long R = static_cast<long>(Reach);
    const float* rx = taps.row(ax_step);
    const float* ry = taps.row(ay_step);
    const long top = ay_near - R;
    const size_t j0 = static_cast<size_t>(std::max(first - top, 0L));
    const size_t j1 = static_cast<size_t>(std::min(end - top, 2 * R + 1));
    const size_t column = static_cast<size_t>(ax_near - R);
    const __m256 taps5 = _mm256_maskload_ps(rx, _mm256_setr_epi32(-1, -1, -1, -1, -1, 0, 0, 0));
    const __m256 what = _mm256_setr_ps(e, keep, n, 0, 0, 0, 0, 0);
    // Lanes past the footprint take weight times 0: +0, which leaves every sum as it was
    // (a sum that starts at +0 is never -0), so a footprint row of 15 sums is added as two
    // whole registers, the sixteenth lane being the next pixel's, inside the tile row.
    auto tap_of = [](int32_t m) { return m < F ? m / K : 0; };
    auto kind_of = [](int32_t m) { return m < F ? m % K : 3; };
    const __m256 rx_a = _mm256_permutevar8x32_ps(
        taps5, _mm256_setr_epi32(tap_of(0), tap_of(1), tap_of(2), tap_of(3), tap_of(4), tap_of(5), tap_of(6), tap_of(7)));
    const __m256 rx_b = _mm256_permutevar8x32_ps(taps5, _mm256_setr_epi32(tap_of(8), tap_of(9), tap_of(10), tap_of(11),
                                                                          tap_of(12), tap_of(13), tap_of(14), tap_of(15)));
    const __m256 ev_a = _mm256_permutevar8x32_ps(what, _mm256_setr_epi32(kind_of(0), kind_of(1), kind_of(2), kind_of(3),
                                                                         kind_of(4), kind_of(5), kind_of(6), kind_of(7)));
    const __m256 ev_b = _mm256_permutevar8x32_ps(what, _mm256_setr_epi32(kind_of(8), kind_of(9), kind_of(10), kind_of(11),
                                                                         kind_of(12), kind_of(13), kind_of(14), kind_of(15)));
    for (size_t j = j0; j < j1; ++j) {
        float* a = acc + ((static_cast<size_t>(top - first) + j) * width + column) * K;
        const __m256 wy = _mm256_set1_ps(ry[j]);
        if constexpr (F == 15) {
            _mm256_storeu_ps(a, _mm256_add_ps(_mm256_loadu_ps(a), _mm256_mul_ps(_mm256_mul_ps(wy, rx_a), ev_a)));
            _mm256_storeu_ps(a + 8,
                             _mm256_add_ps(_mm256_loadu_ps(a + 8), _mm256_mul_ps(_mm256_mul_ps(wy, rx_b), ev_b)));
        } else if constexpr (F >= 8) {
            _mm256_storeu_ps(a, _mm256_add_ps(_mm256_loadu_ps(a), _mm256_mul_ps(_mm256_mul_ps(wy, rx_a), ev_a)));
            add_tail<static_cast<size_t>(F - 8)>(a + 8, _mm256_mul_ps(_mm256_mul_ps(wy, rx_b), ev_b));
        } else {
            add_tail<static_cast<size_t>(F)>(a, _mm256_mul_ps(_mm256_mul_ps(wy, rx_a), ev_a));
        }
    }
}

template <size_t Reach, bool WithResidual, bool Noise>
QUIRN_AVX2 void splat_rows(const PreparedFrame& frame, const Motion& motion, const TileGeometry& g,
                           const TapTable& taps, const Residual* r, const Planes3& image,
                           const Planes3& noise, Accumulators& acc) {
    const size_t aw = frame.source.width();
    const size_t ah = frame.source.height();
    if (aw == 0 || ah == 0) return;
    constexpr long R = static_cast<long>(Reach);
    const long first = static_cast<long>(acc.first_row);
    const long end = first + static_cast<long>(acc.pixels / g.width);
    // The rows a sample must land near to reach the band, as in the portable build.
    const float y_lo = static_cast<float>(first - R) - 0.5f;
    const float y_hi = static_cast<float>(end + R) - 0.5f;
    const __m256i low_ok = _mm256_set1_epi32(static_cast<int32_t>(first - R - 1));
    const __m256i high_ok = _mm256_set1_epi32(static_cast<int32_t>(end + R));
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 shot = _mm256_set1_ps(r ? r->shot : 0.0f), read = _mm256_set1_ps(r ? r->read : 0.0f);
    const bool robust = r && r->robust;
    Placer placer(frame, motion, g);

    alignas(32) float e_l[8], k_l[8], n_l[8];
    alignas(32) int32_t axn[8], axs[8], ayn[8], ays[8];

    for (size_t ly = 0; ly < ah; ++ly) {
        if (!placer.start_row(ly, false, y_lo, y_hi)) continue;
        const int8_t* sign_row = Noise ? frame.signs.data() + ly * aw : nullptr;
        const size_t c_even = placer.c_even, c_odd = placer.c_odd;
        for (size_t lx = 0; lx < aw; lx += 8) {
            __m256 value, px, py, mask;
            placer.place(lx, value, px, py, mask);
            if (_mm256_movemask_ps(mask) == 0) continue;
            __m256i ay_near, ay_step;
            axis_step8(py, ay_near, ay_step);
            // The nearest row within Reach of the band: near > first - R - 1 and near < end + R.
            const __m256i in_band = _mm256_and_si256(_mm256_cmpgt_epi32(ay_near, low_ok),
                                                     _mm256_cmpgt_epi32(high_ok, ay_near));
            mask = _mm256_and_ps(mask, _mm256_castsi256_ps(in_band));
            if (_mm256_movemask_ps(mask) == 0) continue;
            // The portable build faults on such a colour at its first sample; so does this,
            // before any plane of it is read.
            {
                const unsigned bits = static_cast<unsigned>(_mm256_movemask_ps(mask));
                QUIRN_ASSERT(c_even < 3 || (bits & 0x55u) == 0, "colour of a 2x2 position out of range");
                QUIRN_ASSERT(c_odd < 3 || (bits & 0xAAu) == 0, "colour of a 2x2 position out of range");
            }
            __m256 e = value;
            __m256 nn = _mm256_setzero_ps();
            __m256 keep = _mm256_set1_ps(1.0f);
            if constexpr (WithResidual) {
                const Windows w(px, py, mask, g);
                const __m256 pred = w.predict(image, c_even, c_odd, mask);
                e = value - pred;
                if (robust) {
                    // robust_keep of eight lanes, operation for operation.
                    const __m256 level = _mm256_max_ps(_mm256_setzero_ps(), pred);
                    const __m256 limit = robust_limit8(level, shot, read);
                    const __m256 a = _mm256_and_ps(e, abs_mask);
                    const __m256 end = _mm256_set1_ps(kRobustEnd) * limit;
                    mask = _mm256_and_ps(_mm256_cmp_ps(a, end, _CMP_LT_OQ), mask);
                    if (_mm256_movemask_ps(mask) == 0) continue;
                    keep = _mm256_min_ps((end - a) / (_mm256_set1_ps(kRobustFade) * limit), _mm256_set1_ps(1.0f));
                }
                if constexpr (Noise) nn = load_signs(sign_row, lx, aw) - w.predict(noise, c_even, c_odd, mask);
            } else if constexpr (Noise) {
                nn = load_signs(sign_row, lx, aw);
            }
            __m256i ax_near, ax_step;
            axis_step8(px, ax_near, ax_step);
            _mm256_store_ps(e_l, e * keep);
            _mm256_store_ps(k_l, keep);
            _mm256_store_ps(n_l, nn * keep);
            _mm256_store_si256(reinterpret_cast<__m256i*>(axn), ax_near);
            _mm256_store_si256(reinterpret_cast<__m256i*>(axs), ax_step);
            _mm256_store_si256(reinterpret_cast<__m256i*>(ayn), ay_near);
            _mm256_store_si256(reinterpret_cast<__m256i*>(ays), ay_step);
            // In lane order, as the portable build visits the samples.
            for (unsigned bits = static_cast<unsigned>(_mm256_movemask_ps(mask)); bits != 0; bits &= bits - 1) {
                const int l = __builtin_ctz(bits);
                const size_t c = (l & 1) ? c_odd : c_even;
                add_footprint8<Reach, Noise>(taps, g.width, first, end, axn[l], static_cast<size_t>(axs[l]), ayn[l],
                                             static_cast<size_t>(ays[l]), e_l[l], k_l[l], n_l[l], acc.at(c, 0));
            }
        }
    }
}

template <bool WithResidual, bool Noise>
QUIRN_AVX2 void splat_of_reach(const PreparedFrame& frame, const Motion& motion, const TileGeometry& g,
                            const TapTable& taps, const Residual* r, const Planes3& image,
                            const Planes3& noise, Accumulators& acc) {
    if (taps.reach == 1)
        splat_rows<1, WithResidual, Noise>(frame, motion, g, taps, r, image, noise, acc);
    else
        splat_rows<2, WithResidual, Noise>(frame, motion, g, taps, r, image, noise, acc);
}

}  // namespace

bool splat_frame_vector(const PreparedFrame& frame, const Motion& motion, const TileGeometry& g,
                        const TapTable& taps, const Residual* r, bool noise, Accumulators& acc) {
    static const bool available = has_avx2();
    if (!available) return false;
    if (taps.reach != 1 && taps.reach != 2) return false;
    // Offsets, places and pixel indices in 32-bit lanes.
    if (g.width > (1u << 20) || g.height > (1u << 20) || g.pixels() >= (size_t{1} << 30)) return false;
    Planes3 image, noise_planes;
    if (r) image.planes = r->image_coef;
    if (r && noise) noise_planes.planes = r->noise_coef;
    QUIRN_ASSERT(g.width > 0 && acc.pixels % g.width == 0 && acc.first_row + acc.pixels / g.width <= g.height,
                 "accumulators of another tile size");
    QUIRN_ASSERT(acc.with_noise() == noise, "accumulators with or without noise sums against the splat");
    QUIRN_ASSERT(frame.samples.size() == frame.source.area(), "prepared frame holds fewer samples than its source");
    if (noise)
        QUIRN_ASSERT(frame.signs.size() == frame.samples.size(), "prepared frame lacks the signs of its samples");
    if (r && noise)
        splat_of_reach<true, true>(frame, motion, g, taps, r, image, noise_planes, acc);
    else if (r)
        splat_of_reach<true, false>(frame, motion, g, taps, r, image, noise_planes, acc);
    else if (noise)
        splat_of_reach<false, true>(frame, motion, g, taps, r, image, noise_planes, acc);
    else
        splat_of_reach<false, false>(frame, motion, g, taps, r, image, noise_planes, acc);
    return true;
}

#else

bool splat_frame_vector(const PreparedFrame&, const Motion&, const TileGeometry&, const TapTable&,
                        const Residual*, bool, Accumulators&) {
    return false;
}

#endif

}  // namespace quirn::detail
