// The merge of a region: windows and margins, source rectangles, signs, the starting
// picture, the shadow iterations and whole merges of small synthetic bursts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "base/pool.hpp"
#include "gpu/gpu.hpp"
#include "merge/passes.hpp"
#include "merge/region.hpp"
#include "merge/shadow.hpp"
#include "support/bursts.hpp"

namespace quirn {
namespace {

// The merges of these tests go through the graphics path wherever there is a device, a
// software one too, and through the processor's with QUIRN_CPU set.
const bool kSoftwareGpu = setenv(kSoftwareGpuOptIn, "", 0) == 0;

using namespace test;

const std::vector<Motion> kFourShifts = {translation(0, 0), translation(1.0, 0), translation(0, 1.0),
                                         translation(0.5, 0.5)};

std::vector<Motion> eight_shifts() {
    return {translation(0, 0),       translation(0.37, -0.21), translation(-0.64, 0.45), translation(1.12, 0.83),
            translation(-0.28, -0.9), translation(0.71, 1.33),  translation(-1.05, 0.12), translation(0.5, -0.55)};
}

MergeSettings settings(size_t scale, bool signs = false) {
    MergeSettings s = merge_settings(scale);
    if (signs) s.merged_noise = NoiseModel{5e-5f, 5e-4f};
    return s;
}

// --- windows and source rectangles -------------------------------------------------

TEST(RegionWindow, MarginOf48ClippedAtThePictureEdges) {
    struct Case {
        size_t x, y, w, h;
        PhotositeRect want;
    };
    const Case cases[] = {
        {0, 0, 1024, 1024, {0, 0, 1072, 1072}},          // top-left: no margin there
        {1024, 1024, 1024, 1024, {976, 976, 2096, 2096}},  // inside: 48 all round
        {5120, 3072, 880, 928, {5072, 3024, 6000, 4000}},  // bottom-right: ends at W, H
        {512, 0, 512, 512, {464, 0, 1072, 560}},
        {30, 20, 10, 10, {0, 0, 88, 78}},  // corner closer than the margin
    };
    for (const Case& k : cases) {
        const PhotositeRect w = region_window(6000, 4000, k.y, k.x, k.w, k.h);
        EXPECT_EQ(w.x0, k.want.x0) << k.x << "," << k.y;
        EXPECT_EQ(w.y0, k.want.y0) << k.x << "," << k.y;
        EXPECT_EQ(w.x1, k.want.x1) << k.x << "," << k.y;
        EXPECT_EQ(w.y1, k.want.y1) << k.x << "," << k.y;
    }
}

TEST(SourceWindow, ReferenceGetsTheWindowWidenedByThreeClipped) {
    const DngMeta m = burst_meta(400, 300);
    EXPECT_EQ(source_window(Motion{}, m, 100, 50, 120, 80), (PhotositeRect{47, 97, 173, 183}));
    EXPECT_EQ(source_window(Motion{}, m, 0, 0, 120, 80), (PhotositeRect{0, 0, 123, 83}));
    EXPECT_EQ(source_window(Motion{}, m, 220, 280, 120, 80), (PhotositeRect{277, 217, 400, 300}));
}

TEST(SourceWindow, FollowsTheInverseMotion) {
    const DngMeta m = burst_meta(400, 300);
    // A frame whose photosites land 10.4 to the right and 5.5 up: the window's photosites
    // come from 10.4 further left and 5.5 further down.
    EXPECT_EQ(source_window(translation(10.4, -5.5), m, 100, 50, 120, 80), (PhotositeRect{36, 102, 163, 189}));
    // A window that maps wholly beside the frame gets an empty rectangle.
    const PhotositeRect beside = source_window(translation(-500, 0), m, 100, 50, 120, 80);
    EXPECT_EQ(beside.area(), 0u);
    EXPECT_EQ(beside.x0, 400u);
}

TEST(SourceWindow, CoversEveryPhotositeThatLandsInTheWindowUnderRotation) {
    const DngMeta m = burst_meta(600, 400);
    Motion rot;  // a slight rotation and zoom with some perspective
    rot.m = {1.3, 0.004, -0.006, -0.8, 0.006, 0.004, 0.001, -0.0007};
    const size_t x0 = 200, y0 = 100, w = 150, h = 120;
    const PhotositeRect r = source_window(rot, m, y0, x0, w, h);
    for (size_t y = 0; y < m.height; ++y)
        for (size_t x = 0; x < m.width; ++x) {
            const auto d = rot.displacement(double(x), double(y), 600, 400);
            const double lx = x + d[0], ly = y + d[1];
            if (lx >= x0 && lx <= x0 + w && ly >= y0 && ly <= y0 + h) {
                ASSERT_TRUE(x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1) << x << "," << y;
            }
        }
}

TEST(SampleSigns, SplitMixOfThePhotositeAndFrame) {
    // SplitMix64's finaliser of 0x9E3779B97F4A7C15 (photosite (0, 0) of frame 0) is
    // 0xE220A8397B1DCDAF, odd: -1.
    const std::vector<int8_t> s = sample_signs({0, 0, 1, 1}, 0);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0], -1.0f);

