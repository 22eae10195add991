#include "align/patch.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "align/patch_kernel.hpp"
#include "align/solve.hpp"
#include "base/os.hpp"
#include "base/pool.hpp"

namespace quirn {
namespace {

constexpr float kBlurSigma = 1.5f;
constexpr size_t kBorder = 12;        // no sample points this close to the window's edge
constexpr int kMaxIterations = 8;
constexpr double kMaxStep = 2.0;      // photosites per iteration and axis
constexpr double kStopStep = 0.001;   // photosites
constexpr double kClippedShare = 0.002;
constexpr double kExplained = 0.5;  // residual scale over the frame patch's spread

bool inside(int64_t origin, size_t n, size_t size) {
    return origin >= 0 && static_cast<uint64_t>(origin) + n <= size;
}

// The 256-bit variants of the inner loops, and whether the processor runs them.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define QUIRN_AVX2 __attribute__((target("avx2")))
#else
#define QUIRN_AVX2
#endif

typedef float Float4 __attribute__((vector_size(16)));
typedef float Float8 __attribute__((vector_size(32)));

constexpr size_t kBlock = 8;  // points whose places and weights are found together

typedef int32_t Int8 __attribute__((vector_size(32)));

// The places and weights of a block of points, weight b of point l at [b][l].
struct BlockWeights {
    float wy[4][kBlock], wx[4][kBlock];
    int32_t row[kBlock], col[kBlock];
    int32_t in[kBlock];  // -1 where the point's window lies inside, else 0
};

// cubic_weights of eight fractions at once, lane by lane the very operations (and their
// order) of the scalar version, so every weight is the same to the bit.
[[gnu::always_inline]] inline void cubic_weights8(const Float8& t, float (&w)[4][kBlock]) {
    const Float8 one = Float8{} + 1.0f, three = Float8{} + 3.0f, four = Float8{} + 4.0f, six = Float8{} + 6.0f;
    const Float8 s = one - t;
    const Float8 w0 = s * s * s / six;
    const Float8 w1 = (three * t * t * t - six * t * t + four) / six;
    const Float8 w2 = (three * s * s * s - six * s * s + four) / six;
    const Float8 w3 = t * t * t / six;
    std::memcpy(w[0], &w0, sizeof w0);
    std::memcpy(w[1], &w1, sizeof w1);
    std::memcpy(w[2], &w2, sizeof w2);
    std::memcpy(w[3], &w3, sizeof w3);
}

// The block of points from k0 on, m of them (the lanes past them repeat point k0): a
// point outside the interior is given the harmless place (1, 1) and marked.
[[gnu::always_inline]] inline void block_weights(const float* qx0, const float* qy0, float tx, float ty, size_t k0,
                                                 size_t m, float upper, BlockWeights& b) {
    Float8 qx, qy;
    if (m == kBlock) {
        std::memcpy(&qx, qx0 + k0, sizeof qx);
        std::memcpy(&qy, qy0 + k0, sizeof qy);
    } else {
        for (size_t l = 0; l < kBlock; ++l) {
            const size_t k = k0 + (l < m ? l : 0);
            qx[l] = qx0[k];
            qy[l] = qy0[k];
        }
    }
    qx += tx;
    qy += ty;
    const Float8 low = Float8{} + 1.0f, high = Float8{} + upper;
    // A NaN place fails every comparison, as in the scalar test.
    const Int8 in = (qy >= low) & (qy < high) & (qx >= low) & (qx < high);
    const Float8 cy = in ? qy : low, cx = in ? qx : low;
    // Non-negative and finite: truncation is the floor.
    const Int8 row = __builtin_convertvector(cy, Int8), col = __builtin_convertvector(cx, Int8);
    cubic_weights8(cy - __builtin_convertvector(row, Float8), b.wy);
    cubic_weights8(cx - __builtin_convertvector(col, Float8), b.wx);
    std::memcpy(b.row, &row, sizeof row);
    std::memcpy(b.col, &col, sizeof col);
    std::memcpy(b.in, &in, sizeof in);
}

// One point's three sums, the value's and the two gradients' side by side in the lanes
// of each interleaved sample. Each lane adds exactly as interpolate does for its plane:
// per tap row ((w0 c0 + w1 c1) + w2 c2) + w3 c3, and the rows the same way with wy.
[[gnu::always_inline]] inline Float4 window_sums(const float* top, size_t stride, const BlockWeights& w, size_t l) {
    Float4 row[4];
    for (size_t a = 0; a < 4; ++a) {
        const float* r = top + a * stride;
        Float4 t0, t1, t2, t3;
        std::memcpy(&t0, r, sizeof t0);
        std::memcpy(&t1, r + 4, sizeof t1);
        std::memcpy(&t2, r + 8, sizeof t2);
        std::memcpy(&t3, r + 12, sizeof t3);
        row[a] = ((t0 * w.wx[0][l] + t1 * w.wx[1][l]) + t2 * w.wx[2][l]) + t3 * w.wx[3][l];
    }
    return ((row[0] * w.wy[0][l] + row[1] * w.wy[1][l]) + row[2] * w.wy[2][l]) + row[3] * w.wy[3][l];
}

// Vectors of eight lanes go by reference: outside the 256-bit variant they have no
// register of their own to be returned in.
[[gnu::always_inline]] inline void both(Float8& out, float a, float b) {
    const Float4 low = {a, a, a, a}, high = {b, b, b, b};
    out = __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7);
}

// Points l and l + 1 at once, the first in the low four lanes and the second in the high
// four; lane by lane the very operations of the four-lane version.
[[gnu::always_inline]] inline void window_sums(const float* top0, const float* top1, size_t stride,
                                               const BlockWeights& w, size_t l, Float8& out) {
    Float8 x[4], y[4];
    for (size_t b = 0; b < 4; ++b) {
        both(x[b], w.wx[b][l], w.wx[b][l + 1]);
        both(y[b], w.wy[b][l], w.wy[b][l + 1]);
    }
    Float8 row[4];
    for (size_t a = 0; a < 4; ++a) {
        const float* r0 = top0 + a * stride;
        const float* r1 = top1 + a * stride;
        Float8 t[4];
        for (size_t b = 0; b < 4; ++b) {
            // Two loads joined in a register: halves written to memory and read back
            // whole would wait for each other.
            Float4 low, high;
            std::memcpy(&low, r0 + 4 * b, sizeof low);
            std::memcpy(&high, r1 + 4 * b, sizeof high);
            t[b] = __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7);
        }
        row[a] = ((t[0] * x[0] + t[1] * x[1]) + t[2] * x[2]) + t[3] * x[3];
    }
    out = ((row[0] * y[0] + row[1] * y[1]) + row[2] * y[2]) + row[3] * y[3];
}

