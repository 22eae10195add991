#include "grid/grid.hpp"
#include "grid/filter_row.hpp"
#include "grid/merge_constants.hpp"
#include "base/os.hpp"
#include "base/pool.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

namespace quirn {

namespace {

// The prefilter's pole and anticausal start factor, shared with the merge shader.
constexpr float pole = kSplinePole;
constexpr float anticausal_gain = kSplineGain;
constexpr size_t causal_horizon = 16;

constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();

// Reflection about the edge sample with the edge repeated (-1 reads 0, n reads n - 1),
// valid for any distance outside.
inline size_t mirror_repeat(std::ptrdiff_t i, std::ptrdiff_t n) {
    if (i >= 0 && i < n) return static_cast<size_t>(i);
    std::ptrdiff_t m = i % (2 * n);
    if (m < 0) m += 2 * n;
    return static_cast<size_t>(m < n ? m : 2 * n - 1 - m);
}

// Reflection about the edge sample without repeating it, clamped for lines shorter
// than three samples.
inline size_t mirror_tap(std::ptrdiff_t k, std::ptrdiff_t n) {
    if (k < 0) k = -k;
    if (k > n - 1) k = 2 * (n - 1) - k;
    return static_cast<size_t>(std::clamp<std::ptrdiff_t>(k, 0, n - 1));
}

// The one-dimensional prefilter of one line of n samples, a stride apart.
void spline_line(float* s, size_t n, size_t stride) {
    if (n < 2) return;  // a single sample is its own coefficient
    for (size_t k = 0; k < n; ++k) s[k * stride] *= 6.0f;
    float sum = 0.0f;
    float zk = 1.0f;
    const size_t horizon = std::min(n, causal_horizon);
    for (size_t k = 0; k < horizon; ++k) {
        sum += zk * s[k * stride];
        zk *= pole;
    }
    s[0] = sum;
    for (size_t k = 1; k < n; ++k) s[k * stride] = s[k * stride] + pole * s[(k - 1) * stride];
    s[(n - 1) * stride] = (s[(n - 1) * stride] + pole * s[(n - 2) * stride]) * anticausal_gain;
    for (size_t k = n - 1; k-- > 0;) s[k * stride] = pole * (s[(k + 1) * stride] - s[k * stride]);
}

#if defined(__GNUC__)
typedef float Lanes16 __attribute__((vector_size(64)));

// spline_line on sixteen rows at once, each row one lane (independent chains that hide the
// latency of the recursions): the rows are interleaved into t
// (sample k of row l at t[k][l]), filtered with the same operations in the same order as
// a single line, and written back.
void spline_sixteen_rows(float* d, size_t w, std::vector<Lanes16>& t) {
    t.resize(w);
    for (size_t k = 0; k < w; ++k)
        for (size_t l = 0; l < 16; ++l) t[k][l] = d[l * w + k];
    const Lanes16 six = Lanes16{} + 6.0f;
    const Lanes16 z = Lanes16{} + pole;
    for (size_t k = 0; k < w; ++k) t[k] *= six;
    Lanes16 sum = Lanes16{};
    Lanes16 zk = Lanes16{} + 1.0f;
    const size_t horizon = std::min(w, causal_horizon);
    for (size_t k = 0; k < horizon; ++k) {
        sum += zk * t[k];
        zk *= z;
    }
    t[0] = sum;
    for (size_t k = 1; k < w; ++k) t[k] = t[k] + z * t[k - 1];
    t[w - 1] = (t[w - 1] + z * t[w - 2]) * (Lanes16{} + anticausal_gain);
    for (size_t k = w - 1; k-- > 0;) t[k] = z * (t[k + 1] - t[k]);
    for (size_t k = 0; k < w; ++k)
        for (size_t l = 0; l < 16; ++l) d[l * w + k] = t[k][l];
}
#endif

// The taps of one row of the 4 x 4 window, weighted by wx and summed in order.
inline float row_sum(const float* r, const std::array<float, 4>& wx) {
    return wx[0] * r[0] + wx[1] * r[1] + wx[2] * r[2] + wx[3] * r[3];
}

inline float window_sum(const float* r0, const float* r1, const float* r2, const float* r3,
                        const std::array<float, 4>& wy, const std::array<float, 4>& wx) {
    return wy[0] * row_sum(r0, wx) + wy[1] * row_sum(r1, wx) + wy[2] * row_sum(r2, wx) + wy[3] * row_sum(r3, wx);
}

// floor of a coordinate already known to be non-negative and finite; truncation is
// cheaper than std::floor where the processor has no rounding instruction.
inline float whole(float v) { return static_cast<float>(static_cast<std::int64_t>(v)); }

// A place beyond the plane reads its nearest edge sample's place.
inline void clamp_into(const Plane& p, float& y, float& x) {
    const float ymax = static_cast<float>(p.height - 1);
    const float xmax = static_cast<float>(p.width - 1);
    y = y < 0.0f ? 0.0f : (y > ymax ? ymax : y);
    x = x < 0.0f ? 0.0f : (x > xmax ? xmax : x);
}

inline bool interior(const Plane& c, float y, float x) {
    return y >= 1.0f && y < static_cast<float>(c.height) - 2.0f && x >= 1.0f &&
           x < static_cast<float>(c.width) - 2.0f;
}

void check_window(const Plane& c, size_t i, size_t j) {
    if (i < 1 || j < 1 || i + 2 >= c.height || j + 2 >= c.width)
        fault("sum_4x4: the window at row " + std::to_string(i) + ", column " + std::to_string(j) +
              " reaches outside a " + std::to_string(c.width) + " x " + std::to_string(c.height) + " plane");
}

}  // namespace

Plane::Plane(size_t w, size_t h) : width(w), height(h) {
    if (w != 0 && h > std::numeric_limits<size_t>::max() / sizeof(float) / w)
        fault("a " + std::to_string(w) + " x " + std::to_string(h) + " plane does not fit in memory");
    data.assign(w * h, 0.0f);
}

void Plane::index_fault(size_t x, size_t y) const {
    fault("sample (" + std::to_string(x) + ", " + std::to_string(y) + ") is outside a " + std::to_string(width) +
          " x " + std::to_string(height) + " plane");
}

ColorImage::ColorImage(Plane r, Plane g, Plane b) : red(std::move(r)), green(std::move(g)), blue(std::move(b)) {
    QUIRN_ASSERT(red.width == green.width && red.width == blue.width && red.height == green.height &&
                     red.height == blue.height,
                 "the planes of a colour image differ in size");
}

Plane& ColorImage::operator[](size_t c) {
    switch (c) {
        case 0: return red;
        case 1: return green;
        case 2: return blue;
    }
    fault("colour index " + std::to_string(c) + " of a colour image");
}

const Plane& ColorImage::operator[](size_t c) const {
    switch (c) {
        case 0: return red;
        case 1: return green;
        case 2: return blue;
    }
    fault("colour index " + std::to_string(c) + " of a colour image");
}

Plane difference(const Plane& a, const Plane& b) {
    // A second plane with fewer samples would leave the result short of its own size.
    QUIRN_ASSERT(b.data.size() >= a.data.size(), "difference: the second plane has fewer samples than the first");
    Plane out(a.width, a.height);
    const size_t n = std::min(a.data.size(), out.data.size());
    const float* pa = a.data.data();
    const float* pb = b.data.data();
    float* po = out.data.data();
    for (size_t i = 0; i < n; ++i) po[i] = pa[i] - pb[i];
    return out;
}

float interpolate_linear(const Plane& p, float y, float x) {
    QUIRN_ASSERT(!p.empty(), "interpolate_linear of an empty plane");
    if (std::isnan(x) || std::isnan(y)) return nan_value;
    clamp_into(p, y, x);
    const size_t x0 = static_cast<size_t>(x);
    const size_t y0 = static_cast<size_t>(y);
    const size_t x1 = std::min(x0 + 1, p.width - 1);
    const size_t y1 = std::min(y0 + 1, p.height - 1);
    const float fx = x - static_cast<float>(x0);
    const float fy = y - static_cast<float>(y0);
    return blend_linear(p.row(y0), p.row(y1), x0, x1, fx, fy);
}

namespace {

// Vectors of the strip through memory, by reference (a vector argument or result outside
// a 256-bit function would change the calling convention).
template <class V>
[[gnu::always_inline]] inline const V& strip_load(const float* p, V& v) {
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class V>
[[gnu::always_inline]] inline void strip_store(float* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}

// The column pass of spline_coefficients over the columns [x0, x1) of a w x h plane
// (h >= 2), in the order of the line filter: every sample times 6, the causal start of
// the first rows, the causal recursion from row to row, the anticausal start and
// recursion. A strip of columns stays in the cache through all of it; each sample gets
// the same operations as in spline_line.
template <class V>
[[gnu::always_inline]] inline void spline_column_strip(float* d, size_t w, size_t h, size_t x0, size_t x1) {
    constexpr size_t lanes = sizeof(V) / sizeof(float);
    const V six = V{} + 6.0f;
    const V z = V{} + pole;
    const V gain = V{} + anticausal_gain;
    const size_t horizon = std::min(h, causal_horizon);
    size_t x = x0;
    for (; x + lanes <= x1; x += lanes) {
        float* c = d + x;
        V tmp;
        V sum = V{};
        float zk = 1.0f;
        for (size_t k = 0; k < horizon; ++k) {
            sum += (V{} + zk) * (six * strip_load(c + k * w, tmp));
            zk *= pole;
        }
        V prev = sum;
        strip_store(c, prev);
        for (size_t k = 1; k < h; ++k) {
            prev = six * strip_load(c + k * w, tmp) + z * prev;
            strip_store(c + k * w, prev);
        }
        V next = (prev + z * strip_load(c + (h - 2) * w, tmp)) * gain;
        strip_store(c + (h - 1) * w, next);
        for (size_t k = h - 1; k-- > 0;) {
            next = z * (next - strip_load(c + k * w, tmp));
            strip_store(c + k * w, next);
        }
    }
    for (; x < x1; ++x) spline_line(d + x, h, w);
}

#if defined(__GNUC__)
typedef float SplineLanes4 __attribute__((vector_size(16)));
typedef float SplineLanes8 __attribute__((vector_size(32)));
#endif

// Columns a strip at a time: 128 columns of the tallest planes of the merge stay in the
// second-level cache between the forward and the backward recursion.
constexpr size_t spline_strip = 128;

void spline_columns_portable(float* d, size_t w, size_t h) {
    for (size_t x0 = 0; x0 < w; x0 += spline_strip) {
        const size_t x1 = std::min(w, x0 + spline_strip);
#if defined(__GNUC__)
        spline_column_strip<SplineLanes4>(d, w, h, x0, x1);
#else
        for (size_t x = x0; x < x1; ++x) spline_line(d + x, h, w);
#endif
    }
}

void spline_rows_portable(float* d, size_t w, size_t h) {
    size_t y = 0;
#if defined(__GNUC__)
    if (w >= 2) {
        std::vector<Lanes16> lanes;
        for (; y + 16 <= h; y += 16) spline_sixteen_rows(d + y * w, w, lanes);
    }
#endif
    for (; y < h; ++y) spline_line(d + y * w, w, 1);
}

void spline_portable_impl(float* d, size_t w, size_t h) {
    spline_rows_portable(d, w, h);
    if (h < 2) return;
    spline_columns_portable(d, w, h);
}

using SplineKernel = void (*)(float*, size_t, size_t);

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define QUIRN_SPLINE_AVX2 1

// Transposes the 8 x 8 block whose rows are r[0..7] (a float each row apart, 8 lanes
// each) in place.
__attribute__((target("avx2"))) inline void transpose8(__m256 r[8]) {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// spline_line on eight rows at once, one to a lane of t (sample k of row l at t[k][l]):
// the rows are transposed in 8 x 8 blocks, filtered with the operations of spline_line in
// its order, and transposed back.
__attribute__((target("avx2"))) void spline_eight_rows(float* d, size_t w, std::vector<float>& buffer) {
    buffer.resize(8 * w);
    float* t = buffer.data();
    const __m256 six = _mm256_set1_ps(6.0f);
    const __m256 z = _mm256_set1_ps(pole);
    auto at = [t](size_t i) { return t + 8 * i; };
    size_t k = 0;
    for (; k + 8 <= w; k += 8) {
        __m256 r[8];
        for (size_t l = 0; l < 8; ++l) r[l] = _mm256_loadu_ps(d + l * w + k);
        transpose8(r);
        for (size_t l = 0; l < 8; ++l) _mm256_storeu_ps(at(k + l), _mm256_mul_ps(r[l], six));
    }
    for (; k < w; ++k) {
        alignas(32) float column[8];
        for (size_t l = 0; l < 8; ++l) column[l] = d[l * w + k];
        _mm256_storeu_ps(at(k), _mm256_mul_ps(_mm256_load_ps(column), six));
    }
    __m256 sum = _mm256_setzero_ps();
    float zk = 1.0f;
    const size_t horizon = std::min(w, causal_horizon);
    for (size_t i = 0; i < horizon; ++i) {
        sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_set1_ps(zk), _mm256_loadu_ps(at(i))));
        zk *= pole;
    }
    __m256 prev = sum;
    _mm256_storeu_ps(at(0), prev);
    for (size_t i = 1; i < w; ++i) {
        prev = _mm256_add_ps(_mm256_loadu_ps(at(i)), _mm256_mul_ps(z, prev));
        _mm256_storeu_ps(at(i), prev);
    }
    __m256 next = _mm256_mul_ps(_mm256_add_ps(prev, _mm256_mul_ps(z, _mm256_loadu_ps(at(w - 2)))),
                                _mm256_set1_ps(anticausal_gain));
    _mm256_storeu_ps(at(w - 1), next);
    for (size_t i = w - 1; i-- > 0;) {
        next = _mm256_mul_ps(z, _mm256_sub_ps(next, _mm256_loadu_ps(at(i))));
        _mm256_storeu_ps(at(i), next);
    }
    k = 0;
    for (; k + 8 <= w; k += 8) {
        __m256 r[8];
        for (size_t l = 0; l < 8; ++l) r[l] = _mm256_loadu_ps(at(k + l));
        transpose8(r);
        for (size_t l = 0; l < 8; ++l) _mm256_storeu_ps(d + l * w + k, r[l]);
    }
    for (; k < w; ++k) {
        alignas(32) float column[8];
        _mm256_store_ps(column, _mm256_loadu_ps(at(k)));
        for (size_t l = 0; l < 8; ++l) d[l * w + k] = column[l];
    }
}

__attribute__((target("avx2"))) void spline_avx2(float* d, size_t w, size_t h) {
    size_t y = 0;
    if (w >= 2) {
        std::vector<float> buffer;
        for (; y + 8 <= h; y += 8) spline_eight_rows(d + y * w, w, buffer);
    }
    for (; y < h; ++y) spline_line(d + y * w, w, 1);
    if (h < 2) return;
    for (size_t x0 = 0; x0 < w; x0 += spline_strip)
        spline_column_strip<SplineLanes8>(d, w, h, x0, std::min(w, x0 + spline_strip));
}

SplineKernel pick_spline() { return has_avx2() ? spline_avx2 : spline_portable_impl; }
#else
SplineKernel pick_spline() { return spline_portable_impl; }
#endif

}  // namespace

Plane spline_coefficients(Plane plane) {
    QUIRN_ASSERT(plane.width != 0, "spline_coefficients of a plane of width 0");
    static const SplineKernel chosen = pick_spline();
    chosen(plane.data.data(), plane.width, plane.height);
    return plane;
}

namespace detail {

Plane spline_coefficients_portable(Plane plane) {
    QUIRN_ASSERT(plane.width != 0, "spline_coefficients of a plane of width 0");
    spline_portable_impl(plane.data.data(), plane.width, plane.height);
    return plane;
}

}  // namespace detail

float interpolate_edge(const Plane& c, float y, float x) {
    QUIRN_ASSERT(!c.empty(), "interpolate of an empty plane");
    if (std::isnan(x) || std::isnan(y)) return nan_value;
    clamp_into(c, y, x);
    const float fy = whole(y);
    const float fx = whole(x);
    const auto wy = cubic_weights(y - fy);
    const auto wx = cubic_weights(x - fx);
    const auto i = static_cast<std::ptrdiff_t>(fy);
    const auto j = static_cast<std::ptrdiff_t>(fx);
    const auto h = static_cast<std::ptrdiff_t>(c.height);
    const auto w = static_cast<std::ptrdiff_t>(c.width);
    std::array<size_t, 4> cols;
    for (std::ptrdiff_t b = 0; b < 4; ++b) cols[b] = mirror_tap(j - 1 + b, w);
    float total = 0.0f;
    for (std::ptrdiff_t a = 0; a < 4; ++a) {
        const float* r = c.row(mirror_tap(i - 1 + a, h));
        const float s = wx[0] * r[cols[0]] + wx[1] * r[cols[1]] + wx[2] * r[cols[2]] + wx[3] * r[cols[3]];
        total = a == 0 ? wy[0] * s : total + wy[a] * s;
    }
    return total;
}

float interpolate(const Plane& c, float y, float x) {
    if (interior(c, y, x)) {
        // The interior test already keeps the 4 x 4 window inside the plane.
        const float fy = whole(y);
        const float fx = whole(x);
        const auto wy = cubic_weights(y - fy);
        const auto wx = cubic_weights(x - fx);
        const size_t w = c.width;
        const float* r0 = c.data.data() + (static_cast<size_t>(fy) - 1) * w + (static_cast<size_t>(fx) - 1);
        return window_sum(r0, r0 + w, r0 + 2 * w, r0 + 3 * w, wy, wx);
    }
    return interpolate_edge(c, y, x);
}

float sum_4x4(const Plane& c, size_t i, size_t j, const std::array<float, 4>& wy, const std::array<float, 4>& wx) {
    check_window(c, i, j);
    const size_t w = c.width;
    const float* r0 = c.data.data() + (i - 1) * w + (j - 1);
    return window_sum(r0, r0 + w, r0 + 2 * w, r0 + 3 * w, wy, wx);
}

void sum_4x4(std::span<const Plane* const> planes, size_t i, size_t j, const std::array<float, 4>& wy,
             const std::array<float, 4>& wx, std::span<float> out) {
    QUIRN_ASSERT(out.size() >= planes.size(), "sum_4x4: fewer outputs than planes");
    for (size_t p = 0; p < planes.size(); ++p) out[p] = sum_4x4(*planes[p], i, j, wy, wx);
}

std::array<float, 3> sum_4x4(const ColorImage& c, size_t i, size_t j, const std::array<float, 4>& wy,
                             const std::array<float, 4>& wx) {
    return {sum_4x4(c.red, i, j, wy, wx), sum_4x4(c.green, i, j, wy, wx), sum_4x4(c.blue, i, j, wy, wx)};
}

int blur_radius(float sigma) {
    const float r = 4.0f * sigma + 0.5f;
    if (std::isnan(r)) return 0;
    if (r >= static_cast<float>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (r <= static_cast<float>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return static_cast<int>(r);
}

std::vector<float> gaussian_weights(float sigma) {
    const int r = blur_radius(sigma);
    QUIRN_ASSERT(r >= 0, "gaussian_weights of a negative sigma");
    std::vector<float> g(2 * static_cast<size_t>(r) + 1);
    float sum = 0.0f;
    for (int k = -r; k <= r; ++k) {
        const float q = static_cast<float>(k) / sigma;
        g[static_cast<size_t>(k + r)] = std::exp(-0.5f * q * q);
    }
    for (float v : g) sum += v;
    for (float& v : g) v /= sum;
    return g;
}

namespace {

// One output row of a separable filter: out[x] = sum over t of weight[t] * tap[t][x], the
// taps added in order from 0. Blocks of output samples stay in registers across the taps,
// so that each tap costs one load, one multiply and one add per sample.
inline void filter_tail(const float* const* tap, const float* weight, size_t taps, float* out, size_t x, size_t n) {
    for (; x < n; ++x) {
        float acc = 0.0f;
        for (size_t t = 0; t < taps; ++t) acc += weight[t] * tap[t][x];
        out[x] = acc;
    }
}

// Two neighbouring output rows of the vertical pass from taps + 1 source rows: out0 from
// src[0 .. taps - 1], out1 from src[1 .. taps], each with the weights in order; every
// source row is loaded once for both.
inline void filter_two_tail(const float* const* src, const float* weight, size_t taps, float* out0, float* out1,
                            size_t x, size_t n) {
    for (; x < n; ++x) {
        float a0 = 0.0f, a1 = 0.0f;
        for (size_t t = 0; t < taps; ++t) {
            a0 += weight[t] * src[t][x];
            a1 += weight[t] * src[t + 1][x];
        }
        out0[x] = a0;
        out1[x] = a1;
    }
}

#if defined(__GNUC__)
template <class V, size_t N>
[[gnu::always_inline]] inline void filter_two_vectors(const float* const* src, const float* weight, size_t taps,
                                                      float* out0, float* out1, size_t n) {
    constexpr size_t lanes = sizeof(V) / sizeof(float);
    constexpr size_t block = lanes * N;
    size_t x = 0;
    for (; x + block <= n; x += block) {
        V a0[N] = {};
        V a1[N] = {};
        for (size_t j = 0; j < N; ++j) {  // the first source row feeds only out0
            V v;
            std::memcpy(&v, src[0] + x + j * lanes, sizeof v);
            a0[j] += (V{} + weight[0]) * v;
        }
        for (size_t t = 1; t < taps; ++t) {
            const V g0 = V{} + weight[t];
            const V g1 = V{} + weight[t - 1];
            for (size_t j = 0; j < N; ++j) {
                V v;
                std::memcpy(&v, src[t] + x + j * lanes, sizeof v);
                a0[j] += g0 * v;
                a1[j] += g1 * v;
            }
        }
        const V gl = V{} + weight[taps - 1];
        for (size_t j = 0; j < N; ++j) {  // the last feeds only out1
            V v;
            std::memcpy(&v, src[taps] + x + j * lanes, sizeof v);
            a1[j] += gl * v;
        }
        for (size_t j = 0; j < N; ++j) {
            std::memcpy(out0 + x + j * lanes, &a0[j], sizeof(V));
            std::memcpy(out1 + x + j * lanes, &a1[j], sizeof(V));
        }
    }
    filter_two_tail(src, weight, taps, out0, out1, x, n);
}

template <class V, size_t N>
[[gnu::always_inline]] inline void filter_row_vectors(const float* const* tap, const float* weight, size_t taps, float* out, size_t n) {
    constexpr size_t lanes = sizeof(V) / sizeof(float);
    constexpr size_t block = lanes * N;
    size_t x = 0;
    for (; x + block <= n; x += block) {
        V acc[N] = {};
        for (size_t t = 0; t < taps; ++t) {
            const float* s = tap[t] + x;
            const V g = V{} + weight[t];
            for (size_t j = 0; j < N; ++j) {
                V v;
                std::memcpy(&v, s + j * lanes, sizeof v);
                acc[j] += g * v;
            }
        }
        for (size_t j = 0; j < N; ++j) std::memcpy(out + x + j * lanes, &acc[j], sizeof(V));
    }
    filter_tail(tap, weight, taps, out, x, n);
}

typedef float Float4 __attribute__((vector_size(16)));
typedef float Float8 __attribute__((vector_size(32)));

void filter_row_portable_impl(const float* const* tap, const float* weight, size_t taps, float* out, size_t n) {
    filter_row_vectors<Float4, 4>(tap, weight, taps, out, n);
}
void filter_two_portable_impl(const float* const* src, const float* weight, size_t taps, float* out0, float* out1,
                              size_t n) {
    filter_two_vectors<Float4, 2>(src, weight, taps, out0, out1, n);
}
#else
void filter_row_portable_impl(const float* const* tap, const float* weight, size_t taps, float* out, size_t n) {
    filter_tail(tap, weight, taps, out, 0, n);
}
void filter_two_portable_impl(const float* const* src, const float* weight, size_t taps, float* out0, float* out1,
                              size_t n) {
    filter_two_tail(src, weight, taps, out0, out1, 0, n);
}
#endif

using FilterRow = void (*)(const float* const*, const float*, size_t, float*, size_t);
using FilterTwo = void (*)(const float* const*, const float*, size_t, float*, float*, size_t);

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// The same arithmetic in 256-bit registers where the processor has them (no fused
// multiply-add, so the results are the same to the bit).
__attribute__((target("avx2"))) void filter_row_avx2(const float* const* tap, const float* weight, size_t taps,
                                                     float* out, size_t n) {
    filter_row_vectors<Float8, 4>(tap, weight, taps, out, n);
}

__attribute__((target("avx2"))) void filter_two_avx2(const float* const* src, const float* weight, size_t taps,
                                                     float* out0, float* out1, size_t n) {
    filter_two_vectors<Float8, 2>(src, weight, taps, out0, out1, n);
}

FilterRow pick_filter_row() { return has_avx2() ? filter_row_avx2 : filter_row_portable_impl; }
FilterTwo pick_filter_two() { return has_avx2() ? filter_two_avx2 : filter_two_portable_impl; }
#else
FilterRow pick_filter_row() { return filter_row_portable_impl; }
FilterTwo pick_filter_two() { return filter_two_portable_impl; }
#endif

}  // namespace

namespace detail {

void filter_row(const float* const* tap, const float* weight, size_t taps, float* out, size_t n) {
    static const FilterRow chosen = pick_filter_row();
    chosen(tap, weight, taps, out, n);
}

void filter_row_portable(const float* const* tap, const float* weight, size_t taps, float* out, size_t n) {
    filter_row_portable_impl(tap, weight, taps, out, n);
}

void filter_two_rows(const float* const* src, const float* weight, size_t taps, float* out0, float* out1, size_t n) {
    static const FilterTwo chosen = pick_filter_two();
    chosen(src, weight, taps, out0, out1, n);
}

void filter_two_rows_portable(const float* const* src, const float* weight, size_t taps, float* out0, float* out1,
                              size_t n) {
    filter_two_portable_impl(src, weight, taps, out0, out1, n);
}

}  // namespace detail

namespace {

// Rows [y0, y1) of the blur of `plane` into `out`, the weights g of radius r.
void blur_rows(const Plane& plane, const std::vector<float>& g, bool zero_edges, Plane& out, size_t y0, size_t y1) {
    const size_t r = g.size() / 2;
    const size_t w = plane.width;
    const size_t h = plane.height;
    const auto hh = static_cast<std::ptrdiff_t>(h);
    const auto ww = static_cast<std::ptrdiff_t>(w);
    const auto rr = static_cast<std::ptrdiff_t>(r);

    // Every output row: the vertical pass (whole source rows times one weight, in
    // increasing k) straight into a padded buffer of the columns -r .. w - 1 + r, then the
    // horizontal pass out of it. Taps outside the plane are mirrored, or with zero edges
    // left out. Away from the top and bottom, two rows are made at once from the same
    // loads of their source rows.
    std::vector<float> buf0(w + 2 * r), buf1(w + 2 * r);
    std::vector<const float*> tap(g.size() + 1);
    std::vector<float> weight(g.size());
    std::vector<const float*> shifted0(g.size()), shifted1(g.size());
    for (size_t k = 0; k < g.size(); ++k) {
        shifted0[k] = buf0.data() + k;
        shifted1[k] = buf1.data() + k;
    }
    auto pad = [&](std::vector<float>& buf) {
        const float* mid = buf.data() + r;
        for (std::ptrdiff_t i = 1; i <= rr; ++i) {
            buf[static_cast<size_t>(rr - i)] = zero_edges ? 0.0f : mid[mirror_repeat(-i, ww)];
            buf[static_cast<size_t>(rr + ww - 1 + i)] = zero_edges ? 0.0f : mid[mirror_repeat(ww - 1 + i, ww)];
        }
    };
    const auto end = static_cast<std::ptrdiff_t>(y1);
    for (auto y = static_cast<std::ptrdiff_t>(y0); y < end;) {
        if (y - rr >= 0 && y + 1 + rr < hh && y + 1 < end) {
            for (size_t t = 0; t < g.size() + 1; ++t) tap[t] = plane.row(static_cast<size_t>(y - rr) + t);
            detail::filter_two_rows(tap.data(), g.data(), g.size(), buf0.data() + r, buf1.data() + r, w);
            pad(buf0);
            pad(buf1);
            detail::filter_row(shifted0.data(), g.data(), g.size(), out.row(static_cast<size_t>(y)), w);
            detail::filter_row(shifted1.data(), g.data(), g.size(), out.row(static_cast<size_t>(y + 1)), w);
            y += 2;
            continue;
        }
        size_t taps = 0;
        for (std::ptrdiff_t k = -rr; k <= rr; ++k) {
            const std::ptrdiff_t sy = y + k;
            if (zero_edges && (sy < 0 || sy >= hh)) continue;
            tap[taps] = plane.row(mirror_repeat(sy, hh));
            weight[taps] = g[static_cast<size_t>(k + rr)];
            ++taps;
        }
        detail::filter_row(tap.data(), weight.data(), taps, buf0.data() + r, w);
        pad(buf0);
        detail::filter_row(shifted0.data(), g.data(), g.size(), out.row(static_cast<size_t>(y)), w);
        y += 1;
    }
}

// Planes of fewer samples are blurred in one piece: the small windows of the alignment,
// blurred many at once, gain nothing from spreading each over the pool.
constexpr size_t kBlurSplitSamples = size_t{1} << 16;
constexpr size_t kBlurPieceRows = 32;

}  // namespace

namespace detail {

Plane blur_in_pieces(const Plane& plane, float sigma, bool zero_edges, size_t piece_rows) {
    const std::vector<float> g = gaussian_weights(sigma);
    Plane out(plane.width, plane.height);
    if (plane.width == 0 || plane.height == 0) return out;
    // Every row is made from the source alone, the same wherever the pieces are cut (two
    // rows at once give what one at a time gives).
    parallel_for_pieces(plane.height, piece_rows,
                        [&](size_t y0, size_t y1) { blur_rows(plane, g, zero_edges, out, y0, y1); });
    return out;
}

}  // namespace detail

Plane blur(const Plane& plane, float sigma, bool zero_edges) {
    if (plane.size() < kBlurSplitSamples) {
        const std::vector<float> g = gaussian_weights(sigma);
        Plane out(plane.width, plane.height);
        if (plane.width == 0 || plane.height == 0) return out;
        blur_rows(plane, g, zero_edges, out, 0, plane.height);
        return out;
    }
    return detail::blur_in_pieces(plane, sigma, zero_edges, kBlurPieceRows);
}

namespace {

// Where an enlarged column samples the coefficients: its place, whether its window lies
// inside, the window's first column plus one, and its weights.
struct EnlargeColumn {
    float x;
    bool inside;
    size_t j;
    std::array<float, 4> w;
};

// Eight output columns side by side whose windows start at k0, k0 + 1, k0 + 1, k0 + 2,
// k0 + 2, ... (those of twice the size): each tap of a coefficient row is one load
// spread over the lanes. `ok` is false where the columns do not follow that pattern.
struct EnlargeBlock {
    bool ok = false;
    size_t k0 = 0;
    alignas(32) float w[4][8];
};

inline float enlarge_sample(const Plane& c, float y, const EnlargeColumn& col, const float* r0, const float* r1,
                            const float* r2, const float* r3, const std::array<float, 4>& wy) {
    if (!col.inside) return interpolate_edge(c, y, col.x);
    const size_t k = col.j - 1;
    return window_sum(r0 + k, r1 + k, r2 + k, r3 + k, wy, col.w);
}

std::vector<EnlargeBlock> enlarge_blocks(const std::vector<EnlargeColumn>& cols) {
    std::vector<EnlargeBlock> blocks(cols.size() / 8);
    for (size_t b = 0; b < blocks.size(); ++b) {
        EnlargeBlock& block = blocks[b];
        const EnlargeColumn* col = cols.data() + 8 * b;
        block.ok = true;
        for (size_t l = 0; l < 8 && block.ok; ++l)
            block.ok = col[l].inside && col[l].j == col[0].j + (l + 1) / 2;
        if (!block.ok) continue;
        block.k0 = col[0].j - 1;
        for (size_t t = 0; t < 4; ++t)
            for (size_t l = 0; l < 8; ++l) block.w[t][l] = col[l].w[t];
    }
    return blocks;
}

using EnlargeRow = void (*)(const Plane& c, float y, const std::vector<EnlargeColumn>& cols,
                            const std::vector<EnlargeBlock>& blocks, const float* r0, const float* r1,
                            const float* r2, const float* r3, const std::array<float, 4>& wy, float* o);

void enlarge_row_portable(const Plane& c, float y, const std::vector<EnlargeColumn>& cols,
                          const std::vector<EnlargeBlock>&, const float* r0, const float* r1, const float* r2,
                          const float* r3, const std::array<float, 4>& wy, float* o) {
    for (size_t j = 0; j < cols.size(); ++j) o[j] = enlarge_sample(c, y, cols[j], r0, r1, r2, r3, wy);
}

#if defined(QUIRN_SPLINE_AVX2)
// window_sum of eight columns at once, lane by lane the same products and sums in the
// same order.
__attribute__((target("avx2"))) void enlarge_row_avx2(const Plane& c, float y, const std::vector<EnlargeColumn>& cols,
                                                      const std::vector<EnlargeBlock>& blocks, const float* r0,
                                                      const float* r1, const float* r2, const float* r3,
                                                      const std::array<float, 4>& wy, float* o) {
    const __m256i spread[4] = {_mm256_setr_epi32(0, 1, 1, 2, 2, 3, 3, 4), _mm256_setr_epi32(1, 2, 2, 3, 3, 4, 4, 5),
                               _mm256_setr_epi32(2, 3, 3, 4, 4, 5, 5, 6), _mm256_setr_epi32(3, 4, 4, 5, 5, 6, 6, 7)};
    const float* rows[4] = {r0, r1, r2, r3};
    __m256 vy[4];
    for (size_t a = 0; a < 4; ++a) vy[a] = _mm256_set1_ps(wy[a]);
    for (size_t b = 0; b < blocks.size(); ++b) {
        const EnlargeBlock& block = blocks[b];
        float* out = o + 8 * b;
        if (!block.ok) {
            for (size_t l = 0; l < 8; ++l) out[l] = enlarge_sample(c, y, cols[8 * b + l], r0, r1, r2, r3, wy);
            continue;
        }
        __m256 total = _mm256_setzero_ps();
        for (size_t a = 0; a < 4; ++a) {
            const __m256 v = _mm256_loadu_ps(rows[a] + block.k0);
            __m256 sum = _mm256_mul_ps(_mm256_load_ps(block.w[0]), _mm256_permutevar8x32_ps(v, spread[0]));
            for (size_t t = 1; t < 4; ++t)
                sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_load_ps(block.w[t]), _mm256_permutevar8x32_ps(v, spread[t])));
            total = a == 0 ? _mm256_mul_ps(vy[0], sum) : _mm256_add_ps(total, _mm256_mul_ps(vy[a], sum));
        }
        _mm256_storeu_ps(out, total);
    }
    for (size_t j = 8 * blocks.size(); j < cols.size(); ++j) o[j] = enlarge_sample(c, y, cols[j], r0, r1, r2, r3, wy);
}

EnlargeRow pick_enlarge_row() { return has_avx2() ? enlarge_row_avx2 : enlarge_row_portable; }
#else
EnlargeRow pick_enlarge_row() { return enlarge_row_portable; }
#endif

Plane enlarge_with(Plane plane, size_t factor, EnlargeRow row_kernel) {
    QUIRN_ASSERT(factor != 0, "enlarge by 0");
    if (factor == 1) return plane;
    QUIRN_ASSERT(plane.width <= std::numeric_limits<size_t>::max() / factor &&
                     plane.height <= std::numeric_limits<size_t>::max() / factor,
                 "an enlarged plane does not fit in memory");
    const Plane c = spline_coefficients(std::move(plane));
    Plane out(c.width * factor, c.height * factor);
    const float f = static_cast<float>(factor);
    auto place = [f](size_t i) { return (static_cast<float>(i) + 0.5f) / f - 0.5f; };
    // Column places, weights and windows once for the whole plane, row weights once per row.
    std::vector<EnlargeColumn> cols(out.width);
    for (size_t j = 0; j < out.width; ++j) {
        const float x = place(j);
        EnlargeColumn& col = cols[j];
        col.x = x;
        col.inside = x >= 1.0f && x < static_cast<float>(c.width) - 2.0f;
        if (col.inside) {
            const float fx = whole(x);
            col.j = static_cast<size_t>(fx);
            col.w = cubic_weights(x - fx);
        }
    }
    const std::vector<EnlargeBlock> blocks = enlarge_blocks(cols);
    for (size_t i = 0; i < out.height; ++i) {
        const float y = place(i);
        float* o = out.row(i);
        if (!(y >= 1.0f && y < static_cast<float>(c.height) - 2.0f)) {
            for (size_t j = 0; j < out.width; ++j) o[j] = interpolate_edge(c, y, cols[j].x);
            continue;
        }
        const float fy = whole(y);
        const size_t iy = static_cast<size_t>(fy);
        const auto wy = cubic_weights(y - fy);
        row_kernel(c, y, cols, blocks, c.row(iy - 1), c.row(iy), c.row(iy + 1), c.row(iy + 2), wy, o);
    }
    return out;
}

}  // namespace

Plane enlarge(Plane plane, size_t factor) {
    static const EnlargeRow row_kernel = pick_enlarge_row();
    return enlarge_with(std::move(plane), factor, row_kernel);
}

namespace detail {

Plane enlarge_portable(Plane plane, size_t factor) {
    return enlarge_with(std::move(plane), factor, enlarge_row_portable);
}

}  // namespace detail

Gradients gradients(const Plane& p) {
    const size_t w = p.width;
    const size_t h = p.height;
    Gradients g{Plane(w, h), Plane(w, h)};
    for (size_t y = 0; y < h; ++y) {
        const size_t a = y > 0 ? y - 1 : 0;
        const size_t b = std::min(y + 1, h - 1);
        const float d = static_cast<float>(b - a);
        const float* ra = p.row(a);
        const float* rb = p.row(b);
        float* o = g.vertical.row(y);
        for (size_t x = 0; x < w; ++x) o[x] = (rb[x] - ra[x]) / d;
    }
    for (size_t y = 0; y < h; ++y) {
        const float* s = p.row(y);
        float* o = g.horizontal.row(y);
        for (size_t x = 0; x < w; ++x) {
            const size_t a = x > 0 ? x - 1 : 0;
            const size_t b = std::min(x + 1, w - 1);
            o[x] = (s[b] - s[a]) / static_cast<float>(b - a);
        }
    }
    return g;
}

Plane band_pass(const Plane& plane) {
    Plane b1 = blur(plane, 1.2f, false);
    Plane b2 = blur(b1, 12.0f, false);
    return difference(b1, b2);
}

Plane crop_plane(const Plane& p, size_t width, size_t height, size_t dx, size_t dy) {
    return crop_plane_scaled(p, width, height, dx, dy, 1);
}

Plane crop_plane_scaled(const Plane& p, size_t width, size_t height, size_t dx, size_t dy, size_t zoom) {
    const size_t most = std::max({width, height, dx, dy});
    if (zoom != 0 && most > std::numeric_limits<size_t>::max() / zoom)
        fault("a crop of " + std::to_string(width) + " x " + std::to_string(height) + " zoomed " +
              std::to_string(zoom) + " reaches outside every plane");
    const size_t w = width * zoom;
    const size_t h = height * zoom;
    const size_t ox = dx * zoom;
    const size_t oy = dy * zoom;
    if (ox > p.width || w > p.width - ox || oy > p.height || h > p.height - oy)
        fault("a " + std::to_string(w) + " x " + std::to_string(h) + " crop at (" + std::to_string(ox) + ", " +
              std::to_string(oy) + ") reaches outside a " + std::to_string(p.width) + " x " +
              std::to_string(p.height) + " plane");
    Plane out(w, h);
    for (size_t y = 0; y < h; ++y) {
        const float* s = p.row(y + oy) + ox;
        std::copy(s, s + w, out.row(y));
    }
    return out;
}

ColorImage crop_color(const ColorImage& im, size_t width, size_t height, size_t dx, size_t dy) {
    return ColorImage(crop_plane(im.red, width, height, dx, dy), crop_plane(im.green, width, height, dx, dy),
                      crop_plane(im.blue, width, height, dx, dy));
}

ColorImage crop_color_scaled(const ColorImage& im, size_t width, size_t height, size_t dx, size_t dy, size_t zoom) {
    return ColorImage(crop_plane_scaled(im.red, width, height, dx, dy, zoom),
                      crop_plane_scaled(im.green, width, height, dx, dy, zoom),
                      crop_plane_scaled(im.blue, width, height, dx, dy, zoom));
}

ColorImage color_spline_coefficients(const ColorImage& im) {
    return ColorImage(spline_coefficients(im.red), spline_coefficients(im.green), spline_coefficients(im.blue));
}

ColorImage enlarge_color(const ColorImage& im, size_t factor) {
    return ColorImage(enlarge(im.red, factor), enlarge(im.green, factor), enlarge(im.blue, factor));
}

}  // namespace quirn