    // The same photosite of the same frame has the same sign in every rectangle.
    const std::vector<int8_t> a = sample_signs({10, 20, 30, 40}, 3);
    const std::vector<int8_t> b = sample_signs({15, 25, 35, 45}, 3);
    for (size_t y = 25; y < 40; ++y)
        for (size_t x = 15; x < 30; ++x) EXPECT_EQ(a[(y - 20) * 20 + (x - 10)], b[(y - 25) * 20 + (x - 15)]);

    // Signs are balanced and differ between frames.
    const std::vector<int8_t> c = sample_signs({10, 20, 30, 40}, 4);
    double sum = 0;
    size_t differ = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_TRUE(a[i] == 1.0f || a[i] == -1.0f);
        sum += a[i];
        differ += a[i] != c[i];
    }
    EXPECT_LT(std::fabs(sum), 60.0);
    EXPECT_GT(differ, 120u);
}

// --- the starting picture ----------------------------------------------------------

TEST(StartingPicture, ClippedReferenceSamplesEnterAtTheirPlainLevel) {
    Burst b = make_burst(128, 96, [](double, double, size_t) { return 0.4; }, {Motion{}, translation(1, 0)}, false);
    // Clip a few photosites of the reference to the white level.
    for (size_t i : {size_t(40 * 128 + 40), size_t(40 * 128 + 41), size_t(41 * 128 + 40), size_t(41 * 128 + 41)})
        b.samples[0][i] = static_cast<uint16_t>(kWhite);
    b.meta.used_up_to = 16000;
    const MergeInput in = b.input();
    const ColorImage start = starting_picture(in, 32, 32, 40, 40);
    ASSERT_EQ(start.width(), 40u);
    ASSERT_EQ(start.height(), 40u);
    for (size_t c = 0; c < 3; ++c)
        for (float v : start[c].data) ASSERT_FALSE(std::isnan(v));
    // Photosite (40, 40) is red: its red value is the plain level 1.
    EXPECT_FLOAT_EQ(start.red.at(8, 8), 1.0f);
    EXPECT_FLOAT_EQ(start.green.at(9, 8), 1.0f);
    // Far from the clipped block the constant comes back.
    EXPECT_NEAR(start.green.at(30, 30), 0.4f, 1e-4);
}

// --- whole merges ------------------------------------------------------------------

// A constant scene merges to that constant, at both scales, with and without signs,
// and every main pass leaves it so.
TEST(MergeTile, ConstantSceneMergesToTheConstant) {
    const double v = 0.3125;
    const Burst b = make_burst(160, 128, [&](double, double, size_t) { return v; }, kFourShifts, false);
    const MergeInput in = b.input();
    const float level = static_cast<float>((to_raw(v) - kBlack) / (kWhite - kBlack));
    for (size_t scale : {size_t{1}, size_t{2}})
        for (bool signs : {false, true}) {
            const ColorImage out = merge_tile(in, 32, 64, 64, 48, settings(scale, signs));
            ASSERT_EQ(out.width(), 64 * scale);
            ASSERT_EQ(out.height(), 48 * scale);
            for (size_t c = 0; c < 3; ++c)
                for (float x : out[c].data) ASSERT_NEAR(x, level, 2e-6) << "scale " << scale << " signs " << signs;
        }

    // Pass by pass on one window.
    WindowSetUp set = set_up_window(in, region_window(160, 128, 32, 64, 64, 48), true);
    const ColorImage& start = set.start;
    std::vector<PreparedFrame>& frames = set.frames;
    for (size_t scale : {size_t{1}, size_t{2}}) {
        const MainPassSettings s = pass_settings(in, set.window, scale);
        const TapTable taps = gaussian_tap_table(s.sigma);
        ColorImage picture = enlarge_color(start, scale);
        ColorImage noise = zero_color(picture);
        for (size_t step = 0; step <= 4; ++step) {
            main_pass(step, frames, in.motions, s, taps, picture, &noise);
            for (size_t c = 0; c < 3; ++c)
                for (float x : picture[c].data) ASSERT_NEAR(x, level, 2e-6) << "scale " << scale << " step " << step;
        }
    }
}