template <size_t Lanes>
[[gnu::always_inline]] inline void spline_points_with(const float* coef, size_t n, const float* qx0,
                                                      const float* qy0, float tx, float ty, size_t count,
                                                      float* value, float* horizontal, float* vertical) {
    const float upper = static_cast<float>(n) - 2.0f;
    const size_t stride = 4 * n;
    for (size_t k0 = 0; k0 < count; k0 += kBlock) {
        const size_t m = std::min(kBlock, count - k0);
        // The places and weights of the block, eight lanes at once.
        BlockWeights w;
        block_weights(qx0, qy0, tx, ty, k0, m, upper, w);
        const float* top[kBlock];
        for (size_t l = 0; l < kBlock; ++l)
            top[l] = coef + static_cast<size_t>(w.row[l] - 1) * stride + 4 * static_cast<size_t>(w.col[l] - 1);
        float sums[kBlock][4];
        if constexpr (Lanes == 8) {
            for (size_t l = 0; l < kBlock; l += 2) {
                Float8 v;
                window_sums(top[l], top[l + 1], stride, w, l, v);
                std::memcpy(sums[l], &v, sizeof v);
            }
        } else {
            for (size_t l = 0; l < kBlock; ++l) {
                const Float4 v = window_sums(top[l], stride, w, l);
                std::memcpy(sums[l], &v, sizeof v);
            }
        }
        for (size_t l = 0; l < m; ++l) {
            const size_t k = k0 + l;
            const float nan = std::numeric_limits<float>::quiet_NaN();
            value[k] = w.in[l] ? sums[l][0] : nan;
            horizontal[k] = w.in[l] ? sums[l][1] : nan;
            vertical[k] = w.in[l] ? sums[l][2] : nan;
        }
    }
}

