#include "light/noise.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

using namespace quirn;

namespace {

DngMeta meta_of(size_t w, size_t h, float black = 512, float white = 16383) {
    DngMeta m;
    m.width = w;
    m.height = h;
    m.cfa = {0, 1, 1, 2};
    m.black = {black, black, black, black};
    m.white = white;
    m.used_up_to = black + 0.983f * (white - black);
    return m;
}

// A frame whose 16 x 16 tiles each have one level, drawn log-uniformly from [lo, hi],
// with Gaussian noise of variance variance(level) on the normalised scale.
template <class F>
std::vector<uint16_t> noisy_frame(const DngMeta& m, double lo, double hi, F variance, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(std::log(lo), std::log(hi));
    std::normal_distribution<double> n(0, 1);
    std::vector<uint16_t> s(m.width * m.height);
    const double range = m.white - m.black[0];
    for (size_t ty = 0; ty < m.height / 16; ++ty)
        for (size_t tx = 0; tx < m.width / 16; ++tx) {
            const double level = std::exp(u(gen));
            const double sd = std::sqrt(std::max(variance(level), 0.0));
            for (size_t y = 16 * ty; y < 16 * ty + 16; ++y)
                for (size_t x = 16 * tx; x < 16 * tx + 16; ++x) {
                    const double v = m.black[0] + (level + sd * n(gen)) * range;
                    s[y * m.width + x] = static_cast<uint16_t>(std::clamp(std::lround(v), 0L, 65535L));
                }
        }
    return s;
}

// The tile measurement written out plainly from its definition.
std::optional<LevelVariance> reference_tile(const std::vector<uint16_t>& s, const DngMeta& m, size_t t) {
    size_t g = 0;
    while (g < 4 && m.cfa[g] != 1) ++g;
    if (g == 4) g = 0;
    const size_t across = m.width / 16;
    auto v = [&](size_t i, size_t j) {
        return static_cast<float>(s[(16 * (t / across) + g / 2 + 2 * i) * m.width + 16 * (t % across) + g % 2 + 2 * j]);
    };
    float sum = 0, max = 0, d = 0;
    for (size_t i = 0; i < 8; ++i)
        for (size_t j = 0; j < 8; ++j) {
            sum += v(i, j);
            max = std::max(max, v(i, j));
        }
    for (size_t i = 1; i <= 7; ++i)
        for (size_t j = 0; j <= 6; ++j) {
            const float a = (v(i, j + 1) - v(i - 1, j + 1)) - (v(i, j) - v(i - 1, j));
            d += a * a * 0.25f;
        }
    if (m.used_up_to <= max) return std::nullopt;
    const float scale = 1.0f / (m.white - m.black[g]);
    return LevelVariance{(sum / 64 - m.black[g]) * scale, d / 49 * scale * scale};
}

}  // namespace

TEST(TileNoiseStats, MatchesItsDefinition) {
    for (auto cfa : {std::array<size_t, 4>{0, 1, 1, 2}, std::array<size_t, 4>{1, 0, 2, 1},
                     std::array<size_t, 4>{2, 0, 1, 0}, std::array<size_t, 4>{0, 2, 2, 0}}) {
        DngMeta m = meta_of(80, 48, 600);
        m.cfa = cfa;
        m.black = {600, 610, 620, 630};
        std::mt19937 gen(5);
        std::vector<uint16_t> s(m.width * m.height);
        for (auto& x : s) x = static_cast<uint16_t>(600 + gen() % 15000);
        // Over the trusted level at every position of one 2 x 2 block of tile 5.
        for (size_t k : {16 * 80 + 0, 16 * 80 + 1, 17 * 80 + 0, 17 * 80 + 1}) s[k] = 16300;
        size_t dropped = 0;
        for (size_t t = 0; t < 15; ++t) {
            const auto got = tile_noise_stats(s, m, t);
            const auto want = reference_tile(s, m, t);
            ASSERT_EQ(got.has_value(), want.has_value()) << t;
            if (!got) {
                ++dropped;
                continue;
            }
            EXPECT_FLOAT_EQ(got->level, want->level) << t;
            EXPECT_FLOAT_EQ(got->variance, want->variance) << t;
        }
        EXPECT_EQ(dropped, 1u);
    }
}

TEST(TileNoiseStats, GradientsCostNothing) {
    // A plane through the tile has no mixed second difference.
    DngMeta m = meta_of(16, 16);
    std::vector<uint16_t> s(256);
    for (size_t y = 0; y < 16; ++y)
        for (size_t x = 0; x < 16; ++x) s[y * 16 + x] = static_cast<uint16_t>(1000 + 7 * x + 13 * y);
    const auto r = tile_noise_stats(s, m, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->variance, 0.0f);
}

TEST(LightBinStatistic, TwoHundredPairs) {
    // Variances 1 ... 200 in a shuffled order; the pair of variance rank r has level 1000 - r.
    std::vector<LevelVariance> bin;
    std::vector<int> ranks(200);
    std::iota(ranks.begin(), ranks.end(), 1);
    std::shuffle(ranks.begin(), ranks.end(), std::mt19937(9));
    for (int r : ranks) bin.push_back({static_cast<float>(1000 - r), static_cast<float>(r)});
    EXPECT_FALSE(light_bin_statistic(std::span(bin).first(199)));
    const auto st = light_bin_statistic(bin);
    ASSERT_TRUE(st);
    // The 80 quietest have levels 999 ... 920; index 40 of them ascending is 960.
    EXPECT_EQ(st->level, 960.0f);
    EXPECT_EQ(st->variance, 1.2f * 41.0f);
}