// At the picture's own edges the window has no margin: the crop offset is 0 and the
// outermost pixels, which no usable sample reaches at scale 1, keep the starting picture.
TEST(MergeTile, RegionAtThePictureEdgeHasNoMargin) {
    const Scene ramp = [](double x, double y, size_t c) { return 0.2 + 0.002 * x + 0.001 * y + 0.02 * c; };
    const Burst b = make_burst(128, 96, ramp, kFourShifts, false);
    const MergeInput in = b.input();
    // Top-left region: its window starts at (0, 0).
    const ColorImage tl = merge_tile(in, 0, 0, 64, 48, settings(1));
    const PhotositeRect w = region_window(128, 96, 0, 0, 64, 48);
    ASSERT_EQ(w.x0, 0u);
    ASSERT_EQ(w.y0, 0u);
    const ColorImage start = starting_picture(in, 0, 0, w.width(), w.height());
    for (size_t c = 0; c < 3; ++c) {
        for (size_t x = 0; x < 64; ++x) EXPECT_EQ(tl[c].at(x, 0), start[c].at(x, 0)) << "c " << c << " x " << x;
        for (size_t y = 0; y < 48; ++y) EXPECT_EQ(tl[c].at(0, y), start[c].at(0, y)) << "c " << c << " y " << y;
    }
    // Bottom-right region, narrower than the others: the window ends at W and H and the
    // last two columns and rows keep the start.
    const ColorImage br = merge_tile(in, 48, 64, 64, 48, settings(1));
    ASSERT_EQ(br.width(), 64u);
    ASSERT_EQ(br.height(), 48u);
    const PhotositeRect wb = region_window(128, 96, 48, 64, 64, 48);
    ASSERT_EQ(wb.x1, 128u);
    ASSERT_EQ(wb.y1, 96u);
    const ColorImage sb = starting_picture(in, wb.y0, wb.x0, wb.width(), wb.height());
    const size_t ox = 64 - wb.x0, oy = 48 - wb.y0;
    for (size_t c = 0; c < 3; ++c)
        for (size_t i = 0; i < 48; ++i) {
            EXPECT_EQ(br[c].at(63, i), sb[c].at(ox + 63, oy + i));
            EXPECT_EQ(br[c].at(62, i), sb[c].at(ox + 62, oy + i));
        }
    // Inside, the merge follows the ramp (a green pixel is measured by several frames).
    EXPECT_NEAR(tl.green.at(30, 20), 0.2 + 0.06 + 0.02 + 0.02, 2e-3);
    // The whole-region picture at scale 2 has the exact size of the region.
    const ColorImage s2 = merge_tile(in, 48, 64, 64, 48, settings(2, true));
    EXPECT_EQ(s2.width(), 128u);
    EXPECT_EQ(s2.height(), 96u);
}

// Samples land where their motion puts them: a linear ramp (which the cubic B-spline
// reproduces) seen through sub-photosite shifts, a slight rotation and perspective
// merges back to the ramp. At scale 1 to about the frames' quantisation; at scale 2 the
// passes converge more slowly, yet a misplacement of a quarter photosite (0.0012 here)
// would show.
TEST(MergeTile, RampThroughRotatedFramesMergesToTheRamp) {
    const Scene ramp = [](double x, double y, size_t c) { return 0.1 + 0.003 * x + 0.002 * y + 0.05 * double(c); };
    std::vector<Motion> motions = eight_shifts();
    motions[2].m = {-0.64, 0.002, -0.003, 0.45, 0.003, 0.002, 0.0005, -0.0004};
    motions[5].m = {0.71, -0.001, 0.004, 1.33, -0.004, -0.001, -0.0003, 0.0006};
    const Burst b = make_burst(192, 160, ramp, motions, false);
    const MergeInput in = b.input();
    for (const auto& [scale, bound] : {std::pair{size_t{1}, 4e-4}, std::pair{size_t{2}, 9e-4}}) {
        const ColorImage out = merge_tile(in, 48, 48, 96, 64, settings(scale));
        double worst = 0;
        for (size_t c = 0; c < 3; ++c)
            for (size_t y = 0; y < 64 * scale; ++y)
                for (size_t x = 0; x < 96 * scale; ++x) {
                    // Output pixel (x, y) sits at reference (48 + (x + 0.5) / scale - 0.5, ...).
                    const double rx = 48 + (double(x) + 0.5) / double(scale) - 0.5;
                    const double ry = 48 + (double(y) + 0.5) / double(scale) - 0.5;
                    worst = std::max(worst, std::fabs(out[c].at(x, y) - ramp(rx, ry, c)));
                }
        EXPECT_LT(worst, bound) << "scale " << scale;
    }
}

