// The 256-bit builds of the splat and of the shadow iterations' collect_cells: eight
// samples of a source row placed, predicted and tested at once, their sums then added
// lane by lane in the portable build's order.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "base/error.hpp"
#include "merge/splat_kernel.hpp"

#if defined(__GNUC__) && defined(__x86_64__)
#define QUIRN_SPLAT_AVX2 1
#include <immintrin.h>
#endif

namespace quirn::detail {

#ifdef QUIRN_SPLAT_AVX2
namespace {

// AVX2 without FMA: every product is rounded before its sum, as in the portable build.
#define QUIRN_AVX2 __attribute__((target("avx2")))

bool has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

// The three colour planes a pass predicts from.
struct Planes3 {
    ConstPlanePtrs planes{};
};

// Eight floats from four doubles twice, each rounded as static_cast<float> does.
QUIRN_AVX2 inline __m256 narrow(__m256d lo, __m256d hi) {
    return _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo));
}

// cubic_weights of eight fractions, operation for operation.
QUIRN_AVX2 inline void cubic8(__m256 t, __m256 w[4]) {
    const __m256 one = _mm256_set1_ps(1.0f), three = _mm256_set1_ps(3.0f), four = _mm256_set1_ps(4.0f),
                 six = _mm256_set1_ps(6.0f);
    const __m256 s = one - t;
    w[0] = s * s * s / six;
    w[1] = (three * t * t * t - six * t * t + four) / six;
    w[2] = (three * s * s * s - six * s * s + four) / six;
    w[3] = t * t * t / six;
}

// Eight coefficients at in-plane offsets at, the even lanes from plane even and the odd
// lanes from plane odd; lanes outside mask read nothing and give 0.
QUIRN_AVX2 inline __m256 gather_two(const float* even, const float* odd, __m256i at, __m256 mask) {
    const __m256 zero = _mm256_setzero_ps();
    const __m256 even_lanes = _mm256_castsi256_ps(_mm256_setr_epi32(-1, 0, -1, 0, -1, 0, -1, 0));
    const __m256 a = _mm256_mask_i32gather_ps(zero, even, at, _mm256_and_ps(mask, even_lanes), 4);
    return _mm256_mask_i32gather_ps(a, odd, at, _mm256_andnot_ps(even_lanes, mask), 4);
}

// predict() of eight lanes whose 4 x 4 windows start at in-plane offsets idx.
QUIRN_AVX2 inline __m256 predict8(const float* even, const float* odd, __m256i idx, int32_t width, const __m256 bx[4],
                                  const __m256 by[4], __m256 mask) {
    __m256 sum = _mm256_setzero_ps();
    for (int32_t j = 0; j < 4; ++j) {
        const __m256i r = _mm256_add_epi32(idx, _mm256_set1_epi32(j * width));
        const __m256 g0 = gather_two(even, odd, r, mask);
        const __m256 g1 = gather_two(even + 1, odd + 1, r, mask);
        const __m256 g2 = gather_two(even + 2, odd + 2, r, mask);
        const __m256 g3 = gather_two(even + 3, odd + 3, r, mask);
        sum = sum + by[j] * (bx[0] * g0 + bx[1] * g1 + bx[2] * g2 + bx[3] * g3);
    }
    return sum;
}

// predict() of eight lanes whose windows lie two columns apart on one row (the places of
// a source row on a tile of twice its scale), lane l's window at column 2 l of `even`
// (even lanes) or `odd`: each window row of the eight lanes is read as sixteen and
// eighteen floats and transposed, the same taps in the same order.
QUIRN_AVX2 inline __m256 predict8_stride2(const float* even, const float* odd, int32_t width, const __m256 bx[4],
                                          const __m256 by[4]) {
    __m256 sum = _mm256_setzero_ps();
    for (int32_t j = 0; j < 4; ++j) {
        const float* a = even + j * width;
        const float* b = odd + j * width + 2;
        // Windows of lanes 0, 4 | 2, 6 (even) and 1, 5 | 3, 7 (odd), four taps each.
        const __m256 a04 = _mm256_loadu2_m128(a + 8, a), a26 = _mm256_loadu2_m128(a + 12, a + 4);
        const __m256 b15 = _mm256_loadu2_m128(b + 8, b), b37 = _mm256_loadu2_m128(b + 12, b + 4);
        const __m256 lo0 = _mm256_unpacklo_ps(a04, b15), lo1 = _mm256_unpacklo_ps(a26, b37);
        const __m256 hi0 = _mm256_unpackhi_ps(a04, b15), hi1 = _mm256_unpackhi_ps(a26, b37);
        const __m256 g0 = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(lo0), _mm256_castps_pd(lo1)));
        const __m256 g1 = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(lo0), _mm256_castps_pd(lo1)));
        const __m256 g2 = _mm256_castpd_ps(_mm256_unpacklo_pd(_mm256_castps_pd(hi0), _mm256_castps_pd(hi1)));
        const __m256 g3 = _mm256_castpd_ps(_mm256_unpackhi_pd(_mm256_castps_pd(hi0), _mm256_castps_pd(hi1)));
        sum = sum + by[j] * (bx[0] * g0 + bx[1] * g1 + bx[2] * g2 + bx[3] * g3);
    }
    return sum;
}