void spline_points_portable_impl(const float* coef, size_t n, const float* qx, const float* qy, float tx, float ty,
                                 size_t count, float* value, float* horizontal, float* vertical) {
    spline_points_with<4>(coef, n, qx, qy, tx, ty, count, value, horizontal, vertical);
}

using SplinePoints = void (*)(const float*, size_t, const float*, const float*, float, float, size_t, float*, float*,
                              float*);

// Two points to a 256-bit register where the processor has them; no fused multiply-add,
// so every lane rounds as in the portable version, to the bit.
QUIRN_AVX2 void spline_points_avx2(const float* coef, size_t n, const float* qx, const float* qy, float tx, float ty,
                                   size_t count, float* value, float* horizontal, float* vertical) {
    spline_points_with<8>(coef, n, qx, qy, tx, ty, count, value, horizontal, vertical);
}
SplinePoints pick_spline_points() { return has_avx2() ? spline_points_avx2 : spline_points_portable_impl; }

typedef double Double4 __attribute__((vector_size(32)));

[[gnu::always_inline]] inline void load_wide(Double4& out, const float* p) {
    Float4 v;
    std::memcpy(&v, p, sizeof v);
    out = __builtin_convertvector(v, Double4);
}

// Four points' terms of the normal equations, one to a lane.
[[gnu::always_inline]] inline void add_points(Double4* acc, const Double4& rr, const Double4& h, const Double4& v,
                                              const Double4& c, double g, double spread) {
    const Double4 z = rr / (Double4{} + spread);
    const Double4 one = Double4{} + 1.0;
    const Double4 w = one / (one + z * z);
    const Double4 j0 = (Double4{} + g) * h, j1 = (Double4{} + g) * v, j2 = c;
    const Double4 w0 = w * j0, w1 = w * j1, w2 = w * j2, wr = w * rr;
    acc[0] += w0 * j0;
    acc[1] += w0 * j1;
    acc[2] += w0 * j2;
    acc[3] += w1 * j1;
    acc[4] += w1 * j2;
    acc[5] += w2 * j2;
    acc[6] += wr * j0;
    acc[7] += wr * j1;
    acc[8] += wr * j2;
}

[[gnu::always_inline]] inline std::array<double, 9> normal_equations_with(const double* r, const float* value,
                                                                          const float* horizontal,
                                                                          const float* vertical, size_t count,
                                                                          double g, double spread) {
    Double4 acc[9] = {};
    size_t k = 0;
    for (; k + 4 <= count; k += 4) {
        Double4 rr, h, v, c;
        std::memcpy(&rr, r + k, sizeof rr);
        load_wide(c, value + k);
        load_wide(h, horizontal + k);
        load_wide(v, vertical + k);
        add_points(acc, rr, h, v, c, g, spread);
    }
    if (k < count) {
        // The last points, the lanes past them zero: they add exactly nothing.
        double rr[4] = {}, c[4] = {}, h[4] = {}, v[4] = {};
        for (size_t l = 0; k + l < count; ++l) {
            rr[l] = r[k + l];
            c[l] = value[k + l];
            h[l] = horizontal[k + l];
            v[l] = vertical[k + l];
        }
        Double4 vr, vc, vh, vv;
        std::memcpy(&vr, rr, sizeof vr);
        std::memcpy(&vc, c, sizeof vc);
        std::memcpy(&vh, h, sizeof vh);
        std::memcpy(&vv, v, sizeof vv);
        add_points(acc, vr, vh, vv, vc, g, spread);
    }
    std::array<double, 9> out;
    for (size_t e = 0; e < 9; ++e) out[e] = (acc[e][0] + acc[e][1]) + (acc[e][2] + acc[e][3]);
    return out;
}

