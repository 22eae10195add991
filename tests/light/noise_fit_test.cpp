#include "light/noise_fit.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace quirn;

namespace {

// n pairs at one level with variances first, first + step, ...
std::vector<LevelVariance> ramp(float level, size_t n, float first, float step) {
    std::vector<LevelVariance> v;
    for (size_t i = 0; i < n; ++i) v.push_back({level, first + step * static_cast<float>(i)});
    return v;
}

void append(std::vector<LevelVariance>& to, const std::vector<LevelVariance>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

TEST(FitBin, LevelsToBins) {
    struct Case {
        float level;
        size_t bin;
    };
    const Case cases[] = {
        {0.0f, 0},
        {-0.3f, 0},
        {1e-6f, 0},
        {std::ldexp(1.0f, -14), 0},
        {std::ldexp(1.0f, -10), 4},   // 4 * 1.1 = 4.4
        {std::ldexp(1.0f, -5), 9},    // 9 * 1.1 = 9.9
        {0.25f, 13},                  // 12 * 1.1 = 13.2
        {0.5f, 14},                   // 13 * 1.1 = 14.3
        {1.0f, 15},                   // 15.4
        {4.0f, 15},                   // clamped
        {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(fit_bin(c.level), c.bin) << c.level;
}

TEST(FitNoiseModel, NoQualifyingBinGivesNone) {
    EXPECT_FALSE(fit_noise_model({}).has_value());
    // 29 pairs in each of two bins: neither has 30.
    std::vector<LevelVariance> pairs = ramp(0.25f, 29, 1e-6f, 1e-7f);
    append(pairs, ramp(0.01f, 29, 1e-6f, 1e-7f));
    EXPECT_FALSE(fit_noise_model(pairs).has_value());
}

TEST(FitNoiseModel, OneBinGivesTheLineThroughTheOrigin) {
    // Variances 1e-6 ... 30e-6, shuffled in production order; the quietest third is
    // 1e-6 ... 10e-6 with mean 5.5e-6, so shot = 5.5e-6 / 0.25 and read 0.
    std::vector<LevelVariance> pairs;
    for (size_t i = 0; i < 30; ++i) pairs.push_back({0.25f, static_cast<float>((i * 7) % 30 + 1) * 1e-6f});
    const auto m = fit_noise_model(pairs);
    ASSERT_TRUE(m.has_value());
    EXPECT_NEAR(m->shot, 5.5e-6 / 0.25, 1e-10);
    EXPECT_EQ(m->read, 0.0f);
}

TEST(FitNoiseModel, QuietestThirdInProductionOrderAmongEqualVariances) {
    // All variances equal: the stable sort keeps the order, so the first 10 of the 31
    // pairs (d = 10) give the level: levels 0.30 ... 0.39 in the first ten, 0.25 after,
    // all in one bin.
    std::vector<LevelVariance> pairs;
    for (size_t i = 0; i < 31; ++i) pairs.push_back({i < 10 ? 0.3f + 0.01f * static_cast<float>(i) : 0.25f, 4e-6f});
    const auto m = fit_noise_model(pairs);
    ASSERT_TRUE(m.has_value());
    EXPECT_NEAR(m->shot, 4e-6 / 0.345, 1e-9);
}

TEST(FitNoiseModel, ExactLineThroughTwoAndThreeBins) {
    const double shot = 2e-5, read = 3e-3;
    for (const std::vector<float>& levels : {std::vector<float>{0.01f, 0.5f}, std::vector<float>{0.002f, 0.05f, 0.4f}}) {
        std::vector<LevelVariance> pairs;
        for (float l : levels) append(pairs, ramp(l, 45, static_cast<float>(shot * l + read * read), 0.0f));
        const auto m = fit_noise_model(pairs);
        ASSERT_TRUE(m.has_value());
        EXPECT_NEAR(m->shot, shot, shot * 1e-4);
        EXPECT_NEAR(m->read, read, read * 1e-4);
    }
}

TEST(FitNoiseModel, FallingVarianceGivesAFlatLineThroughTheWeightedMean) {
    // Bin means (0.01, 4e-6) and (0.5, 1e-6): slope < 0, so slope 0 and intercept
    // Swy / Sw with w = 1 / y^2: (1 / 4e-6 + 1 / 1e-6) / (1 / 16e-12 + 1 / 1e-12).
    std::vector<LevelVariance> pairs = ramp(0.01f, 30, 4e-6f, 0);
    append(pairs, ramp(0.5f, 30, 1e-6f, 0));
    const auto m = fit_noise_model(pairs);
    ASSERT_TRUE(m.has_value());
    const double intercept = (1 / 4e-6 + 1 / 1e-6) / (1 / 16e-12 + 1 / 1e-12);
    EXPECT_EQ(m->shot, 0.0f);
    EXPECT_NEAR(m->read, std::sqrt(intercept), 1e-9);
}

TEST(FitNoiseModel, NegativeInterceptGivesTheLineThroughTheOrigin) {
    // variance = 1e-4 * (level - 0.05) at levels 0.1 and 0.5: intercept below 0, so
    // slope = Swxy / Swxx with w = 1 / y^2.
    const double x1 = 0.1, y1 = 1e-4 * (0.1 - 0.05), x2 = 0.5, y2 = 1e-4 * (0.5 - 0.05);
    std::vector<LevelVariance> pairs = ramp(0.1f, 30, static_cast<float>(y1), 0);
    append(pairs, ramp(0.5f, 30, static_cast<float>(y2), 0));
    const auto m = fit_noise_model(pairs);
    ASSERT_TRUE(m.has_value());
    const double w1 = 1 / (y1 * y1), w2 = 1 / (y2 * y2);
    const double slope = (w1 * x1 * y1 + w2 * x2 * y2) / (w1 * x1 * x1 + w2 * x2 * x2);
    EXPECT_NEAR(m->shot, slope, slope * 1e-4);
    EXPECT_EQ(m->read, 0.0f);
}

TEST(FitNoiseModel, CellsAllAtLevelZeroGiveAFiniteFlatModel) {
    // A dark picture: every qualifying cell at level 0. Through the origin would be
    // 0 / 0; the model is instead the flat line through the measured variance.
    for (size_t n : {30, 90}) {
        const auto m = fit_noise_model(ramp(0.0f, n, 4e-8f, 0));
        ASSERT_TRUE(m.has_value());
        EXPECT_TRUE(std::isfinite(m->shot) && std::isfinite(m->read));
        EXPECT_EQ(m->shot, 0.0f);
        EXPECT_NEAR(m->read, 2e-4, 1e-9);
    }
    // Level 0 bins beside a brighter bin that holds too few pairs: still level 0 alone.
    std::vector<LevelVariance> pairs = ramp(0.0f, 40, 9e-8f, 0);
    append(pairs, ramp(0.3f, 10, 1e-5f, 0));
    const auto m = fit_noise_model(pairs);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->shot, 0.0f);
    EXPECT_NEAR(m->read, 3e-4, 1e-9);
}
