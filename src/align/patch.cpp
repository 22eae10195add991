#include "align/patch.hpp"

#include <algorithm>
#include <cmath>

#include "align/solve.hpp"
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

struct SamplePoint {
    float qx, qy;  // predicted place in the reference window
    float f;       // blurred frame value
};

bool inside(int64_t origin, size_t n, size_t size) {
    return origin >= 0 && static_cast<uint64_t>(origin) + n <= size;
}

// Cubic B-spline weights of the taps at -1, 0, +1, +2 for a fraction t (those of
// interpolate), computed here so that the inner loop inlines them.
inline std::array<float, 4> spline_weights(float t) {
    const float u = 1.0f - t;
    return {u * u * u / 6.0f, (3.0f * t * t * t - 6.0f * t * t + 4.0f) / 6.0f,
            (3.0f * u * u * u - 6.0f * u * u + 4.0f) / 6.0f, t * t * t / 6.0f};
}

// The 4 x 4 weighted sum whose top-left tap is at `top`, in rows of `stride` samples.
inline float window_sum(const float* top, size_t stride, const std::array<float, 4>& wy,
                        const std::array<float, 4>& wx) {
    float total = 0.0f;
    for (size_t a = 0; a < 4; ++a) {
        const float* r = top + a * stride;
        total += wy[a] * (wx[0] * r[0] + wx[1] * r[1] + wx[2] * r[2] + wx[3] * r[3]);
    }
    return total;
}

// 1.4826 times the median absolute deviation of the frame values from their median.
double robust_spread(const std::vector<SamplePoint>& points) {
    if (points.empty()) return 0;
    std::vector<double> v(points.size());
    for (size_t k = 0; k < points.size(); ++k) v[k] = points[k].f;
    auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    const double median = *mid;
    for (double& x : v) x = std::fabs(x - median);
    std::nth_element(v.begin(), mid, v.end());
    return 1.4826 * *mid;
}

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
        for (size_t j = 0; j < n; ++j) {
            const size_t p = ((x0 + j) & 1) + 2 * (y & 1);
            dst[j] = (static_cast<float>(src[j]) - meta.black[p]) * scale[p];
        }
    }
    return out;
}

double even_offset(double displacement) { return 2.0 * std::round(displacement / 2.0); }