std::array<double, 9> normal_equations_portable_impl(const double* r, const float* value, const float* horizontal,
                                                     const float* vertical, size_t count, double g, double spread) {
    return normal_equations_with(r, value, horizontal, vertical, count, g, spread);
}

using NormalEquations = std::array<double, 9> (*)(const double*, const float*, const float*, const float*, size_t,
                                                  double, double);

QUIRN_AVX2 std::array<double, 9> normal_equations_avx2(const double* r, const float* value, const float* horizontal,
                                                      const float* vertical, size_t count, double g, double spread) {
    return normal_equations_with(r, value, horizontal, vertical, count, g, spread);
}
NormalEquations pick_normal_equations() {
    return has_avx2() ? normal_equations_avx2 : normal_equations_portable_impl;
}

// 1.4826 times the median absolute deviation of the values from their median.
double robust_spread(std::span<const float> values) {
    if (values.empty()) return 0;
    std::vector<double> v(values.begin(), values.end());
    auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    const double median = *mid;
    for (double& x : v) x = std::fabs(x - median);
    std::nth_element(v.begin(), mid, v.end());
    return 1.4826 * *mid;
}

// The sample points of an n x n patch: every other photosite, 12 from each edge.
size_t points_per_axis(size_t n) { return n > 2 * kBorder ? (n - 2 * kBorder + 1) / 2 : 0; }

// Three n x n planes interleaved four floats to a sample, the fourth 0.
void interleave(const Plane& a, const Plane& b, const Plane& c, std::vector<float>& out) {
    const size_t count = a.size();
    out.resize(4 * count);
    size_t i = 0;
    // Four samples at a time, transposed in registers: one whole store per sample.
    for (; i + 4 <= count; i += 4) {
        Float4 va, vb, vc;
        std::memcpy(&va, a.data.data() + i, sizeof va);
        std::memcpy(&vb, b.data.data() + i, sizeof vb);
        std::memcpy(&vc, c.data.data() + i, sizeof vc);
        const Float4 zero{};
        const Float4 ab_low = __builtin_shufflevector(va, vb, 0, 4, 1, 5);
        const Float4 ab_high = __builtin_shufflevector(va, vb, 2, 6, 3, 7);
        const Float4 c0_low = __builtin_shufflevector(vc, zero, 0, 4, 1, 5);
        const Float4 c0_high = __builtin_shufflevector(vc, zero, 2, 6, 3, 7);
        const Float4 s0 = __builtin_shufflevector(ab_low, c0_low, 0, 1, 4, 5);
        const Float4 s1 = __builtin_shufflevector(ab_low, c0_low, 2, 3, 6, 7);
        const Float4 s2 = __builtin_shufflevector(ab_high, c0_high, 0, 1, 4, 5);
        const Float4 s3 = __builtin_shufflevector(ab_high, c0_high, 2, 3, 6, 7);
        float* o = out.data() + 4 * i;
        std::memcpy(o, &s0, sizeof s0);
        std::memcpy(o + 4, &s1, sizeof s1);
        std::memcpy(o + 8, &s2, sizeof s2);
        std::memcpy(o + 12, &s3, sizeof s3);
    }
    for (; i < count; ++i) {
        out[4 * i] = a.data[i];
        out[4 * i + 1] = b.data[i];
        out[4 * i + 2] = c.data[i];
        out[4 * i + 3] = 0.0f;
    }
}

// The buffers of one patch's matching, some megabytes: kept from patch to patch, since
// taking them from the system anew for every patch costs more than the matching's sums.
struct PatchWork {
    std::vector<float> interleaved, qx0, qy0, rv, rh, rvert;
    std::vector<double> r, mags;
    std::vector<uint64_t> scratch;
};

std::mutex spare_mutex;
std::vector<std::unique_ptr<PatchWork>> spare_work;

