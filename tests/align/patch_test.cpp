#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "align/patch.hpp"
#include "synthetic.hpp"

using namespace quirn;

TEST(RawWindow, EachPhotositeNormalisedByTheLevelsOfItsPosition) {
    DngMeta meta = synthetic::mosaic_meta(9, 7);
    meta.black = {100, 200, 300, 400};
    meta.white = 4100;
    std::vector<uint16_t> s(9 * 7);
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint16_t>(500 + 13 * i);
    // Odd corner: the window's (0, 0) is the mosaic's position 3.
    Plane p = raw_window(s, meta, 3, 1, 4);
    ASSERT_EQ(p.width, 4u);
    ASSERT_EQ(p.height, 4u);
    for (size_t i = 0; i < 4; ++i)
        for (size_t j = 0; j < 4; ++j) {
            const size_t x = 3 + j, y = 1 + i;
            const double black = meta.black[(x % 2) + 2 * (y % 2)];
            EXPECT_NEAR(p.at(j, i), (s[y * 9 + x] - black) / (4100 - black), 1e-6) << j << "," << i;
        }
}

TEST(EvenOffset, RoundsToEvenPhotositesHalvesAwayFromZero) {
    const std::pair<double, double> cases[] = {{3, 4},    {-1, -2},  {1, 2},     {-3, -4}, {0, 0},   {0.99, 0},
                                               {-0.99, 0}, {2.9, 2}, {3.01, 4},  {5, 6},   {-5, -6}, {-7.2, -8},
                                               {4, 4},    {-4, -4}};
    for (auto [in, want] : cases) EXPECT_EQ(even_offset(in), want) << in;
}

namespace {

struct Scenario {
    DngMeta meta;
    std::vector<uint16_t> reference;
    std::vector<uint16_t> frame;
};

Scenario translated(size_t w, size_t h, double sx, double sy, uint32_t seed = 11) {
    Scenario s{synthetic::mosaic_meta(w, h), {}, {}};
    synthetic::Scene scene(seed);
    s.reference = synthetic::sample_mosaic(scene, s.meta, Motion{});
    Motion m;
    m.m[0] = sx;
    m.m[3] = sy;
    s.frame = synthetic::sample_mosaic(scene, s.meta, m);
    return s;
}

}  // namespace

TEST(MatchPatch, EqualFramesGiveNoShiftAndASureMatch) {
    Scenario s = translated(600, 500, 0, 0);
    s.frame = s.reference;
    auto m = match_patch(s.reference, s.frame, s.meta, Motion{}, 60, 100, 384);
    ASSERT_TRUE(m);
    EXPECT_NEAR(m->tx, 0, 1e-6);
    EXPECT_NEAR(m->ty, 0, 1e-6);
    EXPECT_EQ(m->cx, 100 + 192);
    EXPECT_EQ(m->cy, 60 + 192);
    EXPECT_GT(m->m00, 1e6);
    EXPECT_GT(m->m11, 1e6);
    EXPECT_DOUBLE_EQ(m->m01, m->m10);
    EXPECT_GT(m->m00 * m->m11 - m->m01 * m->m10, 0);
}

TEST(MatchPatch, APatchMostlyFlatInBothFramesStillMoves) {
    // Noise-free frames of a scene that is exactly flat over two thirds of the patch: the
    // median residual is 0 there. The patch must still follow its textured third to the
    // shift instead of staying where it starts.
    const size_t w = 600, h = 500;
    const DngMeta meta = synthetic::mosaic_meta(w, h);
    const synthetic::Scene scene(11);
    auto sample = [&](double sx, double sy) {
        std::vector<uint16_t> out(w * h);
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x) {
                const double px = static_cast<double>(x) + sx, py = static_cast<double>(y) + sy;
                // Flat left of 300, the scene from 310 on, a smooth step between.
                const double t = std::clamp((px - 300) / 10, 0.0, 1.0), blend = t * t * (3 - 2 * t);
                const double v = 0.3 + blend * (scene(px, py) - 0.3);
                const size_t p = (x & 1) + 2 * (y & 1);
                const double black = meta.black[p];
                out[y * w + x] = static_cast<uint16_t>(std::lround(black + 0.7 * v * (meta.white - black)));
            }
        return out;
    };
    const auto reference = sample(0, 0), frame = sample(0.4, -0.3);
    auto m = match_patch(reference, frame, meta, Motion{}, 60, 40, 384);
    ASSERT_TRUE(m);
    EXPECT_NEAR(m->tx, 0.4, 0.02);
    EXPECT_NEAR(m->ty, -0.3, 0.02);
}

TEST(MatchPatch, MeasuresWhatTheMotionLeavesOver) {
    // The frame is the scene moved by (3.3, -1.7); the motion explains (2.5, -1) of it.
    Scenario s = translated(600, 500, 3.3, -1.7);
    Motion guess;
    guess.m[0] = 2.5;
    guess.m[3] = -1.0;
    auto m = match_patch(s.reference, s.frame, s.meta, guess, 50, 80, 384);
    ASSERT_TRUE(m);
    EXPECT_NEAR(m->tx, 0.8, 0.01);
    EXPECT_NEAR(m->ty, -0.7, 0.01);
    // With no guess at all the whole shift is left over.
    auto whole = match_patch(s.reference, s.frame, s.meta, Motion{}, 50, 80, 384);
    ASSERT_TRUE(whole);
    EXPECT_NEAR(whole->tx, 3.3, 0.01);
    EXPECT_NEAR(whole->ty, -1.7, 0.01);
}