// A bright square pasted into one frame only is rejected by the robust passes: over the
// object the merged green (seen by every frame at half its photosites) stays within
// about a sample's noise of the clean burst's merge, where a merge without the robust
// passes keeps several times that. Red and blue, seen by fewer samples per pixel, are
// left to the harness.
TEST(MergeTile, MovingObjectInOneFrameIsRejected) {
    const Scene scene = [](double x, double y, size_t c) {
        return 0.25 + 0.05 * std::sin(0.11 * x) * std::cos(0.09 * y) + 0.03 * double(c);
    };
    const Burst clean = make_burst(192, 160, scene, eight_shifts(), true);
    Burst dirty = clean;
    // Frame 3 sees a bright object over photosites 80 ... 87 of both axes; it lands at
    // 81.1 ... 88.1 across and 80.8 ... 87.8 down on the reference.
    for (size_t y = 80; y < 88; ++y)
        for (size_t x = 80; x < 88; ++x) dirty.samples[3][y * 192 + x] = to_raw(0.6);
    const double sigma = std::sqrt(0.3 * 1e-4 + 1e-6);  // one sample's noise at the level
    for (size_t scale : {size_t{1}, size_t{2}}) {
        auto green_bias = [&](size_t passes) {
            MergeSettings s = settings(scale);
            s.passes = passes;
            const ColorImage a = merge_tile(clean.input(), 48, 48, 96, 96, s);
            const ColorImage b = merge_tile(dirty.input(), 48, 48, 96, 96, s);
            double diff = 0;
            size_t n = 0;
            for (size_t y = 33 * scale; y < 41 * scale; ++y)
                for (size_t x = 33 * scale; x < 41 * scale; ++x) {
                    diff += double(b.green.at(x, y)) - double(a.green.at(x, y));
                    ++n;
                }
            return diff / double(n);
        };
        const double robust = green_bias(4);
        const double plain = green_bias(1);  // passes 0 and 1 only: nothing dropped
        EXPECT_GT(plain, 5 * sigma) << "scale " << scale;
        EXPECT_LT(std::fabs(robust), 1.5 * sigma) << "scale " << scale;
        EXPECT_LT(std::fabs(robust), 0.25 * plain) << "scale " << scale;
    }
}

// Frames turned and tilted as well as shifted by fractions: their rows land on slanted
// lines of the tile, so a band of tile rows takes parts of many source rows.
std::vector<Motion> turned_shifts() {
    std::vector<Motion> ms = eight_shifts();
    for (size_t k = 1; k < ms.size(); ++k) {
        const double turn = 0.004 * (double(k) - 4.0);
        ms[k].m[2] = turn * 128;
        ms[k].m[4] = -turn * 128;
        ms[k].m[6] = 0.3 * turn;
        ms[k].m[7] = -0.2 * turn;
    }
    return ms;
}

bool same_bits(const ColorImage& a, const ColorImage& b) {
    for (size_t c = 0; c < 3; ++c)
        if (a[c].data.size() != b[c].data.size() ||
            std::memcmp(a[c].data.data(), b[c].data.data(), a[c].data.size() * 4) != 0)
            return false;
    return true;
}

// The passes split the tile into bands of rows: any band height gives the bits of one
// band over the whole tile, at both scales, with signs, for the soft merge too.
TEST(MainPasses, BandsOfAnyHeightGiveTheSameBits) {
    const Scene scene = [](double x, double y, size_t c) {
        return 0.3 + 0.2 * std::sin(0.9 * x + 0.4 * y) * std::cos(0.7 * y) + 0.03 * double(c);
    };
    const Burst b = make_burst(192, 160, scene, turned_shifts(), true, 5);
    const MergeInput in = b.input();
    const WindowSetUp set = set_up_window(in, region_window(192, 160, 48, 64, 64, 64), true);
    const ColorImage& start = set.start;
    const std::vector<PreparedFrame>& frames = set.frames;
    for (size_t scale : {size_t{1}, size_t{2}}) {
        MainPassSettings s = pass_settings(in, set.window, scale);
        auto run = [&](size_t band_rows) {
            s.band_rows = band_rows;
            ColorImage picture = enlarge_color(start, scale);
            ColorImage noise = zero_color(picture);
            main_passes(frames, in.motions, s, picture, &noise);
            return std::pair{std::move(picture), std::move(noise)};
        };
        const auto whole = run(s.geometry.height);
        for (size_t rows : {size_t{1}, size_t{5}, size_t{64}}) {
            const auto banded = run(rows);
            EXPECT_TRUE(same_bits(whole.first, banded.first)) << "scale " << scale << ", bands of " << rows;
            EXPECT_TRUE(same_bits(whole.second, banded.second)) << "scale " << scale << ", bands of " << rows;
        }
    }
    const TileGeometry g = pass_settings(in, set.window, 1).geometry;  // the soft merge works at scale 1
    const ColorImage whole = soft_merge(frames, in.motions, g, start, g.height);
    for (size_t rows : {size_t{1}, size_t{7}})
        EXPECT_TRUE(same_bits(whole, soft_merge(frames, in.motions, g, start, rows))) << "bands of " << rows;
}