// A PatchWork for the time of one match, handed back when done.
class BorrowedWork {
public:
    BorrowedWork() {
        {
            std::lock_guard<std::mutex> lock(spare_mutex);
            if (!spare_work.empty()) {
                work_ = std::move(spare_work.back());
                spare_work.pop_back();
            }
        }
        if (!work_) work_ = std::make_unique<PatchWork>();
    }
    ~BorrowedWork() {
        std::lock_guard<std::mutex> lock(spare_mutex);
        spare_work.push_back(std::move(work_));
    }
    BorrowedWork(const BorrowedWork&) = delete;
    BorrowedWork& operator=(const BorrowedWork&) = delete;
    PatchWork& operator*() { return *work_; }

private:
    std::unique_ptr<PatchWork> work_;
};

}  // namespace

Plane raw_window(std::span<const uint16_t> samples, const DngMeta& meta, size_t x0, size_t y0, size_t n) {
    const size_t w = meta.width;
    QUIRN_ASSERT(samples.size() == w * meta.height, "mosaic size differs from its metadata");
    QUIRN_ASSERT(x0 + n <= w && y0 + n <= meta.height, "window outside the mosaic");
    std::array<float, 4> scale{};
    for (size_t p = 0; p < 4; ++p) scale[p] = 1.0f / (meta.white - meta.black[p]);
    Plane out(n, n);
    for (size_t i = 0; i < n; ++i) {
        const size_t y = y0 + i;
        const uint16_t* src = samples.data() + y * w + x0;
        float* dst = out.row(i);
        // The row's two positions in turn, their levels held for the whole row.
        const size_t p0 = (x0 & 1) + 2 * (y & 1), p1 = p0 ^ 1;
        const float black0 = meta.black[p0], black1 = meta.black[p1], scale0 = scale[p0], scale1 = scale[p1];
        size_t j = 0;
        for (; j + 2 <= n; j += 2) {
            dst[j] = (static_cast<float>(src[j]) - black0) * scale0;
            dst[j + 1] = (static_cast<float>(src[j + 1]) - black1) * scale1;
        }
        if (j < n) dst[j] = (static_cast<float>(src[j]) - black0) * scale0;
    }
    return out;
}

double even_offset(double displacement) { return 2.0 * std::round(displacement / 2.0); }

FramePatch frame_patch(std::span<const uint16_t> frame, const DngMeta& meta, size_t y, size_t x, size_t n) {
    FramePatch out;
    if (x + n > meta.width || y + n > meta.height) return out;
    const Plane blurred = blur(raw_window(frame, meta, x, y, n), kBlurSigma, false);
    const size_t m = points_per_axis(n);
    out.inside = true;
    out.values.reserve(m * m);
    for (size_t i = kBorder; i + kBorder < n; i += 2) {
        const float* row = blurred.row(i);
        for (size_t j = kBorder; j + kBorder < n; j += 2) out.values.push_back(row[j]);
    }
    out.spread = robust_spread(out.values);
    return out;
}

std::vector<FramePatch> frame_patches(std::span<const PatchCorner> patches, std::span<const uint16_t> frame,
                                      const DngMeta& meta, size_t n) {
    return parallel_map(patches.size(),
                        [&](size_t i) { return frame_patch(frame, meta, patches[i].y, patches[i].x, n); });
}

