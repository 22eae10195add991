// The eight-lane pieces that the 256-bit splat and the 256-bit collection of the shadow
// iterations share: placing the samples of a source row, their 4 x 4 spline windows and
// predictions, cubic weights and the robust limit, each operation for operation as the
// portable build does it. Included only by the AVX2 files, where QUIRN_MERGE_AVX2 says
// whether the build can have them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "merge/passes.hpp"

#if defined(__GNUC__) && defined(__x86_64__)
#define QUIRN_MERGE_AVX2 1
#include <immintrin.h>
#endif

#ifdef QUIRN_MERGE_AVX2
namespace quirn::detail::avx2 {

// AVX2 without FMA: every product is rounded before its sum, as in the portable build.
#define QUIRN_AVX2 __attribute__((target("avx2")))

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

// predict() of eight lanes from their windows' taps: row(j, g) loads the four taps of
// window row j of the eight lanes into g, the sum runs in predict()'s order.
template <class Row>
QUIRN_AVX2 inline __m256 predict8_rows(const __m256 bx[4], const __m256 by[4], Row row) {
    __m256 sum = _mm256_setzero_ps();
    for (int32_t j = 0; j < 4; ++j) {
        __m256 g[4];
        row(j, g);
        sum = sum + by[j] * (bx[0] * g[0] + bx[1] * g[1] + bx[2] * g[2] + bx[3] * g[3]);
    }
    return sum;
}

// predict() of eight lanes whose 4 x 4 windows start at in-plane offsets idx.
QUIRN_AVX2 inline __m256 predict8(const float* even, const float* odd, __m256i idx, int32_t width, const __m256 bx[4],
                                  const __m256 by[4], __m256 mask) {
    return predict8_rows(bx, by, [&](int32_t j, __m256 g[4]) QUIRN_AVX2 {
        const __m256i r = _mm256_add_epi32(idx, _mm256_set1_epi32(j * width));
        for (int32_t t = 0; t < 4; ++t) g[t] = gather_two(even + t, odd + t, r, mask);
    });
}

// predict() of eight lanes whose windows lie two columns apart on one row (the places of
// a source row on a tile of twice its scale), lane l's window at column 2 l of `even`
// (even lanes) or `odd`: each window row of the eight lanes is read as sixteen and
// eighteen floats and transposed, the same taps in the same order.
QUIRN_AVX2 inline __m256 predict8_stride2(const float* even, const float* odd, int32_t width, const __m256 bx[4],
                                          const __m256 by[4]) {
    return predict8_rows(bx, by, [&](int32_t j, __m256 g[4]) QUIRN_AVX2 {
        const float* a = even + j * width;
        const float* b = odd + j * width + 2;
        // Windows of lanes 0, 4 | 2, 6 (even) and 1, 5 | 3, 7 (odd), four taps each.
        const __m256 a04 = _mm256_loadu2_m128(a + 8, a), a26 = _mm256_loadu2_m128(a + 12, a + 4);
        const __m256 b15 = _mm256_loadu2_m128(b + 8, b), b37 = _mm256_loadu2_m128(b + 12, b + 4);
        const __m256d lo0 = _mm256_castps_pd(_mm256_unpacklo_ps(a04, b15));
        const __m256d lo1 = _mm256_castps_pd(_mm256_unpacklo_ps(a26, b37));
        const __m256d hi0 = _mm256_castps_pd(_mm256_unpackhi_ps(a04, b15));
        const __m256d hi1 = _mm256_castps_pd(_mm256_unpackhi_ps(a26, b37));
        g[0] = _mm256_castpd_ps(_mm256_unpacklo_pd(lo0, lo1));
        g[1] = _mm256_castpd_ps(_mm256_unpackhi_pd(lo0, lo1));
        g[2] = _mm256_castpd_ps(_mm256_unpacklo_pd(hi0, hi1));
        g[3] = _mm256_castpd_ps(_mm256_unpackhi_pd(hi0, hi1));
    });
}

// predict() of eight lanes whose windows lie side by side on one row, lane l starting at
// column l of the window at `even` (lanes 0, 2, 4, 6, one colour's plane) or `odd` (the
// other lanes' plane): plain loads instead of gathers, the same taps in the same order.
QUIRN_AVX2 inline __m256 predict8_row(const float* even, const float* odd, int32_t width, const __m256 bx[4],
                                      const __m256 by[4]) {
    return predict8_rows(bx, by, [&](int32_t j, __m256 g[4]) QUIRN_AVX2 {
        const float* a = even + j * width;
        const float* b = odd + j * width;
        for (int32_t t = 0; t < 4; ++t) g[t] = _mm256_blend_ps(_mm256_loadu_ps(a + t), _mm256_loadu_ps(b + t), 0xAA);
    });
}

// The values and signs of lanes lx ... lx + 7 of a row of n samples; lanes past the row's
// end are missing (NaN, sign 0).
QUIRN_AVX2 inline __m256 load_values(const float* row, size_t lx, size_t n) {
    if (lx + 8 <= n) return _mm256_loadu_ps(row + lx);
    alignas(32) float tmp[8];
    for (size_t l = 0; l < 8; ++l) tmp[l] = lx + l < n ? row[lx + l] : std::numeric_limits<float>::quiet_NaN();
    return _mm256_load_ps(tmp);
}

// robust_limit of eight predicted levels (max(pred, 0)), operation for operation.
QUIRN_AVX2 inline __m256 robust_limit8(__m256 level, __m256 shot, __m256 read) {
    return _mm256_set1_ps(8.0f) * _mm256_sqrt_ps(level * shot + read * read) + _mm256_set1_ps(0.15f) * level;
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

}  // namespace quirn::detail::avx2
#endif