// predict() of eight lanes whose windows lie side by side on one row, lane l starting at
// column l of the window at `even` (lanes 0, 2, 4, 6, one colour's plane) or `odd` (the
// other lanes' plane): plain loads instead of gathers, the same taps in the same order.
QUIRN_AVX2 inline __m256 predict8_row(const float* even, const float* odd, int32_t width, const __m256 bx[4],
                                      const __m256 by[4]) {
    __m256 sum = _mm256_setzero_ps();
    for (int32_t j = 0; j < 4; ++j) {
        const float* a = even + j * width;
        const float* b = odd + j * width;
        const __m256 g0 = _mm256_blend_ps(_mm256_loadu_ps(a), _mm256_loadu_ps(b), 0xAA);
        const __m256 g1 = _mm256_blend_ps(_mm256_loadu_ps(a + 1), _mm256_loadu_ps(b + 1), 0xAA);
        const __m256 g2 = _mm256_blend_ps(_mm256_loadu_ps(a + 2), _mm256_loadu_ps(b + 2), 0xAA);
        const __m256 g3 = _mm256_blend_ps(_mm256_loadu_ps(a + 3), _mm256_loadu_ps(b + 3), 0xAA);
        sum = sum + by[j] * (bx[0] * g0 + bx[1] * g1 + bx[2] * g2 + bx[3] * g3);
    }
    return sum;
}

// axis_step of eight places: nearest pixel and sub-step index.
QUIRN_AVX2 inline void axis_step8(__m256 p, __m256i& near, __m256i& step) {
    const __m256 half = _mm256_set1_ps(0.5f);
    near = _mm256_cvttps_epi32(p + half);
    step = _mm256_cvttps_epi32((p - _mm256_cvtepi32_ps(near) + half) * _mm256_set1_ps(kSplatSteps) + half);
}