// One thread or eight: the same bits.
TEST(MergeTile, ThreadCountDoesNotChangeTheResult) {
    const Scene scene = [](double x, double y, size_t c) {
        return 0.3 + 0.1 * std::sin(0.2 * x + 0.1 * y) + 0.05 * std::cos(0.31 * y) + 0.02 * double(c);
    };
    Burst b = make_burst(256, 192, scene, eight_shifts(), true, 11);
    const MergeInput in = b.input();
    const MergeSettings s = settings(2, true);
    auto merge_all = [&] {
        return parallel_map(12, [&](size_t i) {
            const size_t x = (i % 4) * 64, y = (i / 4) * 64;
            return merge_tile(in, y, x, 64, 64, s);
        });
    };
    ASSERT_TRUE(init_pool(1));
    const auto one = merge_all();
    ASSERT_TRUE(init_pool(8));
    const auto eight = merge_all();
    ASSERT_TRUE(init_pool(0));
    ASSERT_EQ(one.size(), eight.size());
    for (size_t i = 0; i < one.size(); ++i)
        for (size_t c = 0; c < 3; ++c) {
            ASSERT_EQ(one[i][c].data.size(), eight[i][c].data.size());
            EXPECT_EQ(std::memcmp(one[i][c].data.data(), eight[i][c].data.data(), one[i][c].data.size() * 4), 0)
                << "region " << i << " colour " << c;
        }
}

// A frame whose motion carries the window beside the frame has an empty source and
// changes nothing: the merge is bit for bit that of the other frames.
TEST(MergeTile, FrameMappedBesideTheWindowContributesNothing) {
    const Scene scene = [](double x, double y, size_t c) { return 0.3 + 0.1 * std::sin(0.3 * x + 0.2 * y) + 0.02 * double(c); };
    std::vector<Motion> motions = kFourShifts;
    const Burst three = make_burst(160, 128, scene, {motions[0], motions[1], motions[2]}, true, 3);
    Burst four = three;
    four.motions.push_back(translation(-400, 0));
    four.samples.push_back(three.samples[1]);
    const MergeInput in3 = three.input();
    const MergeInput in4 = four.input();
    const PhotositeRect w = region_window(160, 128, 32, 32, 64, 64);
    EXPECT_EQ(source_window(in4.motions[3], in4.meta, w.y0, w.x0, w.width(), w.height()).area(), 0u);
    for (size_t scale : {size_t{1}, size_t{2}}) {
        const ColorImage a = merge_tile(in3, 32, 32, 64, 64, settings(scale, true));
        const ColorImage b = merge_tile(in4, 32, 32, 64, 64, settings(scale, true));
        for (size_t c = 0; c < 3; ++c)
            EXPECT_EQ(std::memcmp(a[c].data.data(), b[c].data.data(), a[c].data.size() * 4), 0) << "scale " << scale;
    }
}

TEST(MergeWindow, SignsAndNoiseImageOnlyWithAMergedNoiseModel) {
    const Burst b = make_burst(128, 96, [](double, double, size_t) { return 0.3; }, kFourShifts, true);
    const MergeInput in = b.input();
    const ColorImage start = starting_picture(in, 16, 16, 64, 48);
    const MergedWindow plain = merge_window(in, start, 16, 16, settings(1), false);
    EXPECT_FALSE(plain.noise.has_value());
    for (const PreparedFrame& f : plain.frames) EXPECT_TRUE(f.signs.empty());
    const MergedWindow signed_ = merge_window(in, start, 16, 16, settings(2, true), false);
    ASSERT_TRUE(signed_.noise.has_value());
    EXPECT_EQ(signed_.noise->width(), 128u);
    EXPECT_EQ(signed_.noise->height(), 96u);
    ASSERT_EQ(signed_.frames.size(), 4u);
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(signed_.frames[k].signs, sample_signs(signed_.frames[k].source, k));
    // Merged signs: well below 1 where several samples meet, never all cancelled.
    double sq = 0;
    for (size_t c = 0; c < 3; ++c)
        for (float v : (*signed_.noise)[c].data) sq += double(v) * v;
    const double rms = std::sqrt(sq / (3.0 * 128 * 96));
    EXPECT_GT(rms, 0.1);
    EXPECT_LT(rms, 0.9);
    // The values merge exactly as without signs.
    const MergedWindow plain2 = merge_window(in, start, 16, 16, settings(2), false);
    for (size_t c = 0; c < 3; ++c)
        for (size_t i = 0; i < plain2.picture[c].data.size(); ++i)
            ASSERT_EQ(plain2.picture[c].data[i], signed_.picture[c].data[i]);
}

// --- shadow iterations -------------------------------------------------------------