std::optional<PatchMatch> match_patch(std::span<const uint16_t> reference, const FramePatch& frame,
                                      const DngMeta& meta, const Motion& motion, size_t y, size_t x, size_t n) {
    const size_t width = meta.width, height = meta.height;
    const double wd = static_cast<double>(width), hd = static_cast<double>(height);
    const double cx = static_cast<double>(x + n / 2), cy = static_cast<double>(y + n / 2);
    const auto d = motion.displacement(cx, cy, wd, hd);
    const double ox = even_offset(d[0]), oy = even_offset(d[1]);
    // A non-finite or huge motion cannot place the window inside the mosaic.
    if (!(std::fabs(ox) < 1e15) || !(std::fabs(oy) < 1e15)) return std::nullopt;
    const int64_t rx = static_cast<int64_t>(x) + static_cast<int64_t>(ox);
    const int64_t ry = static_cast<int64_t>(y) + static_cast<int64_t>(oy);
    if (!inside(rx, n, width) || !inside(ry, n, height)) return std::nullopt;
    if (!frame.inside) return std::nullopt;
    const size_t m = points_per_axis(n);
    QUIRN_ASSERT(frame.values.size() == m * m, "frame patch of another size");

    // Patches whose reference is clipped would pull the fit towards the clipped shape.
    size_t clipped = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint16_t* src = reference.data() + (static_cast<size_t>(ry) + i) * width + static_cast<size_t>(rx);
        for (size_t j = 0; j < n; ++j) clipped += static_cast<float>(src[j]) >= meta.used_up_to;
    }
    if (static_cast<double>(clipped) > kClippedShare * static_cast<double>(n) * static_cast<double>(n))
        return std::nullopt;

    const Plane ref_blur =
        blur(raw_window(reference, meta, static_cast<size_t>(rx), static_cast<size_t>(ry), n), kBlurSigma, false);
    Gradients grad = gradients(ref_blur);
    const Plane coef = spline_coefficients(ref_blur);
    const Plane coef_x = spline_coefficients(std::move(grad.horizontal));
    const Plane coef_y = spline_coefficients(std::move(grad.vertical));
    const Plane* planes[3] = {&coef, &coef_x, &coef_y};
    QUIRN_ASSERT(coef.width == n && coef.height == n && coef_x.size() == n * n && coef_y.size() == n * n,
                 "patch windows of unequal sizes");
    BorrowedWork borrowed;
    PatchWork& work = *borrowed;
    interleave(coef, coef_x, coef_y, work.interleaved);
    const std::vector<float>& interleaved = work.interleaved;

    // Predicted places in the reference window, from the motion at each point's photosite.
    const size_t count = m * m;
    std::vector<float>& qx0 = work.qx0;
    std::vector<float>& qy0 = work.qy0;
    qx0.resize(count);
    qy0.resize(count);
    {
        size_t k = 0;
        for (size_t i = kBorder; i + kBorder < n; i += 2)
            for (size_t j = kBorder; j + kBorder < n; j += 2, ++k) {
                const auto dp = motion.displacement(static_cast<double>(x + j), static_cast<double>(y + i), wd, hd);
                qx0[k] = static_cast<float>(static_cast<double>(j) + dp[0] - ox);
                qy0[k] = static_cast<float>(static_cast<double>(i) + dp[1] - oy);
            }
    }
    const float* f = frame.values.data();

    // The residual scale never goes below the rounding noise of one sample (a code step
    // over sqrt 12). Where more than half of a patch is exactly flat in both mosaics, as
    // in noise-free frames or shadows clipped at black, the median residual is 0; a scale
    // of nothing then gives every point that does not already fit a weight of almost 0,
    // so the patch cannot move from where it starts and claims an enormous information.
    const double black = 0.25 * (static_cast<double>(meta.black[0]) + meta.black[1] + meta.black[2] + meta.black[3]);
    const double rounding = 1.0 / ((static_cast<double>(meta.white) - black) * std::sqrt(12.0));
    static const SplinePoints sample = pick_spline_points();
    static const NormalEquations equations = pick_normal_equations();
    double tx = 0, ty = 0, g = 1;
    double sigma = rounding;
    std::array<std::array<double, 3>, 3> a{};
    std::vector<float>&rv = work.rv, &rh = work.rh, &rvert = work.rvert;
    std::vector<double>&r = work.r, &mags = work.mags;
    for (auto* v : {&rv, &rh, &rvert}) v->resize(count);
    for (auto* v : {&r, &mags}) v->resize(count);
    work.scratch.resize(count);
    std::span<uint64_t> scratch(work.scratch.data(), count);
    for (int it = 0; it < kMaxIterations; ++it) {
        const float ftx = static_cast<float>(tx), fty = static_cast<float>(ty);
        sample(interleaved.data(), n, qx0.data(), qy0.data(), ftx, fty, count, rv.data(), rh.data(), rvert.data());
        const float upper = static_cast<float>(n) - 2.0f;
        for (size_t k = 0; k < count; ++k) {
            if (!std::isnan(rv[k])) continue;
            // Near the window's edge (or a point that is not a number): the edge rules.
            const float qx = qx0[k] + ftx, qy = qy0[k] + fty;
            if (!(qy >= 1.0f && qy < upper && qx >= 1.0f && qx < upper)) {
                rv[k] = interpolate(*planes[0], qy, qx);
                rh[k] = interpolate(*planes[1], qy, qx);
                rvert[k] = interpolate(*planes[2], qy, qx);
            }
        }
        for (size_t k = 0; k < count; ++k) {
            r[k] = static_cast<double>(f[k]) - g * static_cast<double>(rv[k]);
            mags[k] = std::fabs(r[k]);
        }
        const double median = count == 0 ? 0.0 : detail::select_nonnegative(mags, count / 2, scratch);
        sigma = 1.4826 * median + rounding;
        const double spread = 3.0 * sigma;
        const auto sums = equations(r.data(), rv.data(), rh.data(), rvert.data(), count, g, spread);
        a = {{{sums[0], sums[1], sums[2]}, {sums[1], sums[3], sums[4]}, {sums[2], sums[4], sums[5]}}};
        std::array<double, 3> b{sums[6], sums[7], sums[8]};
        const auto delta = solve_linear<3>(a, b);
        tx += std::clamp(delta[0], -kMaxStep, kMaxStep);
        ty += std::clamp(delta[1], -kMaxStep, kMaxStep);
        g += delta[2];
        if (std::fabs(delta[0]) < kStopStep && std::fabs(delta[1]) < kStopStep) break;
    }
    if (!std::isfinite(tx) || !std::isfinite(ty) || !std::isfinite(g)) return std::nullopt;

    // The shift's information with the gain eliminated (Schur complement).
    const double s2 = sigma * sigma;
    std::array<std::array<double, 3>, 3> ap{};
    for (int p = 0; p < 3; ++p)
        for (int q = 0; q < 3; ++q) ap[p][q] = a[p][q] / s2 + (p == q ? 1e-6 : 0.0);
    PatchMatch pm;
    pm.m00 = ap[0][0] - ap[0][2] * ap[2][0] / ap[2][2];
    pm.m01 = ap[0][1] - ap[0][2] * ap[2][1] / ap[2][2];
    pm.m10 = ap[1][0] - ap[1][2] * ap[2][0] / ap[2][2];
    pm.m11 = ap[1][1] - ap[1][2] * ap[2][1] / ap[2][2];
    pm.tx = tx;
    pm.ty = ty;
    pm.cx = cx;
    pm.cy = cy;
    pm.explained = sigma < kExplained * frame.spread;
    return pm;
}