std::optional<PatchMatch> match_patch(std::span<const uint16_t> reference, std::span<const uint16_t> frame,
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
    if (x + n > width || y + n > height) return std::nullopt;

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
    const Plane frame_blur = blur(raw_window(frame, meta, x, y, n), kBlurSigma, false);
    Gradients grad = gradients(ref_blur);
    const Plane coef = spline_coefficients(ref_blur);
    const Plane coef_x = spline_coefficients(std::move(grad.horizontal));
    const Plane coef_y = spline_coefficients(std::move(grad.vertical));
    const Plane* planes[3] = {&coef, &coef_x, &coef_y};
    QUIRN_ASSERT(coef.width == n && coef.height == n && coef_x.size() == n * n && coef_y.size() == n * n,
                 "patch windows of unequal sizes");

    std::vector<SamplePoint> points;
    if (n > 2 * kBorder) points.reserve(((n - 2 * kBorder) / 2) * ((n - 2 * kBorder) / 2));
    for (size_t i = kBorder; i + kBorder < n; i += 2) {
        const float* frow = frame_blur.row(i);
        for (size_t j = kBorder; j + kBorder < n; j += 2) {
            const auto dp = motion.displacement(static_cast<double>(x + j), static_cast<double>(y + i), wd, hd);
            points.push_back({static_cast<float>(static_cast<double>(j) + dp[0] - ox),
                              static_cast<float>(static_cast<double>(i) + dp[1] - oy), frow[j]});
        }
    }

    // The residual scale never goes below the rounding noise of one sample (a code step
    // over sqrt 12). Where more than half of a patch is exactly flat in both mosaics, as
    // in noise-free frames or shadows clipped at black, the median residual is 0; a scale
    // of nothing then gives every point that does not already fit a weight of almost 0,
    // so the patch cannot move from where it starts and claims an enormous information.
    const double black = 0.25 * (static_cast<double>(meta.black[0]) + meta.black[1] + meta.black[2] + meta.black[3]);
    const double rounding = 1.0 / ((static_cast<double>(meta.white) - black) * std::sqrt(12.0));
    const float upper = static_cast<float>(n) - 2.0f;
    double tx = 0, ty = 0, g = 1;
    double sigma = rounding;
    std::array<std::array<double, 3>, 3> a{};
    std::vector<double> r(points.size());
    std::vector<std::array<double, 3>> jac(points.size());
    std::vector<double> mags(points.size());
    for (int it = 0; it < kMaxIterations; ++it) {
        const float ftx = static_cast<float>(tx), fty = static_cast<float>(ty);
        for (size_t k = 0; k < points.size(); ++k) {
            const float qx = points[k].qx + ftx, qy = points[k].qy + fty;
            float v[3];
            if (qy >= 1.0f && qy < upper && qx >= 1.0f && qx < upper) {
                // All 16 taps lie inside the n x n windows: read them directly.
                const float fy = std::floor(qy), fx = std::floor(qx);
                const auto wy = spline_weights(qy - fy), wx = spline_weights(qx - fx);
                const size_t top = (static_cast<size_t>(fy) - 1) * n + (static_cast<size_t>(fx) - 1);
                v[0] = window_sum(coef.data.data() + top, n, wy, wx);
                v[1] = window_sum(coef_x.data.data() + top, n, wy, wx);
                v[2] = window_sum(coef_y.data.data() + top, n, wy, wx);
            } else {
                for (int p = 0; p < 3; ++p) v[p] = interpolate(*planes[p], qy, qx);
            }
            jac[k] = {g * v[1], g * v[2], static_cast<double>(v[0])};
            r[k] = static_cast<double>(points[k].f) - g * v[0];
            mags[k] = std::fabs(r[k]);
        }
        double median = 0;
        if (!mags.empty()) {
            auto mid = mags.begin() + static_cast<std::ptrdiff_t>(mags.size() / 2);
            std::nth_element(mags.begin(), mid, mags.end());
            median = *mid;
        }
        sigma = 1.4826 * median + rounding;
        const double spread = 3.0 * sigma;
        a = {};
        std::array<double, 3> b{};
        for (size_t k = 0; k < points.size(); ++k) {
            const double z = r[k] / spread;
            const double w = 1.0 / (1.0 + z * z);
            const auto& jk = jac[k];
            for (int p = 0; p < 3; ++p) {
                for (int q = 0; q < 3; ++q) a[p][q] += w * jk[p] * jk[q];
                b[p] += w * r[k] * jk[p];
            }
        }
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
    PatchMatch m;
    m.m00 = ap[0][0] - ap[0][2] * ap[2][0] / ap[2][2];
    m.m01 = ap[0][1] - ap[0][2] * ap[2][1] / ap[2][2];
    m.m10 = ap[1][0] - ap[1][2] * ap[2][0] / ap[2][2];
    m.m11 = ap[1][1] - ap[1][2] * ap[2][1] / ap[2][2];
    m.tx = tx;
    m.ty = ty;
    m.cx = cx;
    m.cy = cy;
    m.explained = sigma < kExplained * robust_spread(points);
    return m;
}

std::vector<PatchMatch> match_patches(std::span<const PatchCorner> patches, std::span<const uint16_t> reference,
                                      std::span<const uint16_t> frame, const DngMeta& meta, const Motion& motion,
                                      size_t n) {
    auto found = parallel_map(patches.size(), [&](size_t i) {
        return match_patch(reference, frame, meta, motion, patches[i].y, patches[i].x, n);
    });
    std::vector<PatchMatch> out;
    out.reserve(found.size());
    for (auto& f : found)
        if (f) out.push_back(*f);
    return out;
}

}  // namespace quirn