TEST(MatchPatch, StepsAreClampedToTwoPhotosites) {
    // Far off: eight iterations can move the shift at most 16 photosites on each axis.
    Scenario s = translated(700, 700, 40, -40);
    auto m = match_patch(s.reference, s.frame, s.meta, Motion{}, 150, 150, 384);
    if (m) {
        EXPECT_LE(std::fabs(m->tx), 16.0 + 1e-9);
        EXPECT_LE(std::fabs(m->ty), 16.0 + 1e-9);
    }
}

TEST(MatchPatch, NoMatchWhenAWindowLeavesItsMosaic) {
    Scenario s = translated(500, 460, 0, 0);
    const size_t n = 384;
    struct Case {
        double mx, my;
        size_t y, x;
        bool match;
    };
    const Case cases[] = {
        {0, 0, 0, 0, true},        // at the top-left corner
        {0, 0, 76, 116, true},     // ends exactly at the right and bottom edges
        {-1.2, 0, 0, 0, false},    // reference window at x = -2
        {0, -0.4, 0, 0, true},     // rounds to 0
        {0, -1.0, 0, 0, false},    // -1 rounds to -2
        {2, 0, 76, 116, false},    // reference window ends at 500 + 2
        {1.9, 0, 76, 114, true},   // 1.9 rounds to 2: ends exactly at 500
        {0, 0, 78, 0, false},      // frame window past the bottom
        {0, 0, 0, 118, false},     // frame window past the right
        {0, 3.0, 74, 0, false},    // 3 rounds to 4: ends at 462
    };
    for (const auto& c : cases) {
        Motion m;
        m.m[0] = c.mx;
        m.m[3] = c.my;
        EXPECT_EQ(match_patch(s.reference, s.reference, s.meta, m, c.y, c.x, n).has_value(), c.match)
            << c.mx << "," << c.my << " at " << c.x << "," << c.y;
    }
}

TEST(MatchPatch, ClippedReferenceWindowsAreRefusedAbove0Point2PerCent) {
    // n = 384: 0.002 n^2 = 294.912 samples may be at or above the used-up-to level.
    Scenario s = translated(400, 400, 0, 0);
    s.meta.used_up_to = 15000;
    for (uint16_t& v : s.reference) v = std::min<uint16_t>(v, 14000);
    s.frame = s.reference;
    for (size_t clipped : {294u, 295u}) {
        auto ref = s.reference;
        for (size_t k = 0; k < clipped; ++k) ref[(10 + k / 100) * 400 + 10 + (k % 100) * 3] = k % 2 ? 15000 : 16000;
        // Clipping in the frame alone is not tested.
        auto frame = ref;
        auto m = match_patch(ref, s.frame, s.meta, Motion{}, 0, 0, 384);
        EXPECT_EQ(m.has_value(), clipped == 294) << clipped;
        auto only_frame = match_patch(s.reference, frame, s.meta, Motion{}, 0, 0, 384);
        EXPECT_TRUE(only_frame.has_value()) << clipped;
    }
}

TEST(MatchPatch, AFlatReferenceWindowExplainsNothing) {
    // Nothing to measure against: the shift stays 0 and every patch agrees, so such
    // matches must not count as real ones, or a black reference would look perfectly
    // aligned. They carry next to no information, so the fit hardly feels them.
    Scenario s = translated(500, 500, 0, 0);
    std::vector<uint16_t> black(s.reference.size(), 0);
    std::vector<uint16_t> grey(s.reference.size(), 3000);
    for (const auto& [reference, frame] : {std::pair{&black, &s.reference}, std::pair{&grey, &grey}}) {
        auto m = match_patch(*reference, *frame, s.meta, Motion{}, 40, 40, 384);
        ASSERT_TRUE(m);
        EXPECT_FALSE(m->explained);
        EXPECT_LT(m->m00, 1e-5);
        EXPECT_LT(m->m11, 1e-5);
    }
    // Detail along one direction measures that direction, and is kept for the fit to weigh.
    std::vector<uint16_t> ramp(s.reference.size());
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<uint16_t>(2000 + (i % 500) * 8);
    auto m = match_patch(ramp, ramp, s.meta, Motion{}, 40, 40, 384);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->explained);
    EXPECT_GT(m->m00, 1e6);
    EXPECT_LT(m->m11, 1e-3);
}

TEST(MatchPatches, SucceedingMatchesInPatchOrder) {
    Scenario s = translated(900, 500, 0.5, 0.25);
    const std::vector<PatchCorner> patches = {{40, 40}, {40, 800}, {60, 300}, {320, 0}, {20, 500}};
    auto matches = match_patches(patches, s.reference, s.frame, s.meta, Motion{}, 200);
    ASSERT_EQ(matches.size(), 3u);  // (40, 800) and (320, 0) leave the mosaic
    EXPECT_EQ(matches[0].cx, 140);
    EXPECT_EQ(matches[1].cx, 400);
    EXPECT_EQ(matches[2].cx, 600);
    EXPECT_EQ(matches[2].cy, 120);
    for (const auto& m : matches) {
        EXPECT_NEAR(m.tx, 0.5, 0.01);
        EXPECT_NEAR(m.ty, 0.25, 0.01);
    }
}