TEST(ShadowIterations, NoIterationsLeaveTheSamplesAsPrepared) {
    const Burst b = make_burst(128, 96, [](double x, double, size_t) { return 0.2 + 0.001 * x; }, kFourShifts, true);
    const MergeInput in = b.input();
    const ColorImage start = starting_picture(in, 16, 16, 64, 48);
    MergeSettings s = settings(1);
    s.shadow_iterations = 0;
    const MergedWindow w = merge_window(in, start, 16, 16, s, false);
    const auto prepared = prepare_frames(in, 16, 16, 64, 48, false);
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(std::memcmp(w.frames[k].samples.data(), prepared[k].samples.data(), prepared[k].samples.size() * 4), 0);
}

// A frame whose red photosites are 8% darker than the others' is corrected there, and
// only there; the frames handed back carry the corrections.
TEST(ShadowIterations, CorrectsOnePositionOfOneFrame) {
    const double v = 0.4;
    Burst b = make_burst(192, 160, [&](double, double, size_t) { return v; }, eight_shifts(), false);
    for (size_t y = 0; y < 160; y += 2)
        for (size_t x = 0; x < 192; x += 2) b.samples[2][y * 192 + x] = to_raw(v * 0.92);
    const MergeInput in = b.input();
    const ColorImage start = starting_picture(in, 32, 32, 128, 96);
    // keep_samples: the graphics processor hands the corrected samples back too.
    const MergedWindow w = merge_window(in, start, 32, 32, settings(1), true);
    const auto before = prepare_frames(in, 32, 32, 128, 96, false);
    // Mean change per 2x2 position of frame 2 over the middle of its source.
    const PhotositeRect& r = w.frames[2].source;
    std::array<double, 4> change{};
    std::array<size_t, 4> count{};
    for (size_t y = r.y0 + 24; y < r.y1 - 24; ++y)
        for (size_t x = r.x0 + 24; x < r.x1 - 24; ++x) {
            const size_t i = (y - r.y0) * r.width() + (x - r.x0);
            const size_t p = 2 * (y & 1) + (x & 1);
            change[p] += w.frames[2].samples[i] - before[2].samples[i];
            ++count[p];
        }
    for (size_t p = 0; p < 4; ++p) change[p] /= double(count[p]);
    // Red is raised towards the others (most of the 0.032 gap); the rest hardly moves.
    EXPECT_GT(change[0], 0.6 * 0.032);
    EXPECT_LT(change[0], 1.05 * 0.032);
    for (size_t p = 1; p < 4; ++p) EXPECT_LT(std::fabs(change[p]), 0.004) << "position " << p;
    // The merged red there is close to the other frames' level.
    EXPECT_NEAR(w.picture.red.at(64, 48), v, 0.006);
}

// The mean absolute change the shadow iterations made to frame k's samples, over its
// source less 24 photosites at each edge, and the same over the samples where inside()
// holds (absolute photosite coordinates).
struct Change {
    double all = 0;
    double inside = 0;
};
Change shadow_change(const MergeInput& in, size_t k, const std::function<bool(size_t, size_t)>& inside) {
    const ColorImage start = starting_picture(in, 32, 32, 128, 96);
    // keep_samples: the graphics processor hands the corrected samples back too.
    const MergedWindow w = merge_window(in, start, 32, 32, settings(1), true);
    const auto before = prepare_frames(in, 32, 32, 128, 96, false);
    const PhotositeRect& r = w.frames[k].source;
    double all = 0, in_sum = 0;
    size_t n = 0, n_in = 0;
    for (size_t y = r.y0 + 24; y < r.y1 - 24; ++y)
        for (size_t x = r.x0 + 24; x < r.x1 - 24; ++x) {
            const size_t i = (y - r.y0) * r.width() + (x - r.x0);
            const double d = std::fabs(double(w.frames[k].samples[i]) - before[k].samples[i]);
            all += d;
            ++n;
            if (inside(x, y)) {
                in_sum += d;
                ++n_in;
            }
        }
    return {all / double(n), n_in ? in_sum / double(n_in) : 0.0};
}