// The values and signs of lanes lx ... lx + 7 of a row of n samples; lanes past the row's
// end are missing (NaN, sign 0).
QUIRN_AVX2 inline __m256 load_values(const float* row, size_t lx, size_t n) {
    if (lx + 8 <= n) return _mm256_loadu_ps(row + lx);
    alignas(32) float tmp[8];
    for (size_t l = 0; l < 8; ++l) tmp[l] = lx + l < n ? row[lx + l] : std::numeric_limits<float>::quiet_NaN();
    return _mm256_load_ps(tmp);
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

// The places of a frame's samples on the tile, eight of a row at a time, with the
// arithmetic of for_each_usable_in.
struct Placer {
    const PreparedFrame& frame;
    const Motion& motion;
    const TileGeometry& g;
    size_t aw, ah;
    double half, half_h, zoom;
    std::vector<double> us;  // normalised column of each sample, 8 to spare
    // The row being placed.
    double v = 0, oy = 0;
    const float* row = nullptr;
    size_t c_even = 0, c_odd = 0;      // colours of the even and odd lanes
    size_t pos_even = 0, pos_odd = 0;  // their 2x2 positions

    Placer(const PreparedFrame& f, const Motion& m, const TileGeometry& geometry)
        : frame(f), motion(m), g(geometry), aw(f.source.width()), ah(f.source.height()),
          half(geometry.frame_width / 2), half_h(geometry.frame_height / 2), zoom(geometry.zoom), us(aw + 8) {
        for (size_t lx = 0; lx < us.size(); ++lx)
            us[lx] = (static_cast<double>(f.source.x0 + lx) - half) / half;
    }

    // Starts row ly; false when no sample of it can land between tile rows y_lo and y_hi
    // (a photosite of slack, as in the portable build).
    bool start_row(size_t ly, bool every_row, float y_lo, float y_hi) {
        const size_t qy = frame.source.y0 + ly;
        v = (static_cast<double>(qy) - half_h) / half;
        oy = static_cast<double>(qy) - static_cast<double>(g.y0);
        if (!every_row) {
            const float a = static_cast<float>((oy + motion.displacement_uv(us[0], v)[1] + 0.5) * zoom - 0.5);
            const float b = static_cast<float>((oy + motion.displacement_uv(us[aw - 1], v)[1] + 0.5) * zoom - 0.5);
            const float lo = std::min(a, b) - 1.0f;
            const float hi = std::max(a, b) + 1.0f;
            if (!(hi >= y_lo && lo <= y_hi)) return false;
        }
        row = frame.samples.data() + ly * aw;
        const size_t row2 = (qy & 1) << 1;
        // Lanes alternate between the row's two positions (lx steps by 8, an even number).
        pos_even = row2 | (frame.source.x0 & 1);
        pos_odd = pos_even ^ 1;
        c_even = g.cfa[pos_even];
        c_odd = g.cfa[pos_odd];
        return true;
    }

    // Values and places of lanes lx ... lx + 7; mask: the usable ones.
    QUIRN_AVX2 void place(size_t lx, __m256& value, __m256& px, __m256& py, __m256& mask) const {
        value = load_values(row, lx, aw);
        const std::array<double, 8>& m = motion.m;
        const __m256d half_d = _mm256_set1_pd(0.5), zoom_d = _mm256_set1_pd(zoom);
        const __m256d v_d = _mm256_set1_pd(v), oy_d = _mm256_set1_pd(oy);
        const __m256d m0 = _mm256_set1_pd(m[0]), m1 = _mm256_set1_pd(m[1]), m3 = _mm256_set1_pd(m[3]),
                      m4 = _mm256_set1_pd(m[4]), m6 = _mm256_set1_pd(m[6]);
        const __m256d mv7 = _mm256_set1_pd(m[7]) * v_d, mv2 = _mm256_set1_pd(m[2]) * v_d,
                      mv5 = _mm256_set1_pd(m[5]) * v_d;
        const __m256d xq0 = _mm256_set1_pd(static_cast<double>(frame.source.x0 + lx) - static_cast<double>(g.x0)) +
                            _mm256_setr_pd(0, 1, 2, 3);
        const __m256d xq1 = xq0 + _mm256_set1_pd(4);
        const __m256d u0 = _mm256_loadu_pd(us.data() + lx), u1 = _mm256_loadu_pd(us.data() + lx + 4);
        const __m256d p0 = m6 * u0 + mv7, p1 = m6 * u1 + mv7;
        const __m256d dx0 = m0 + m1 * u0 + mv2 + p0 * u0, dx1 = m0 + m1 * u1 + mv2 + p1 * u1;
        const __m256d dy0 = m3 + m4 * u0 + mv5 + p0 * v_d, dy1 = m3 + m4 * u1 + mv5 + p1 * v_d;
        px = narrow((xq0 + dx0 + half_d) * zoom_d - half_d, (xq1 + dx1 + half_d) * zoom_d - half_d);
        py = narrow((oy_d + dy0 + half_d) * zoom_d - half_d, (oy_d + dy1 + half_d) * zoom_d - half_d);
        const __m256 two = _mm256_set1_ps(2.0f);
        const __m256 x_max = _mm256_set1_ps(static_cast<float>(g.width) - 4.0f);
        const __m256 y_max = _mm256_set1_ps(static_cast<float>(g.height) - 4.0f);
        mask = _mm256_and_ps(_mm256_cmp_ps(value, value, _CMP_ORD_Q),
                             _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(px, two, _CMP_GE_OQ),
                                                         _mm256_cmp_ps(px, x_max, _CMP_LE_OQ)),
                                           _mm256_and_ps(_mm256_cmp_ps(py, two, _CMP_GE_OQ),
                                                         _mm256_cmp_ps(py, y_max, _CMP_LE_OQ))));
    }
};

// The 4 x 4 spline windows of eight usable places, as predict() takes them.
struct Windows {
    __m256 bx[4], by[4];
    __m256i corner;      // (iy - 1) * width + ix - 1 of each lane (0 outside the mask)
    int64_t corner0 = 0;  // lane 0's
    // Samples of a row mostly land on one row of the tile, a pixel apart (side by side)
    // or, on a tile of twice the scale, two pixels apart: plain loads then read them.
    bool side_by_side = false;
    bool stride_two = false;
    int32_t width = 0;