std::optional<PatchMatch> match_patch(std::span<const uint16_t> reference, std::span<const uint16_t> frame,
                                      const DngMeta& meta, const Motion& motion, size_t y, size_t x, size_t n) {
    QUIRN_ASSERT(frame.size() == meta.width * meta.height, "mosaic size differs from its metadata");
    return match_patch(reference, frame_patch(frame, meta, y, x, n), meta, motion, y, x, n);
}

std::vector<PatchMatch> match_patches(std::span<const PatchCorner> patches, std::span<const uint16_t> reference,
                                      std::span<const FramePatch> frame, const DngMeta& meta, const Motion& motion,
                                      size_t n) {
    QUIRN_ASSERT(frame.size() == patches.size(), "one frame patch per patch");
    auto found = parallel_map(patches.size(), [&](size_t i) {
        return match_patch(reference, frame[i], meta, motion, patches[i].y, patches[i].x, n);
    });
    std::vector<PatchMatch> out;
    out.reserve(found.size());
    for (auto& f : found)
        if (f) out.push_back(*f);
    return out;
}

std::vector<PatchMatch> match_patches(std::span<const PatchCorner> patches, std::span<const uint16_t> reference,
                                      std::span<const uint16_t> frame, const DngMeta& meta, const Motion& motion,
                                      size_t n) {
    const std::vector<FramePatch> prepared = frame_patches(patches, frame, meta, n);
    return match_patches(patches, reference, prepared, meta, motion, n);
}

void release_patch_work() {
    std::vector<std::unique_ptr<PatchWork>> gone;
    std::lock_guard<std::mutex> lock(spare_mutex);
    gone.swap(spare_work);
}