// Detail down to the finest period, seen through whole-photosite shifts: the soft merge
// smooths it away, so every frame and 2x2 position differs from the soft picture by a
// large error of one sign, which is texture and must not be taken for light.
TEST(ShadowIterations, FinestTextureGetsNoCorrection) {
    struct Case {
        const char* name;
        Scene scene;
        double contrast;  // half the swing between light and dark
    };
    auto around = [](double x, double y) { return std::floor(x + 0.5) + std::floor(y + 0.5); };
    // A test chart's checkerboard of photosites, light (0.8) on dark (0.06), with the
    // squares' corners (ox, oy) off the photosites': each photosite's mean is its own
    // square's share (1 - ox)(1 - oy) + ox oy of the one colour, the rest of the other.
    auto chart_checker = [&](double ox, double oy) {
        return [=](double x, double y, size_t) {
            const double share = (1 - ox) * (1 - oy) + ox * oy;
            const bool light = std::fmod(around(x, y), 2.0) == 0;
            return light ? share * 0.8 + (1 - share) * 0.06 : share * 0.06 + (1 - share) * 0.8;
        };
    };
    const Case cases[] = {
        {"bars across x, period 2", [](double x, double, size_t) { return 0.3 + 0.1 * std::cos(3.14159265358979 * x); }, 0.1},
        {"bars across y, period 2", [](double, double y, size_t) { return 0.3 + 0.1 * std::cos(3.14159265358979 * y); }, 0.1},
        {"checkerboard of photosites", [&](double x, double y, size_t) { return std::fmod(around(x, y), 2.0) == 0 ? 0.4 : 0.2; },
         0.1},
        {"bars across x, period 3", [](double x, double, size_t) { return 0.3 + 0.1 * std::cos(2.0943951023932 * x); }, 0.1},
        {"checkerboard of 2x2 blocks",
         [&](double x, double y, size_t) { return std::fmod(around(x / 2 - 0.25, y / 2 - 0.25), 2.0) == 0 ? 0.4 : 0.2; }, 0.1},
        {"checkerboard of photosites, light on dark", chart_checker(0, 0), 0.37},
        {"checkerboard of photosites, light on dark, squares off the photosites", chart_checker(0.3, 0.2), 0.37 * 0.24},
    };
    const std::vector<Motion> shifts = {translation(0, 0), translation(1, 0), translation(0, 1), translation(1, 1)};
    for (const Case& c : cases) {
        const Burst b = make_burst(192, 160, c.scene, shifts, false);
        const MergeInput in = b.input();
        for (size_t k = 0; k < 4; ++k) {
            const Change ch = shadow_change(in, k, [](size_t, size_t) { return false; });
            // The corrections stay below 1 % of the contrast.
            EXPECT_LT(ch.all, 0.01 * c.contrast) << c.name << ", frame " << k;
        }
    }
}

// A soft shadow of 25 % depth that only one frame saw, over a gentle ramp with some
// texture of period 2: the frame is raised there most of the way to the others' light.
TEST(ShadowIterations, SoftShadowOfOneFrameIsCorrected) {
    const Scene scene = [](double x, double y, size_t) {
        return 0.25 + 0.001 * x + 0.0005 * y + 0.002 * std::cos(3.14159265358979 * x);
    };
    Burst b = make_burst(192, 160, scene, eight_shifts(), false);
    const double cx = 96, cy = 80, radius = 20;
    auto shadow = [&](size_t x, size_t y) {
        const double r2 = (double(x) - cx) * (double(x) - cx) + (double(y) - cy) * (double(y) - cy);
        return 0.25 * std::exp(-0.5 * r2 / (radius * radius));
    };
    // Frame 3's photosites see the scene where they land, darkened.
    const Motion& m = b.motions[3];
    for (size_t y = 0; y < 160; ++y)
        for (size_t x = 0; x < 192; ++x) {
            const auto d = m.displacement(double(x), double(y), 192, 160);
            const size_t c = b.meta.cfa[2 * (y & 1) + (x & 1)];
            b.samples[3][y * 192 + x] = to_raw(scene(x + d[0], y + d[1], c) * (1.0 - shadow(x, y)));
        }
    const MergeInput in = b.input();
    // Within 10 photosites of the centre the shadow takes 0.055 ... 0.075 off the level.
    auto centre = [&](size_t x, size_t y) { return shadow(x, y) > 0.25 * 0.88; };
    const Change ch = shadow_change(in, 3, centre);
    const double depth = 0.25 * 0.94 * (0.25 + 0.001 * cx + 0.0005 * cy);
    EXPECT_GT(ch.inside, 0.7 * depth);
    EXPECT_LT(ch.inside, 1.1 * depth);
    // The other frames move only by the shadowed frame's share of the soft picture.
    for (size_t k : {0u, 1u, 2u}) EXPECT_LT(shadow_change(in, k, centre).inside, 0.2 * depth) << "frame " << k;
}

