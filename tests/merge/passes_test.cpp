// The arithmetic of the reconstruction passes: footprint weights, usable places,
// robust rejection and the pixel update, each against the formula written out here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <tuple>
#include <vector>

#include "merge/passes.hpp"

namespace quirn {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A tile of tw x th output pixels over a window at (x0, y0) of a W x H reference
// with an RGGB pattern.
TileGeometry tile(size_t tw, size_t th, float zoom, size_t x0 = 0, size_t y0 = 0) {
    TileGeometry g;
    g.width = tw;
    g.height = th;
    g.x0 = x0;
    g.y0 = y0;
    g.zoom = zoom;
    g.cfa = {0, 1, 1, 2};
    g.frame_width = 200;
    g.frame_height = 160;
    return g;
}

Motion shift(double dx, double dy) {
    Motion m;
    m.m[0] = dx;
    m.m[3] = dy;
    return m;
}

// A frame over source whose samples are all NaN but the listed (x, y, value).
struct Dot {
    size_t x, y;
    float v;
    float sign = 1;
};
PreparedFrame frame_with(PhotositeRect src, const std::vector<Dot>& dots) {
    PreparedFrame f;
    f.source = src;
    f.samples.assign(src.area(), kNaN);
    f.signs.assign(src.area(), int8_t{1});
    for (const Dot& d : dots) {
        const size_t i = (d.y - src.y0) * src.width() + (d.x - src.x0);
        f.samples[i] = d.v;
        f.signs[i] = static_cast<int8_t>(d.sign);
    }
    return f;
}

// The weight of output pixel `at` for a sample at p, straight from the rule:
// near = floor(p + 0.5), s = floor((p - near + 0.5) * 2048 + 0.5), off = s / 2048 - 0.5,
// weight = exp(fall * (at - near - off)^2).
double rule_weight(double p, long at, double fall) {
    const double near = std::floor(p + 0.5);
    const double s = std::floor((p - near + 0.5) * 2048.0 + 0.5);
    const double off = s / 2048.0 - 0.5;
    const double d = static_cast<double>(at) - near - off;
    return std::exp(fall * d * d);
}

TEST(MergeSettingsDerived, ReachFallAndFloorOfBothScales) {
    EXPECT_EQ(splat_reach(0.4f), 1u);
    EXPECT_EQ(splat_reach(0.8f), 2u);
    EXPECT_NEAR(splat_fall(0.4f), -3.125f, 1e-6);
    EXPECT_NEAR(splat_fall(0.8f), -0.78125f, 1e-6);
    EXPECT_NEAR(splat_floor(0.4f), 0.4578334f, 1e-7);
    EXPECT_NEAR(splat_floor(0.8f), 0.8225776f, 1e-7);
    // The soft merge's fall in 32-bit floats has the bit pattern 0xbf47ffff.
    const float fall = splat_fall(0.8f);
    uint32_t bits;
    std::memcpy(&bits, &fall, 4);
    EXPECT_EQ(bits, 0xbf47ffffu);
}

TEST(GaussianTapTable, RowsFollowTheFormula) {
    for (float sigma : {0.4f, 0.8f}) {
        const TapTable t = gaussian_tap_table(sigma);
        ASSERT_EQ(t.rows.size(), 2049u * 5u);
        for (size_t s : {size_t{0}, size_t{1}, size_t{700}, size_t{1024}, size_t{2047}, size_t{2048}}) {
            const double e = static_cast<double>(s) / 2048.0 - 0.5;
            for (size_t k = 0; k < 5; ++k) {
                const double d = static_cast<double>(k) - static_cast<double>(t.reach) - e;
                EXPECT_NEAR(t.row(s)[k], std::exp(static_cast<double>(t.fall) * d * d), 2e-7)
                    << "sigma " << sigma << " s " << s << " t " << k;
            }
        }
        // The middle row is symmetric and peaks at 1 on the centre tap.
        EXPECT_FLOAT_EQ(t.row(1024)[t.reach], 1.0f);
    }
}

TEST(AxisStep, HalfwayBelongsToTheHigherPixelWithStepZero) {
    const AxisStep a = axis_step(2.5f);
    EXPECT_EQ(a.near, 3);
    EXPECT_EQ(a.step, 0u);
    const AxisStep b = axis_step(3.0f);
    EXPECT_EQ(b.near, 3);
    EXPECT_EQ(b.step, 1024u);
    const AxisStep c = axis_step(3.4999f);
    EXPECT_EQ(c.near, 3);
    EXPECT_EQ(c.step, 2048u);
}

// The splat sums of a few samples against the rule evaluated pixel by pixel.
TEST(Splat, SumsEqualTheWeightRuleAtEveryPixel) {
    struct Case {
        float zoom;
        float sigma;
        double tx, ty;
    };
    for (const Case& k : {Case{1, 0.4f, 0.3125, -0.71}, Case{2, 0.8f, 0.123, 0.4}, Case{1, 0.8f, -0.5, 0.25}}) {
        const TileGeometry g = tile(40, 36, k.zoom, 10, 8);
        const Motion m = shift(k.tx, k.ty);
        // Photosites of all four 2x2 positions, two of them green.
        const std::vector<Dot> dots = {{20, 18, 0.5f}, {21, 18, 0.25f}, {20, 19, 0.125f}, {23, 21, 1.0f}};
        const PreparedFrame f = frame_with({16, 14, 30, 26}, dots);
        const TapTable taps = gaussian_tap_table(k.sigma);
        Accumulators acc(g.pixels(), false);
        splat(f, m, g, taps, acc);

        std::vector<double> sums(3 * g.pixels(), 0.0), weights(3 * g.pixels(), 0.0);
        const double fall = splat_fall(k.sigma);
        const long reach = static_cast<long>(splat_reach(k.sigma));
        for (const Dot& d : dots) {
            const double px = (static_cast<double>(d.x) - 10 + k.tx + 0.5) * k.zoom - 0.5;
            const double py = (static_cast<double>(d.y) - 8 + k.ty + 0.5) * k.zoom - 0.5;
            const size_t c = g.cfa[2 * (d.y & 1) + (d.x & 1)];
            const long nx = static_cast<long>(std::floor(px + 0.5));
            const long ny = static_cast<long>(std::floor(py + 0.5));
            for (long y = ny - reach; y <= ny + reach; ++y)
                for (long x = nx - reach; x <= nx + reach; ++x) {
                    const double w = rule_weight(py, y, fall) * rule_weight(px, x, fall);
                    const size_t i = c * g.pixels() + static_cast<size_t>(y) * g.width + static_cast<size_t>(x);
                    sums[i] += w * d.v;
                    weights[i] += w;
                }
        }
        for (size_t i = 0; i < sums.size(); ++i) {
            ASSERT_NEAR(acc.sum(i / g.pixels(), i % g.pixels()), sums[i], 1e-6) << "pixel " << i << " zoom " << k.zoom;
            ASSERT_NEAR(acc.weight(i / g.pixels(), i % g.pixels()), weights[i], 1e-6)
                << "pixel " << i << " zoom " << k.zoom;
        }
    }
}

TEST(Splat, FootprintIsThreeByThreeAtScaleOneAndFiveByFiveAtScaleTwo) {
    for (const auto& [zoom, sigma, side] : {std::tuple{1.0f, 0.4f, 3u}, std::tuple{2.0f, 0.8f, 5u}}) {
        const TileGeometry g = tile(30, 30, zoom);
        const PreparedFrame f = frame_with({0, 0, 20, 20}, {{7, 7, 1.0f}});
        Accumulators acc(g.pixels(), false);
        splat(f, Motion{}, g, gaussian_tap_table(sigma), acc);
        size_t touched = 0;
        for (size_t c = 0; c < 3; ++c)
            for (size_t i = 0; i < g.pixels(); ++i) touched += acc.weight(c, i) > 0 ? 1 : 0;
        EXPECT_EQ(touched, side * side) << "zoom " << zoom;
    }
}

// px and py must lie in [2, tw - 4] and [2, th - 4].
TEST(Splat, SamplesOutsideTheUsableBandTakeNoPart) {
    struct Case {
        double tx, ty;
        bool used;
    };
    // Photosite (5, 5) lands at 5 + t on a 20 x 16 tile at zoom 1.
    const Case cases[] = {
        {-3.0, 0, true},     // px = 2
        {-3.01, 0, false},   // px < 2
        {0, -3.01, false},   // py < 2
        {11.0, 0, true},     // px = tw - 4
        {11.01, 0, false},   // px > tw - 4
        {0, 7.0, true},      // py = th - 4
        {0, 7.01, false},    // py > th - 4
    };
    for (const Case& k : cases) {
        const TileGeometry g = tile(20, 16, 1);
        const PreparedFrame f = frame_with({0, 0, 10, 10}, {{5, 5, 0.5f}});
        Accumulators acc(g.pixels(), true);
        splat_noise(f, shift(k.tx, k.ty), g, gaussian_tap_table(0.4f), acc);
        float total = 0;
        for (size_t c = 0; c < 3; ++c)
            for (size_t i = 0; i < g.pixels(); ++i) total += acc.weight(c, i);
        EXPECT_EQ(total > 0, k.used) << k.tx << ", " << k.ty;
    }
}

TEST(Splat, NoiseSumsCarryTheSignsWithTheSameWeights) {
    const TileGeometry g = tile(24, 24, 1);
    const PreparedFrame f = frame_with({0, 0, 20, 20}, {{8, 8, 0.5f, -1.0f}, {13, 12, 0.25f, 1.0f}});
    Accumulators acc(g.pixels(), true);
    splat_noise(f, shift(0.2, -0.3), g, gaussian_tap_table(0.4f), acc);
    const size_t n = g.pixels();
    // (8, 8) is red, (13, 12) green: signs -1 and +1 weighted as the values.
    for (size_t i = 0; i < n; ++i) {
        EXPECT_FLOAT_EQ(acc.noise_sum(0, i), -acc.weight(0, i));
        EXPECT_FLOAT_EQ(acc.noise_sum(1, i), acc.weight(1, i));
    }
}

// With a flat coefficient plane the prediction is the constant itself, so the error of
// a sample is its value minus that constant; from pass 2 on, errors well beyond the limit
// 8 sqrt(level shot + read^2) + 0.15 level are dropped.
TEST(SplatResidual, RobustLimitDropsLargeErrorsOnly) {
    const TileGeometry g = tile(24, 24, 1);
    const size_t n = g.pixels();
    std::vector<float> flat(n, 0.2f);
    Residual r;
    r.image_coef = {flat.data(), flat.data(), flat.data()};
    r.shot = 1e-4f;
    r.read = 1e-3f;
    const float limit = 8.0f * std::sqrt(0.2f * 1e-4f + 1e-6f) + 0.15f * 0.2f;
    EXPECT_FLOAT_EQ(robust_limit(0.2f, r.shot, r.read), limit);
    EXPECT_FLOAT_EQ(robust_limit(-0.5f, r.shot, r.read), 8.0f * 1e-3f);
    struct Case {
        float value;
        bool robust;
        bool kept;
    };
    const Case cases[] = {
        {0.2f + 0.9f * limit, true, true},  {0.2f + 1.2f * limit, true, false},
        {0.2f - 1.2f * limit, true, false}, {0.2f + 1.2f * limit, false, true},
    };
    for (const Case& k : cases) {
        r.robust = k.robust;
        const PreparedFrame f = frame_with({0, 0, 20, 20}, {{10, 10, k.value}});
        Accumulators acc(g.pixels(), false);
        splat_residual(f, Motion{}, g, gaussian_tap_table(0.4f), r, acc);
        const float w = acc.weight(0, 10 * g.width + 10);
        EXPECT_EQ(w > 0, k.kept) << k.value;
        if (k.kept) {
            EXPECT_NEAR(acc.sum(0, 10 * g.width + 10) / w, k.value - 0.2f, 1e-6);
        }
    }
}

// Around the limit a sample's weight fades out instead of dropping at once, so that an
// error a rounding step on either side of the limit moves the sums by a rounding step
// only: full weight up to 0.9 of the limit, half at it, none from 1.1 of it on.
TEST(SplatResidual, RobustLimitFadesTheWeightAroundTheLimit) {
    const TileGeometry g = tile(24, 24, 1);
    std::vector<float> flat(g.pixels(), 0.2f);
    Residual r;
    r.image_coef = {flat.data(), flat.data(), flat.data()};
    r.shot = 1e-4f;
    r.read = 1e-3f;
    const float limit = robust_limit(0.2f, r.shot, r.read);
    const size_t at = 10 * g.width + 10;
    auto weight_of = [&](float error, bool robust) {
        r.robust = robust;
        const PreparedFrame f = frame_with({0, 0, 20, 20}, {{10, 10, 0.2f + error}});
        Accumulators acc(g.pixels(), false);
        splat_residual(f, Motion{}, g, gaussian_tap_table(0.4f), r, acc);
        if (acc.weight(0, at) > 0) {
            EXPECT_NEAR(acc.sum(0, at) / acc.weight(0, at), error, 1e-6) << error;
        }
        return acc.weight(0, at);
    };
    const float full = weight_of(limit, false);
    ASSERT_GT(full, 0.0f);
    struct Case {
        float share_of_limit;
        float share_of_weight;
    };
    const Case cases[] = {{0.5f, 1.0f}, {0.89f, 1.0f}, {-0.94f, 0.8f}, {1.0f, 0.5f}, {1.06f, 0.2f},
                          {-1.08f, 0.1f}, {1.1f, 0.0f}, {1.5f, 0.0f}};
    for (const Case& k : cases)
        EXPECT_NEAR(weight_of(k.share_of_limit * limit, true) / full, k.share_of_weight, 1e-4) << k.share_of_limit;
    // Continuous across the limit itself: a step of a few roundings moves the weight as little.
    const float below = weight_of(limit * (1.0f - 1e-6f), true), above = weight_of(limit * (1.0f + 1e-6f), true);
    EXPECT_LT(std::fabs(below - above) / full, 1e-4f);
    EXPECT_EQ(robust_keep(0.0f, 0.0f), 0.0f);  // no limit at all: nothing passes, no NaN
}

TEST(SplatResidual, NoiseErrorIsSignMinusNoisePredictionAndDroppedWithTheValue) {
    const TileGeometry g = tile(24, 24, 1);
    const size_t n = g.pixels();
    std::vector<float> image(n, 0.5f), noise(n, 0.25f);
    Residual r;
    r.image_coef = {image.data(), image.data(), image.data()};
    r.noise_coef = {noise.data(), noise.data(), noise.data()};
    r.robust = true;
    r.shot = 1e-4f;
    r.read = 1e-3f;
    // (10, 10) red, close to the picture; (11, 11) blue, far off.
    const PreparedFrame f = frame_with({0, 0, 20, 20}, {{10, 10, 0.501f, -1.0f}, {11, 11, 0.9f, 1.0f}});
    Accumulators acc(n, true);
    splat_residual_noise(f, Motion{}, g, gaussian_tap_table(0.4f), r, acc);
    const size_t i = 10 * g.width + 10;
    EXPECT_NEAR(acc.noise_sum(0, i) / acc.weight(0, i), -1.25f, 1e-6);
    for (size_t k = 0; k < n; ++k) {
        EXPECT_EQ(acc.weight(2, k), 0.0f);
        EXPECT_EQ(acc.noise_sum(2, k), 0.0f);
    }
}

// The prediction of a pass is the cubic B-spline of the picture: at whole places it
// gives the pixels back, elsewhere it agrees with the image planes' own interpolate.
TEST(Predict, AgreesWithTheSplineOfThePicture) {
    Plane p = Plane::from_fn(24, 20, [](size_t x, size_t y) { return std::sin(0.7 * x) * std::cos(0.45 * y) + 0.01 * x; });
    const Plane coef = spline_coefficients(p);
    for (size_t y = 2; y <= 16; y += 3)
        for (size_t x = 2; x <= 20; x += 3)
            EXPECT_NEAR(predict(coef.data.data(), 24, float(x), float(y)), p.at(x, y), 2e-5) << x << "," << y;
    for (const auto& [x, y] : {std::pair{2.25f, 3.5f}, std::pair{7.8f, 11.03f}, std::pair{19.99f, 15.5f}})
        EXPECT_NEAR(predict(coef.data.data(), 24, x, y), interpolate(coef, y, x), 2e-6) << x << "," << y;
}

TEST(UpdatePixels, TrustFollowsTheTotalWeight) {
    const float floor = splat_floor(0.4f);
    struct Case {
        size_t step;
        float den;
        float num;
        float before;
        float after;
    };
    const Case cases[] = {
        {0, floor, 0.8f * floor, 0.2f, 0.8f},           // full trust: the mean
        {0, 2 * floor, 1.6f * floor, 0.2f, 0.8f},       // more weight changes nothing
        {0, 0.5f * floor, 0.4f * floor, 0.2f, 0.5f},    // half trust: halfway
        {0, 0, 0, 0.2f, 0.2f},                          // unreached: kept
        {1, 0.5f * floor, 0.05f * floor, 0.2f, 0.25f},  // later passes add trust * mean error
        {3, 0, 0, 0.2f, 0.2f},
    };
    for (const Case& k : cases) {
        Accumulators acc(1, true);
        for (size_t c = 0; c < 3; ++c) {
            acc.at(c, 0)[0] = k.num;
            acc.at(c, 0)[1] = k.den;
            acc.at(c, 0)[2] = -k.num;
        }
        float p[3] = {k.before, k.before, k.before};
        float q[3] = {0, 0, 0};
        update_pixels(k.step, floor, acc, {&p[0], &p[1], &p[2]}, {&q[0], &q[1], &q[2]});
        for (size_t c = 0; c < 3; ++c) EXPECT_NEAR(p[c], k.after, 1e-6) << "step " << k.step << " den " << k.den;
        const float trust = std::min(k.den / floor, 1.0f);
        const float nmean = k.den > 0 ? -k.num / k.den : 0;
        EXPECT_NEAR(q[0], trust * nmean, 1e-6);
    }
}

TEST(NormaliseAccumulated, FallsBackWhereTheWeightIsSmall) {
    Accumulators acc(3, false);
    const float fallback[3] = {7, 8, 9};
    for (size_t c = 0; c < 3; ++c) {
        acc.at(c, 0)[0] = 0.3f;
        acc.at(c, 0)[1] = 0.6f;
        acc.at(c, 1)[0] = 0.01f;
        acc.at(c, 1)[1] = 0.05f;  // not above 0.05
        acc.at(c, 2)[0] = 0;
        acc.at(c, 2)[1] = 0;
    }
    float out[9];
    normalise_accumulated(acc, {fallback, fallback, fallback}, {out, out + 3, out + 6});
    for (size_t c = 0; c < 3; ++c) {
        EXPECT_FLOAT_EQ(out[c * 3 + 0], 0.5f);
        EXPECT_FLOAT_EQ(out[c * 3 + 1], 8.0f);
        EXPECT_FLOAT_EQ(out[c * 3 + 2], 9.0f);
    }
}

}  // namespace
}  // namespace quirn
