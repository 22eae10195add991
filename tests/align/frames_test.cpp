/*
 * Checks the alignment of burst frames from the bottom up: the patch grid, the linear rows of the
 * motion model, the robust fit of a motion to patch matches, and the whole run over synthetic
 * mosaics. The fit tests build their matches straight from a motion, so no picture is involved and
 * the answer is known. The whole-run tests draw frames of one synthetic scene under chosen
 * motions, hand them over as spans, and compare each result with the motion used. Frame 0 is the
 * reference there, so its own motion is zero. The thread count is shared state that one test
 * changes and sets again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#include "align/frames.hpp"
#include "base/pool.hpp"
#include "synthetic.hpp"

using namespace quirn;

// The size is a third of the shorter side, made even and capped at 384: 1031 / 3 = 343 becomes
// 342, while 4000 / 3 = 1333 becomes 384.
TEST(PatchLayout, SizesAndCornersOfTheTwelveBySixteenPatches) {
    struct Case {
        size_t w, h, n, last_x, last_y;
    };
    const Case cases[] = {
        {1024, 1024, 340, 644, 644},
        {1152, 1152, 384, 728, 728},
        {1100, 1100, 366, 694, 694},  // 366 = 1100 / 3, already even
        {1500, 1031, 342, 1118, 648}, // 343 made even
        {6000, 4000, 384, 5576, 3576},
    };
    for (const auto& c : cases) {
        const size_t n = patch_size(c.w, c.h);
        EXPECT_EQ(n, c.n) << c.w << "x" << c.h;
        const auto patches = patch_list(c.w, c.h, n);
        // Must stop the test on failure: front(), back() and the indexing up to 11 * 16 + 15 = 191
        // below rely on all 192 patches being there.
        ASSERT_EQ(patches.size(), 192u);
        EXPECT_EQ(patches.front().x, 40u);
        EXPECT_EQ(patches.front().y, 40u);
        EXPECT_EQ(patches.back().x, c.last_x) << c.w;
        EXPECT_EQ(patches.back().y, c.last_y) << c.h;
        // The last patches end 40 or 41 photosites before the right and bottom edges.
        EXPECT_GE(c.w - (c.last_x + n), 40u);
        // The subtraction is unsigned, so a patch past the edge would wrap to a huge number and
        // pass the lower bound; this upper bound catches it. 41 occurs when the span is odd: 1031
        // - 342 - 80 = 609 is rounded down to 608.
        EXPECT_LE(c.w - (c.last_x + n), 41u);
        EXPECT_GE(c.h - (c.last_y + n), 40u);
        EXPECT_LE(c.h - (c.last_y + n), 41u);
        for (size_t i = 0; i < 12; ++i)
            for (size_t j = 0; j < 16; ++j) {
                const auto& p = patches[i * 16 + j];
                // Multiplying before dividing spreads the rounding over the grid, and the mask
                // then rounds down to even, so each patch starts at the same position of the 2 x 2
                // mosaic. For width 1500 and j = 1: 1078 / 15 = 71, made 70, gives x = 110.
                EXPECT_EQ(p.y, 40 + ((i * (c.h - n - 80) / 11) & ~size_t{1}));
                EXPECT_EQ(p.x, 40 + ((j * (c.w - n - 80) / 15) & ~size_t{1}));
                EXPECT_EQ(p.x % 2, 0u);
                EXPECT_EQ(p.y % 2, 0u);
            }
    }
    // 1024 x 1024: the first row and column start at 40, the last end at 984.
    const auto p = patch_list(1024, 1024, 340);
    // Patches run row by row, so index 15 ends the first row and 16 starts the second: 604 / 11 =
    // 54 is even already, which puts that row at y = 94.
    EXPECT_EQ(p[15].x + 340, 984u);
    EXPECT_EQ(p[16].y, 40 + ((604 / 11) & ~size_t{1}));
}

// The displacement is linear in the eight parameters, which is what lets a least-squares fit solve
// for them. Each row times the parameters must therefore equal displacement() on its axis.
TEST(PseudoPerspectiveRows, GiveTheDisplacementOfTheMotion) {
    std::mt19937 rng(2);
    std::uniform_real_distribution<double> uni(-3, 3);
    for (int k = 0; k < 20; ++k) {
        Motion m;
        for (double& p : m.m) p = uni(rng);
        const double x = 100 + 500 * (uni(rng) + 3), y = 50 + 300 * (uni(rng) + 3);
        const auto rows = pseudo_perspective_rows(x, y, 6000, 4000);
        double dx = 0, dy = 0;
        for (size_t c = 0; c < 8; ++c) {
            dx += rows[0][c] * m.m[c];
            dy += rows[1][c] * m.m[c];
        }
        const auto want = m.displacement(x, y, 6000, 4000);
        EXPECT_NEAR(dx, want[0], 1e-12);
        EXPECT_NEAR(dy, want[1], 1e-12);
    }
    // u and v are both divided by half the width.
    const auto rows = pseudo_perspective_rows(6000, 4000, 6000, 4000);
    // At the bottom-right corner u = 3000 / 3000 = 1 and v = 2000 / 3000 = 2/3. Parameters 6 and 7
    // enter both rows, as u * u and u * v in x, and as u * v and v * v in y.
    EXPECT_EQ(rows[0], (std::array<double, 8>{1, 1, 2.0 / 3, 0, 0, 0, 1, 2.0 / 3}));
    EXPECT_EQ(rows[1], (std::array<double, 8>{0, 0, 0, 1, 1, 2.0 / 3, 2.0 / 3, 4.0 / 9}));
}

namespace {

// All eight values differ and none is zero, so a fit that swaps two parameters or drops one cannot
// pass.
Motion known_motion() {
    Motion m;
    m.m = {3.7, 0.8, -1.9, -2.4, 1.6, 0.5, 0.9, -0.6};
    return m;
}

// Matches at the patch centres whose leftover shifts are exactly the motion's.
std::vector<PatchMatch> exact_matches(const Motion& motion, size_t w, size_t h) {
    std::vector<PatchMatch> out;
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> uni(0.2, 2.0);
    for (const auto& p : patch_list(w, h, patch_size(w, h))) {
        PatchMatch m;
        // 192 is half of 384, the patch size of the 6000 x 4000 frames used by the tests that call
        // this; a smaller frame would need half of its own patch size.
        m.cx = static_cast<double>(p.x + 192);
        m.cy = static_cast<double>(p.y + 192);
        const auto d = motion.displacement(m.cx, m.cy, static_cast<double>(w), static_cast<double>(h));
        m.tx = d[0];
        m.ty = d[1];
        const double a = 1e4 * uni(rng), b = 1e4 * uni(rng), c = 3e3 * (uni(rng) - 1.1);
        m.m00 = a;
        m.m11 = b;
        // Keeps the symmetric matrix positive definite: with the off-diagonal at most 0.9
        // sqrt(ab), the determinant stays at least 0.19 ab. The limit does bite, since c reaches
        // 2700 while 0.9 sqrt(ab) can be as low as 1800.
        m.m01 = m.m10 = std::clamp(c, -0.9 * std::sqrt(a * b), 0.9 * std::sqrt(a * b));
        out.push_back(m);
    }
    return out;
}

}  // namespace

TEST(FitMotion, RecoversTheMotionOfExactMatches) {
    const Motion truth = known_motion();
    const auto matches = exact_matches(truth, 6000, 4000);
    const MotionFit fit = fit_motion(matches, 6000, 4000);
    for (size_t p = 0; p < 8; ++p) EXPECT_NEAR(fit.correction.m[p], truth.m[p], 1e-6) << p;
    EXPECT_LT(fit.uncertainty, 1e-6);
    EXPECT_LT(synthetic::corner_error(fit.correction, truth, 6000, 4000), 1e-6);
}

TEST(FitMotion, OutliersBarelyMoveTheFit) {
    const Motion truth = known_motion();
    auto matches = exact_matches(truth, 6000, 4000);
    // Every twelfth of 192 matches makes 16 outliers, spread over all rows of the grid. A plain
    // average would follow them by 3 / 12 = 0.25 px in x, far beyond the 0.01 allowed below.
    for (size_t i = 0; i < matches.size(); i += 12) {
        matches[i].tx += 3;
        matches[i].ty -= 2;
    }
    const MotionFit fit = fit_motion(matches, 6000, 4000);
    EXPECT_LT(synthetic::corner_error(fit.correction, truth, 6000, 4000), 0.01);
    // The weighted RMS of residuals under robust weights: the outliers hardly count.
    EXPECT_LT(fit.uncertainty, 0.05);
    EXPECT_GT(fit.uncertainty, 0);
}

TEST(FitMotion, UncertaintyIsTheWeightedResidualOfConsistentNoise) {
    // Residuals of 0.03 px on every match, alternating in sign: the fit cannot explain
    // them, and the uncertainty comes out near 0.03.
    auto matches = exact_matches(Motion{}, 6000, 4000);
    // A row holds 16 patches, so the sign alternates from column to column, which no smooth motion
    // can follow. Only x is disturbed; an RMS shared between both axes would give 0.021 and miss
    // the tolerance.
    for (size_t i = 0; i < matches.size(); ++i) matches[i].tx = (i % 2 ? 0.03 : -0.03);
    const MotionFit fit = fit_motion(matches, 6000, 4000);
    EXPECT_NEAR(fit.uncertainty, 0.03, 0.003);
}

// NaN keeps "nothing was fitted" apart from a perfect fit, whose uncertainty is near 0.
// Comparisons with NaN are false, so code that tests the uncertainty against a limit has to mind
// which way round it asks.
TEST(FitMotion, NoMatchesGiveNoCorrectionAndANaNUncertainty) {
    const MotionFit fit = fit_motion({}, 6000, 4000);
    for (double p : fit.correction.m) EXPECT_EQ(p, 0.0);
    EXPECT_TRUE(std::isnan(fit.uncertainty));
}

namespace {

struct Burst {
    DngMeta meta;
    std::vector<std::vector<uint16_t>> frames;
    std::vector<Motion> motions;

    // The spans own nothing and point into frames, so finish replacing or adding frames before
    // calling this, and keep the burst alive while they are used.
    std::vector<std::span<const uint16_t>> views() const {
        std::vector<std::span<const uint16_t>> v;
        for (const auto& f : frames) v.emplace_back(f);
        return v;
    }
};

// zoom_px is the displacement in photosites at the left and right edges, where u is -1 or 1. The
// height plays no part because v is divided by half the width too. For 0.2 degrees at width 1536,
// m4 = 0.00349 * 768 = 2.68 photosites.
Motion rotated(double w, double h, double tx, double ty, double degrees, double zoom_px, double p6, double p7) {
    // A rotation by a small angle about the centre: dx = -a y', dy = a x' with x', y'
    // in photosites from the centre, i.e. m2 = -a W/2 and m4 = a W/2.
    (void)h;
    const double a = degrees * M_PI / 180;
    Motion m;
    m.m = {tx, zoom_px, -a * w / 2, ty, a * w / 2, zoom_px, p6, p7};
    return m;
}

// All frames sample the same scene, so they differ only by their motions. The first motion should
// be zero, as frame 0 serves as the reference that the others are measured against.
Burst make_burst(size_t w, size_t h, const std::vector<Motion>& motions, uint32_t seed = 21) {
    Burst b{synthetic::mosaic_meta(w, h), {}, motions};
    synthetic::Scene scene(seed);
    for (const auto& m : motions) b.frames.push_back(synthetic::sample_mosaic(scene, b.meta, m));
    return b;
}

}  // namespace

TEST(AlignFrames, RecoversKnownMotionsAndLeavesOutAnotherScene) {
    const size_t w = 1536, h = 1024;
    const std::vector<Motion> motions = {
        Motion{},
        rotated(w, h, 13.3, -7.6, 0.2, 0.4, 0.5, -0.3),
        rotated(w, h, -41.2, 22.9, -0.35, -0.8, -0.4, 0.6),
        Motion{},
    };
    Burst b = make_burst(w, h, motions);
    b.frames.push_back(b.frames[0]);  // equal to the reference
    synthetic::Scene other(99);
    b.frames.push_back(synthetic::sample_mosaic(other, b.meta, Motion{}));
    b.frames[3] = b.frames[1];        // the same frame twice aligns the same way

    // Frames are aligned a few at once; the report still comes one call at a time.
    std::vector<size_t> reported;
    std::vector<Alignment> seen;
    std::atomic<int> reporting{0};
    const auto views = b.views();
    auto result = align_frames(views, b.meta, [&](size_t k, const Alignment& a) {
        // fetch_add returns the count before adding, so anything but 0 means another report is
        // still running. The sleep holds each report open long enough for an overlap to show; the
        // two vectors are filled without a lock on the strength of this rule.
        EXPECT_EQ(reporting.fetch_add(1), 0);
        reported.push_back(k);
        seen.push_back(a);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        reporting.fetch_sub(1);
    });
    ASSERT_EQ(result.size(), 6u);
    EXPECT_EQ(reported, (std::vector<size_t>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(result[0].aligned);
    EXPECT_EQ(result[0].motion.m, Motion{}.m);
    EXPECT_EQ(result[0].uncertainty, 0);
    for (size_t k : {1, 2}) {
        ASSERT_TRUE(result[k].aligned) << k;
        EXPECT_LT(synthetic::corner_error(result[k].motion, motions[k], w, h), 0.05) << k;
        EXPECT_LT(result[k].uncertainty, 0.05) << k;
    }
    EXPECT_EQ(result[3].motion.m, result[1].motion.m);
    // Equal to the reference: zero motion, converged in the first cycle, so the motion is
    // exactly the first fit's correction.
    ASSERT_TRUE(result[4].aligned);
    EXPECT_LT(synthetic::corner_error(result[4].motion, Motion{}, w, h), 1e-3);
    EXPECT_LT(result[4].uncertainty, 1e-3);
    const size_t n = patch_size(w, h);
    const auto patches = patch_list(w, h, n);
    const auto first = fit_motion(match_patches(patches, views[0], views[4], b.meta, Motion{}, n), w, h);
    EXPECT_EQ(result[4].motion.m, first.correction.m);
    EXPECT_FALSE(result[5].aligned);
    // The reference is not reported, so entry k of seen belongs to frame k + 1.
    for (size_t k = 0; k < seen.size(); ++k) {
        EXPECT_EQ(seen[k].aligned, result[k + 1].aligned);
        EXPECT_EQ(seen[k].motion.m, result[k + 1].motion.m);
    }
}

TEST(AlignFrames, BlackAndNoiseFramesAreLeftOut) {
    const size_t w = 1024, h = 1024;
    Burst b = make_burst(w, h, {Motion{}, rotated(w, h, 2.5, 1.5, 0.1, 0, 0, 0)});
    std::vector<uint16_t> black(w * h, 0);
    std::vector<uint16_t> noise(w * h);
    std::mt19937 rng(4);
    std::uniform_int_distribution<int> code(0, 16383);
    for (auto& v : noise) v = static_cast<uint16_t>(code(rng));
    b.frames.push_back(black);
    b.frames.push_back(noise);
    auto result = align_frames(b.views(), b.meta, nullptr);
    EXPECT_TRUE(result[1].aligned);
    EXPECT_FALSE(result[2].aligned);
    EXPECT_FALSE(result[3].aligned);
    // A black reference gives nothing to align with.
    std::vector<std::vector<uint16_t>> frames = {black, b.frames[0], b.frames[1]};
    std::vector<std::span<const uint16_t>> views(frames.begin(), frames.end());
    auto none = align_frames(views, b.meta, nullptr);
    EXPECT_FALSE(none[1].aligned);
    EXPECT_FALSE(none[2].aligned);
}

TEST(AlignFrames, OneAndEightThreadsGiveBitIdenticalMotions) {
    const size_t w = 1024, h = 1024;
    Burst b = make_burst(w, h, {Motion{}, rotated(w, h, -6.2, 9.1, 0.15, 0.3, -0.2, 0.1),
                                rotated(w, h, 30.4, -3.3, -0.1, 0, 0.3, 0.2)});
    auto run = [&](size_t threads) {
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda
        // returns one.
        EXPECT_TRUE(init_pool(threads));
        return align_frames(b.views(), b.meta, nullptr);
    };
    const auto one = run(1);
    const auto eight = run(8);
    // Sets the pool again before the next ASSERT, which could leave the test early with eight
    // threads still set for the tests after it.
    ASSERT_TRUE(init_pool(0));
    ASSERT_EQ(one.size(), eight.size());
    for (size_t k = 0; k < one.size(); ++k) {
        EXPECT_EQ(one[k].aligned, eight[k].aligned);
        // Comparing bytes is stricter than ==, as it tells 0.0 from -0.0, and it also lets a NaN
        // uncertainty equal itself.
        EXPECT_EQ(0, std::memcmp(one[k].motion.m.data(), eight[k].motion.m.data(), sizeof(double) * 8)) << k;
        EXPECT_EQ(0, std::memcmp(&one[k].uncertainty, &eight[k].uncertainty, sizeof(double))) << k;
    }
}

TEST(AlignFrames, NoisyFramesStillAlign) {
    const size_t w = 1024, h = 1024;
    DngMeta meta = synthetic::mosaic_meta(w, h);
    synthetic::Scene scene(31);
    const Motion truth = rotated(w, h, 7.7, -3.1, 0.1, 0.2, 0.1, -0.2);
    for (double noise : {0.005, 0.02, 0.05}) {
        std::vector<std::vector<uint16_t>> frames = {synthetic::sample_mosaic(scene, meta, Motion{}, noise, 1),
                                                     synthetic::sample_mosaic(scene, meta, truth, noise, 2)};
        std::vector<std::span<const uint16_t>> views(frames.begin(), frames.end());
        auto result = align_frames(views, meta, nullptr);
        EXPECT_TRUE(result[1].aligned) << noise;
        // The tolerance grows with the noise: 0.12, 0.18 and 0.3 for the three levels.
        EXPECT_LT(synthetic::corner_error(result[1].motion, truth, w, h), 0.1 + 4 * noise) << noise;
    }
}