// Where texture is strong everywhere, the flat share stays small and nothing is corrected.
TEST(ShadowIterations, StrongTextureGetsNoCorrection) {
    const TileGeometry g = [] {
        TileGeometry t;
        t.width = 64;
        t.height = 64;
        t.cfa = {0, 1, 1, 2};
        t.frame_width = 64;
        t.frame_height = 64;
        return t;
    }();
    // A checkerboard of 2 x 2 blocks: slopes far above the flatness scale.
    ColorImage soft(64, 64);
    for (size_t c = 0; c < 3; ++c)
        for (size_t y = 0; y < 64; ++y)
            for (size_t x = 0; x < 64; ++x) soft[c].at(x, y) = ((x / 2 + y / 2) & 1) ? 0.8f : 0.1f;
    const ColorImage coef = color_spline_coefficients(soft);
    PreparedFrame f;
    f.source = {0, 0, 64, 64};
    f.samples.assign(64 * 64, 0.45f);  // errors of +-0.35: large
    ShadowSettings s;
    s.geometry = g;
    s.shot = 1e-4f;
    s.read = 1e-3f;
    CellPlanes cells = empty_cells(f.source);
    EXPECT_EQ(cells.all.width, 10u);
    EXPECT_EQ(cells.all.height, 10u);
    collect_cells(f, Motion{}, s, coef, cells);
    blur_cell_planes(cells.total, 1.5f);
    blur_cell_planes(cells.count, 1.5f);
    cells.all = blur(cells.all, 1.5f, true);
    fix_cells(cells);
    for (size_t p = 0; p < 4; ++p)
        for (float t : cells.total[p].data) EXPECT_EQ(t, 0.0f);
    const std::vector<float> before = f.samples;
    apply_cells(f, cells);
    EXPECT_EQ(f.samples, before);
}

// Each present sample loses the bilinear value of its own position's corrections at its
// place among the cells, to the bit; a missing one stays missing.
TEST(ShadowIterations, ApplySubtractsEachPositionsBilinearCorrection) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-0.01f, 0.01f);
    for (const PhotositeRect src : {PhotositeRect{3, 5, 3 + 29, 5 + 21}, PhotositeRect{8, 2, 8 + 40, 2 + 17}}) {
        CellPlanes cells = empty_cells(src);
        for (Plane& t : cells.total)
            for (float& v : t.data) v = u(rng);
        PreparedFrame f;
        f.source = src;
        for (size_t i = 0; i < src.area(); ++i)
            f.samples.push_back(i % 11 == 3 ? std::numeric_limits<float>::quiet_NaN() : 0.3f + u(rng));
        const std::vector<float> before = f.samples;
        apply_cells(f, cells);
        for (size_t ly = 0; ly < src.height(); ++ly)
            for (size_t lx = 0; lx < src.width(); ++lx) {
                const size_t i = ly * src.width() + lx;
                if (std::isnan(before[i])) {
                    EXPECT_TRUE(std::isnan(f.samples[i]));
                    continue;
                }
                const size_t pos = (((src.y0 + ly) & 1) << 1) | ((src.x0 + lx) & 1);
                const float cx = std::clamp((lx + 0.5f) / 8.0f - 0.5f, 0.0f, cells.all.width - 1.0f);
                const float cy = std::clamp((ly + 0.5f) / 8.0f - 0.5f, 0.0f, cells.all.height - 1.0f);
                const float want = before[i] - interpolate_linear(cells.total[pos], cy, cx);
                ASSERT_EQ(std::memcmp(&f.samples[i], &want, sizeof want), 0)
                    << lx << "," << ly << ": " << f.samples[i] << " against " << want;
            }
    }
}

// A sample's part in a cell's total is its error clamped to the robust limit, weighted
// by how flat the soft picture is there.
TEST(ShadowIterations, CollectClampsEachErrorToTheLimit) {
    TileGeometry g;
    g.width = 32;
    g.height = 32;
    g.cfa = {0, 1, 1, 2};
    g.frame_width = 32;
    g.frame_height = 32;
    ColorImage soft(32, 32);
    for (size_t c = 0; c < 3; ++c) std::fill(soft[c].data.begin(), soft[c].data.end(), 0.2f);
    const ColorImage coef = color_spline_coefficients(soft);
    PreparedFrame f;
    f.source = {0, 0, 32, 32};
    f.samples.assign(32 * 32, std::numeric_limits<float>::quiet_NaN());
    f.samples[10 * 32 + 10] = 0.9f;   // red, far above
    f.samples[10 * 32 + 11] = 0.21f;  // green, within the limit
    ShadowSettings s;
    s.geometry = g;
    s.shot = 1e-4f;
    s.read = 1e-3f;
    CellPlanes cells = empty_cells(f.source);
    collect_cells(f, Motion{}, s, coef, cells);
    const float limit = 8.0f * std::sqrt(0.2f * 1e-4f + 1e-6f) + 0.15f * 0.2f;
    EXPECT_NEAR(cells.total[0].at(1, 1), limit, 1e-5);
    EXPECT_NEAR(cells.count[0].at(1, 1), 1.0f, 1e-5);  // flat: full weight
    EXPECT_NEAR(cells.total[1].at(1, 1), 0.01f, 1e-5);
    EXPECT_EQ(cells.all.at(1, 1), 2.0f);
    float others = 0;
    for (size_t p = 0; p < 4; ++p)
        for (size_t i = 0; i < cells.all.size(); ++i)
            if (i != 1 * cells.all.width + 1) others += std::fabs(cells.total[p].data[i]) + cells.all.data[i];
    EXPECT_EQ(others, 0.0f);
}

}  // namespace
}  // namespace quirn