    QUIRN_AVX2 Windows(__m256 px, __m256 py, __m256 mask, const TileGeometry& g)
        : width(static_cast<int32_t>(g.width)) {
        const __m256i ix = _mm256_cvttps_epi32(px), iy = _mm256_cvttps_epi32(py);
        cubic8(px - _mm256_cvtepi32_ps(ix), bx);
        cubic8(py - _mm256_cvtepi32_ps(iy), by);
        const int32_t ix0 = _mm_cvtsi128_si32(_mm256_castsi256_si128(ix));
        const int32_t iy0 = _mm_cvtsi128_si32(_mm256_castsi256_si128(iy));
        const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        const __m256i one_row = _mm256_cmpeq_epi32(iy, _mm256_set1_epi32(iy0));
        const __m256i step_one = _mm256_cmpeq_epi32(ix, _mm256_add_epi32(_mm256_set1_epi32(ix0), lanes));
        const __m256i step_two =
            _mm256_cmpeq_epi32(ix, _mm256_add_epi32(_mm256_set1_epi32(ix0), _mm256_add_epi32(lanes, lanes)));
        corner0 = (static_cast<int64_t>(iy0) - 1) * width + (ix0 - 1);
        const int64_t rows = corner0 + 3 * static_cast<int64_t>(width);
        const int64_t pixels = static_cast<int64_t>(g.pixels());
        const bool inside = ix0 >= 1 && iy0 >= 1;
        side_by_side = inside && _mm256_movemask_epi8(_mm256_and_si256(one_row, step_one)) == -1 &&
                       rows + 3 + 8 <= pixels;
        stride_two = !side_by_side && inside && _mm256_movemask_epi8(_mm256_and_si256(one_row, step_two)) == -1 &&
                     rows + 18 <= pixels;
        const __m256i one = _mm256_set1_epi32(1);
        corner = _mm256_and_si256(_mm256_add_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(iy, one), _mm256_set1_epi32(width)),
                                                   _mm256_sub_epi32(ix, one)),
                                  _mm256_castps_si256(mask));
    }

    // The spline value of planes p at each lane, the even lanes from colour c_even (both
    // colours below 3).
    QUIRN_AVX2 __m256 predict(const Planes3& p, size_t c_even, size_t c_odd, __m256 mask) const {
        const float* even = p.planes[c_even];
        const float* odd = p.planes[c_odd];
        if (side_by_side) return predict8_row(even + corner0, odd + corner0, width, bx, by);
        if (stride_two) return predict8_stride2(even + corner0, odd + corner0, width, bx, by);
        return predict8(even, odd, corner, width, bx, by, mask);
    }

    // Coefficient (column t, row j) of each lane's window; lanes outside mask give 0.
    QUIRN_AVX2 __m256 tap(const Planes3& p, size_t c_even, size_t c_odd, int32_t j, int32_t t, __m256 mask) const {
        const float* even = p.planes[c_even];
        const float* odd = p.planes[c_odd];
        if (side_by_side)
            return _mm256_blend_ps(_mm256_loadu_ps(even + corner0 + j * width + t),
                                   _mm256_loadu_ps(odd + corner0 + j * width + t), 0xAA);
        return gather_two(even, odd, _mm256_add_epi32(corner, _mm256_set1_epi32(j * width + t)), mask);
    }
};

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
                    const __m256 limit = _mm256_set1_ps(8.0f) * _mm256_sqrt_ps(level * shot + read * read) +
                                         _mm256_set1_ps(0.15f) * level;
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

// texture_slope2 of eight lanes, operation for operation.
QUIRN_AVX2 inline __m256 texture_slope2_8(__m256 prev, __m256 here, __m256 next) {
    const __m256 a = next - here;
    const __m256 b = here - prev;
    return _mm256_set1_ps(2.0f) * (a * a + b * b);
}

// std::clamp(v, lo, hi) of eight lanes: max(v, lo) then min with hi, NaNs passing as
// they do there.
QUIRN_AVX2 inline __m256 clamp8(__m256 v, __m256 lo, __m256 hi) {
    const __m256 up = _mm256_blendv_ps(v, lo, _mm256_cmp_ps(v, lo, _CMP_LT_OQ));
    return _mm256_blendv_ps(up, hi, _mm256_cmp_ps(hi, up, _CMP_LT_OQ));
}