TEST(LightBinStatistic, StableAndNegative) {
    // Equal variances: the first 2m pairs in their order of arrival are the quietest.
    std::vector<LevelVariance> bin;
    for (int k = 0; k < 250; ++k) bin.push_back({k < 100 ? static_cast<float>(100 - k) : 5000.0f, 3.0f});
    const auto st = light_bin_statistic(bin);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->level, 51.0f);  // levels 1 ... 100, index 50
    EXPECT_EQ(st->variance, 1.2f * 3.0f);
    for (auto& p : bin) p.level = -0.01f;
    EXPECT_EQ(light_bin_statistic(bin)->level, 0.0f);
}

TEST(EstimateNoise, RecoversShotAndRead) {
    const DngMeta m = meta_of(2048, 1024);
    const double shot = 2e-4, read = 2e-3;
    const auto s = noisy_frame(m, 0.003, 0.8, [&](double l) { return l * shot + read * read; }, 1);
    const NoiseModel n = estimate_noise(s, m);
    EXPECT_NEAR(n.shot, shot, 0.2 * shot);
    EXPECT_NEAR(n.read, read, 0.2 * read);
}

TEST(EstimateNoise, NoTilesOrAllClipped) {
    // Fewer than 16 columns: no tiles; shot 1e-4 and read sqrt(1e-6), or half a raw level
    // when that is larger.
    for (float range : {16383.0f - 512.0f, 100.0f}) {
        DngMeta m = meta_of(15, 64, 512, 512 + range);
        std::vector<uint16_t> s(15 * 64, 600);
        const NoiseModel n = estimate_noise(s, m);
        EXPECT_EQ(n.shot, 1e-4f);
        EXPECT_FLOAT_EQ(n.read, std::max(0.001f, 0.5f / range));
    }
    DngMeta m = meta_of(256, 256);
    m.used_up_to = 1000;
    const auto s = noisy_frame(m, 0.1, 0.5, [](double l) { return 1e-4 * l; }, 2);
    const NoiseModel n = estimate_noise(s, m);
    EXPECT_EQ(n.shot, 1e-4f);
    EXPECT_FLOAT_EQ(n.read, 0.001f);
}

TEST(EstimateNoise, NegativeInterceptAndClamps) {
    const DngMeta m = meta_of(2048, 1024);
    // Variance 3e-4 (L - 0.05): the fitted intercept lies below 0, so read^2 becomes
    // 0.25 x 1e-6, every bin's variance being larger.
    const auto s = noisy_frame(m, 0.07, 0.8, [](double l) { return 3e-4 * (l - 0.05); }, 3);
    const NoiseModel n = estimate_noise(s, m);
    EXPECT_FLOAT_EQ(n.read, std::sqrt(2.5e-7f));
    EXPECT_NEAR(n.shot, 3e-4, 0.6e-4);
    // Very strong shot noise is clamped to 0.02.
    const auto loud = noisy_frame(m, 0.05, 0.5, [](double l) { return 0.05 * l; }, 4);
    EXPECT_EQ(estimate_noise(loud, m).shot, 0.02f);
}

TEST(EstimateNoise, NoRangeAtTheGreenPosition) {
    // Black of the measured position equal to white: the scale is infinite and every
    // level is not a number; the estimate still ends with numbers.
    DngMeta m = meta_of(512, 512, 100, 4000);
    m.black[1] = 4000;
    m.used_up_to = 5000;
    std::vector<uint16_t> s(512 * 512, 4000);  // 0 x infinity at every tile
    const NoiseModel n = estimate_noise(s, m);
    EXPECT_EQ(n.shot, 1e-4f);
    EXPECT_EQ(n.read, 0.05f);
}

TEST(EstimateNoise, TooFewLevelsBetweenBlackAndWhite) {
    // Five raw levels from black to white: half a level (0.1) exceeds the upper bound of
    // read; half a level is kept.
    DngMeta m = meta_of(64, 64, 100, 105);
    std::vector<uint16_t> s(64 * 64, 101);
    EXPECT_FLOAT_EQ(estimate_noise(s, m).read, 0.1f);
}

#if defined(__unix__)
#include <sys/mman.h>
#include <unistd.h>

// A frame that ends right before a page nobody may read: every read of the estimate
// must stay inside the frame, for every position of the green photosites.
TEST(EstimateNoise, ReadsNothingPastTheFrame) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (const auto cfa : {std::array<size_t, 4>{0, 1, 1, 2}, std::array<size_t, 4>{1, 0, 2, 1}}) {
        DngMeta m = meta_of(2560, 2048);
        m.cfa = cfa;
        const auto frame = noisy_frame(m, 0.01, 0.5, [](double l) { return l * 1e-4 + 1e-6; }, 3);
        const size_t bytes = frame.size() * sizeof(uint16_t);
        const size_t mapped = (bytes + page - 1) / page * page;
        void* base = mmap(nullptr, mapped + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(base, MAP_FAILED);
        ASSERT_EQ(mprotect(static_cast<char*>(base) + mapped, page, PROT_NONE), 0);
        auto* start = reinterpret_cast<uint16_t*>(static_cast<char*>(base) + mapped - bytes);
        std::copy(frame.begin(), frame.end(), start);
        const NoiseModel guarded = estimate_noise(std::span<const uint16_t>(start, frame.size()), m);
        const NoiseModel plain = estimate_noise(frame, m);
        EXPECT_EQ(guarded.shot, plain.shot);
        EXPECT_EQ(guarded.read, plain.read);
        munmap(base, mapped + page);
    }
}
#endif