namespace detail {

void spline_points(const float* coefficients, size_t n, const float* qx, const float* qy, float tx, float ty,
                   size_t count, float* value, float* horizontal, float* vertical) {
    static const SplinePoints chosen = pick_spline_points();
    chosen(coefficients, n, qx, qy, tx, ty, count, value, horizontal, vertical);
}

void spline_points_portable(const float* coefficients, size_t n, const float* qx, const float* qy, float tx,
                            float ty, size_t count, float* value, float* horizontal, float* vertical) {
    spline_points_portable_impl(coefficients, n, qx, qy, tx, ty, count, value, horizontal, vertical);
}

std::array<double, 9> normal_equations(const double* r, const float* value, const float* horizontal,
                                       const float* vertical, size_t count, double g, double spread) {
    static const NormalEquations chosen = pick_normal_equations();
    return chosen(r, value, horizontal, vertical, count, g, spread);
}

std::array<double, 9> normal_equations_portable(const double* r, const float* value, const float* horizontal,
                                                const float* vertical, size_t count, double g, double spread) {
    return normal_equations_portable_impl(r, value, horizontal, vertical, count, g, spread);
}

double select_nonnegative(std::span<const double> values, size_t k, std::span<uint64_t> scratch) {
    const size_t count = values.size();
    QUIRN_ASSERT(k < count && scratch.size() >= count, "selection outside the values");
    // Non-negative doubles (and NaN above them) order like their bit patterns: pick the
    // bucket of the k-th by 11 bits at a time from the top, then sort what is left.
    constexpr unsigned kDigit = 11;
    constexpr size_t kBuckets = size_t{1} << kDigit;
    // Most keys share a few buckets of the top digits: four counts per bucket, taken in
    // turn, keep one increment from waiting on the one before.
    constexpr size_t kSplit = 4;
    // Off the stack: 32 KiB there reach down over what a worker's stack held while it
    // waited in a nested loop of the pool, where the thread sanitizer, which does not see
    // the worker library's hand-overs, reports other threads' old writes as races.
    static thread_local uint32_t hist[kSplit][kBuckets];
    uint64_t* keys = scratch.data();
    size_t left = count;
    bool copied = false;
    // One digit's round over the keys that key_at reads: the k-th's bucket, and only the
    // keys of that bucket kept at the front of keys.
    auto round = [&](int shift, auto key_at) {
        const uint64_t mask = kBuckets - 1;
        std::memset(hist, 0, sizeof hist);
        size_t i = 0;
        for (; i + kSplit <= left; i += kSplit)
            for (size_t j = 0; j < kSplit; ++j) ++hist[j][(key_at(i + j) >> shift) & mask];
        for (; i < left; ++i) ++hist[0][(key_at(i) >> shift) & mask];
        auto in_bucket = [&](uint64_t b) {
            size_t n = 0;
            for (size_t j = 0; j < kSplit; ++j) n += hist[j][b];
            return n;
        };
        uint64_t bucket = 0;
        size_t below = 0;
        while (below + in_bucket(bucket) <= k) below += in_bucket(bucket++);
        k -= below;
        // Every key is written and only those of the bucket are kept: no branch to guess
        // wrong. A write never passes the key read, so keys may be the source too.
        size_t kept = 0;
        for (size_t n = 0; n < left; ++n) {
            const uint64_t key = key_at(n);
            keys[kept] = key;
            kept += ((key >> shift) & mask) == bucket;
        }
        left = kept;
    };
    for (int shift = 64 - static_cast<int>(kDigit); shift > 0 && left > 32; shift -= static_cast<int>(kDigit)) {
        if (copied)
            round(shift, [&](size_t i) { return keys[i]; });
        else
            round(shift, [&](size_t i) { return std::bit_cast<uint64_t>(values[i]); });
        copied = true;
    }
    if (!copied)
        for (size_t i = 0; i < left; ++i) keys[i] = std::bit_cast<uint64_t>(values[i]);
    std::nth_element(keys, keys + k, keys + left);
    return std::bit_cast<double>(keys[k]);
}

}  // namespace detail

}  // namespace quirn