QUIRN_AVX2 void collect_rows(const PreparedFrame& frame, const Motion& motion, const ShadowSettings& s,
                             const Planes3& soft, CellPlanes& cells) {
    const TileGeometry& g = s.geometry;
    const size_t aw = frame.source.width();
    const size_t ah = frame.source.height();
    if (aw == 0 || ah == 0) return;
    const __m256 shot = _mm256_set1_ps(s.shot), read = _mm256_set1_ps(s.read);
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 sign_bit = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int32_t>(0x80000000u)));
    Placer placer(frame, motion, g);
    alignas(32) float part[8], sure_l[8];
    for (size_t ly = 0; ly < ah; ++ly) {
        placer.start_row(ly, true, 0.0f, 0.0f);
        const size_t c_even = placer.c_even, c_odd = placer.c_odd;
        const size_t cy = ly >> 3;
        for (size_t lx = 0; lx < aw; lx += 8) {
            __m256 value, px, py, mask;
            placer.place(lx, value, px, py, mask);
            const unsigned bits = static_cast<unsigned>(_mm256_movemask_ps(mask));
            if (bits == 0) continue;
            // The portable build faults on such a colour at its first sample; so does this.
            QUIRN_ASSERT(c_even < 3 || (bits & 0x55u) == 0, "colour of a 2x2 position out of range");
            QUIRN_ASSERT(c_odd < 3 || (bits & 0xAAu) == 0, "colour of a 2x2 position out of range");
            const Windows w(px, py, mask, g);
            const __m256 pred = w.predict(soft, c_even, c_odd, mask);
            const __m256 e = value - pred;
            const __m256 level = _mm256_max_ps(_mm256_setzero_ps(), pred);
            const __m256 limit =
                _mm256_set1_ps(8.0f) * _mm256_sqrt_ps(level * shot + read * read) + _mm256_set1_ps(0.15f) * level;
            const __m256 here = w.tap(soft, c_even, c_odd, 1, 1, mask);
            const __m256 slope2 = texture_slope2_8(w.tap(soft, c_even, c_odd, 1, 0, mask), here,
                                                   w.tap(soft, c_even, c_odd, 1, 2, mask)) +
                                  texture_slope2_8(w.tap(soft, c_even, c_odd, 0, 1, mask), here,
                                                   w.tap(soft, c_even, c_odd, 2, 1, mask));
            const __m256 flat = _mm256_set1_ps(kFlatShare) * level + read;
            const __m256 sure = one / (one + slope2 / (flat * flat));
            _mm256_store_ps(part, sure * clamp8(e, _mm256_xor_ps(limit, sign_bit), limit));
            _mm256_store_ps(sure_l, sure);
            // Each cell's sums in lane order, as the portable build adds them.
            const size_t cx = lx >> 3;
            float* total[2] = {&cells.total[placer.pos_even].at(cx, cy), &cells.total[placer.pos_odd].at(cx, cy)};
            float* count[2] = {&cells.count[placer.pos_even].at(cx, cy), &cells.count[placer.pos_odd].at(cx, cy)};
            float& all = cells.all.at(cx, cy);
            for (unsigned b = bits; b != 0; b &= b - 1) {
                const int l = __builtin_ctz(b);
                *total[l & 1] += part[l];
                *count[l & 1] += sure_l[l];
                all += 1.0f;
            }
        }
    }
}

template <bool WithResidual, bool Noise>
QUIRN_AVX2 void splat_reach(const PreparedFrame& frame, const Motion& motion, const TileGeometry& g,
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
        splat_reach<true, true>(frame, motion, g, taps, r, image, noise_planes, acc);
    else if (r)
        splat_reach<true, false>(frame, motion, g, taps, r, image, noise_planes, acc);
    else if (noise)
        splat_reach<false, true>(frame, motion, g, taps, r, image, noise_planes, acc);
    else
        splat_reach<false, false>(frame, motion, g, taps, r, image, noise_planes, acc);
    return true;
}

bool collect_cells_vector(const PreparedFrame& frame, const Motion& motion, const ShadowSettings& s,
                          const ColorImage& soft_coef, CellPlanes& cells) {
    static const bool available = has_avx2();
    if (!available) return false;
    const TileGeometry& g = s.geometry;
    if (g.width > (1u << 20) || g.height > (1u << 20) || g.pixels() >= (size_t{1} << 30)) return false;
    const Planes3 soft{plane_ptrs(soft_coef)};
    collect_rows(frame, motion, s, soft, cells);
    return true;
}

#else

bool collect_cells_vector(const PreparedFrame&, const Motion&, const ShadowSettings&, const ColorImage&,
                          CellPlanes&) {
    return false;
}

bool splat_frame_vector(const PreparedFrame&, const Motion&, const TileGeometry&, const TapTable&,
                        const Residual*, bool, Accumulators&) {
    return false;
}

#endif

}  // namespace quirn::detail
