#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "base/pool.hpp"
#include "burst.hpp"
#include "light/levels.hpp"

using namespace quirn;

namespace {

// An RGGB meta with a different black level per position, so that mixing positions up shows.
DngMeta test_meta(size_t w, size_t h) {
    DngMeta m;
    m.width = w;
    m.height = h;
    m.cfa = {0, 1, 1, 2};
    m.black = {510, 512, 514, 516};
    m.white = 16383;
    m.used_up_to = 16000;
    return m;
}

size_t pos(size_t x, size_t y) { return (x & 1) + 2 * (y & 1); }

float normalised(const DngMeta& m, uint16_t u, size_t p) { return (u - m.black[p]) / (m.white - m.black[p]); }

// A mosaic whose photosite (x, y) holds the level f(x, y, colour).
using LevelFn = std::function<double(double, double, size_t)>;
std::vector<uint16_t> mosaic(const DngMeta& m, const LevelFn& f) {
    std::vector<uint16_t> s(m.width * m.height);
    for (size_t y = 0; y < m.height; ++y)
        for (size_t x = 0; x < m.width; ++x) {
            const size_t p = pos(x, y);
            const double raw = m.black[p] + f(double(x), double(y), m.cfa[p]) * (m.white - m.black[p]);
            s[y * m.width + x] = static_cast<uint16_t>(std::clamp(std::lround(raw), 0L, 65535L));
        }
    return s;
}

// A smooth scene spanning about four exposure nodes, darker in red and blue than in
// green: every block's comparison with the reference is meaningful, so every block
// counts.
double scene(double x, double y, size_t colour) {
    const double tint[3] = {0.6, 1.0, 0.45};
    return tint[colour] * 0.15 * std::exp(1.2 * std::sin(x / 300.0) * std::cos(y / 225.0));
}

Motion shift(double dx, double dy) {
    Motion m;
    m.m[0] = dx;
    m.m[3] = dy;
    return m;
}

PhotositeRect whole(const DngMeta& m) { return {0, 0, m.width, m.height}; }

}  // namespace

TEST(Levels, ExposureZoneNodes) {
    struct Case {
        float level;
        float zone;
    };
    const Case cases[] = {
        {1.0f, 8.0f},            // white sits on node 8
        {std::exp2(-10.0f), 0},  // node 0
        {std::exp2(-5.0f), 4.0f},
        {0.5f, 7.2f},
        {2.378f, 8.999f},  // clamped below node 9
        {100.0f, 8.999f},
        {1e-4f, 0},  // below node 0
        {0, 0},
        {-0.3f, 0},  // below black
        {std::nanf(""), 0},
    };
    for (const Case& c : cases) EXPECT_NEAR(exposure_zone(c.level), c.zone, 1e-5) << c.level;
}

TEST(Levels, NodeLookupTableCoversRunsOf16) {
    const DngMeta m = test_meta(64, 64);
    for (size_t p = 0; p < 4; ++p) {
        const std::vector<ZoneEntry> t = exposure_zones(m, p);
        ASSERT_EQ(t.size(), 4096u);
        for (size_t e : {0u, 31u, 32u, 33u, 40u, 100u, 512u, 1023u, 1024u, 4095u}) {
            // Straightforward version in doubles, at the middle of the run.
            const double level = (16.0 * e + 8 - m.black[p]) / (m.white - m.black[p]);
            const double z = std::clamp((std::log2(std::max(level, 1e-9)) + 10) / 1.25, 0.0, 8.999);
            EXPECT_NEAR(t[e].node + t[e].fraction, z, 1e-4) << p << " " << e;
            EXPECT_EQ(t[e].node, static_cast<uint8_t>(std::floor(z + 1e-6))) << p << " " << e;
            EXPECT_LE(t[e].node, 8);
        }
        EXPECT_EQ(t[0].node, 0);  // below black: node coordinate 0
        EXPECT_EQ(t[0].fraction, 0.0f);
    }
}

TEST(Levels, BlockMeansPerPosition) {
    DngMeta m = test_meta(32, 32);
    std::vector<uint16_t> s(32 * 32);
    for (size_t y = 0; y < 32; ++y)
        for (size_t x = 0; x < 32; ++x) s[y * 32 + x] = static_cast<uint16_t>(1000 + 100 * pos(x, y) + x + 3 * y);
    const auto a = block_means(s, m, 16, 0);  // rows 16..31, columns 0..15
    ASSERT_TRUE(a);
    for (size_t p = 0; p < 4; ++p) {
        double sum = 0;
        for (size_t y = 16; y < 32; ++y)
            for (size_t x = 0; x < 16; ++x)
                if (pos(x, y) == p) sum += s[y * 32 + x];
        EXPECT_NEAR((*a)[p], (sum / 64 - m.black[p]) / (m.white - m.black[p]), 1e-6) << p;
    }
    // Position 3 of the block at (16, 0): columns 17, 19, ..., 31 and rows 1, 3, ..., 15.
    double mean3 = 1300 + 24 + 3 * 8;
    EXPECT_NEAR((*block_means(s, m, 0, 16))[3], (mean3 - 516) / (16383 - 516), 1e-6);

    // One sample at the trusted level drops the block; one below does not.
    s[20 * 32 + 5] = 16000;
    EXPECT_FALSE(block_means(s, m, 16, 0));
    EXPECT_TRUE(block_means(s, m, 0, 0));
    s[20 * 32 + 5] = 15999;
    EXPECT_TRUE(block_means(s, m, 16, 0));
}

TEST(Levels, ReferenceAgainstItselfGivesGainsOfOne) {
    // The burst maker's chart at full texture: the two greens of a block differ there, so
    // pairing a position with the mean of the reference's positions of its colour, rather
    // than with the same position, would move these gains off 1 and the samples with them.
    burst::Sensor sensor;
    sensor.width = 768;
    sensor.height = 512;
    const auto chart = burst::chart_scene(sensor.width, sensor.height);
    const DngMeta m = test_meta(sensor.width, sensor.height);
    const std::vector<std::vector<uint16_t>> pictures = {
        burst::render_frame(*chart, sensor, burst::FrameSpec{}, 3, 0),
        mosaic(m, scene),
    };
    for (const auto& ref : pictures) {
        const std::vector<std::span<const uint16_t>> frames{ref};
        const std::vector<Motion> motions{Motion{}};
        const auto levels = block_level_pairs(frames, motions, m);
        ASSERT_EQ(levels.size(), 1u);
        const FrameLevels& l = levels[0];
        EXPECT_EQ(l.columns, 48u);
        EXPECT_EQ(l.rows, 32u);
        for (size_t p = 0; p < 4; ++p) {
            EXPECT_EQ(l.gains[p], 1.0f) << p;
            ASSERT_EQ(l.frame[p].size(), 48u * 32u);
            EXPECT_EQ(l.frame[p], l.reference[p]) << p;
        }
        // Every cell's gain is then 1 at every node: the samples are only normalised.
        const auto out = corrected_samples(l, ref, m, whole(m));
        ASSERT_EQ(out.size(), ref.size());
        size_t differing = 0;
        for (size_t y = 0; y < m.height; ++y)
            for (size_t x = 0; x < m.width; ++x) {
                const size_t i = y * m.width + x;
                if (ref[i] >= m.used_up_to) continue;
                differing += out[i] != normalised(m, ref[i], pos(x, y));
            }
        EXPECT_EQ(differing, 0u);
    }
}

TEST(Levels, FrameWithoutUsableBlocksIsOnlyNormalised) {
    const DngMeta m = test_meta(256, 192);
    const auto ref = mosaic(m, scene);
    const std::vector<std::span<const uint16_t>> frames{ref, ref};
    // The second frame lands far beside the reference: every block is skipped.
    const std::vector<Motion> motions{Motion{}, shift(5000, 0)};
    const auto levels = block_level_pairs(frames, motions, m);
    const FrameLevels& l = levels[1];
    for (size_t p = 0; p < 4; ++p) {
        EXPECT_EQ(l.gains[p], 1.0f);
        for (size_t i = 0; i < l.frame[p].size(); ++i) {
            EXPECT_EQ(l.frame[p][i], 0.0f);
            EXPECT_EQ(l.reference[p][i], 0.0f);
        }
    }
    const PhotositeRect r{30, 20, 250, 190};
    const auto out = corrected_samples(l, ref, m, r);
    ASSERT_EQ(out.size(), 220u * 170u);
    for (size_t y = r.y0; y < r.y1; ++y)
        for (size_t x = r.x0; x < r.x1; ++x)
            ASSERT_EQ(out[(y - r.y0) * 220 + (x - r.x0)], normalised(m, ref[y * m.width + x], pos(x, y))) << x << " " << y;

    // A frame smaller than one block has no blocks at all.
    const DngMeta tiny = test_meta(14, 10);
    const auto small = mosaic(tiny, scene);
    const std::vector<std::span<const uint16_t>> tiny_frames{small};
    const std::vector<Motion> zero{Motion{}};
    const auto none = block_level_pairs(tiny_frames, zero, tiny);
    EXPECT_EQ(none[0].columns, 0u);
    EXPECT_EQ(none[0].rows, 0u);
    const auto plain = corrected_samples(none[0], small, tiny, whole(tiny));
    for (size_t i = 0; i < small.size(); ++i) EXPECT_EQ(plain[i], normalised(tiny, small[i], pos(i % 14, i / 14)));
}

// A frame brighter by a known gain that varies smoothly over the picture, shifted
// against the reference: the measured gain at every photosite is the known one, and
// the corrected samples are the reference's light where they land.
struct GainCase {
    const char* name;
    size_t width, height;
    Motion motion;
    std::function<double(double, double)> gain;
};

TEST(Levels, KnownGainsAreMeasuredAndCorrected) {
    Motion turn;  // turned by about 0.1 degree and magnified by 0.1 %, shifted by (1.3, -0.7)
    turn.m = {1.3, 1.024, -1.6, -0.7, 1.6, 1.024, 0, 0};
    Motion tilt;  // with a little perspective
    tilt.m = {-3.2, 0.5, 0.2, 2.1, -0.3, 0.4, 0.8, -0.6};
    const GainCase cases[] = {
        {"uniform twice as bright", 512, 384, Motion{}, [](double, double) { return 2.0; }},
        {"darker, shifted", 512, 384, shift(4, -6), [](double, double) { return 0.7; }},
        {"gradient, shifted", 2048, 1536, shift(-8, 2),
         [](double x, double y) { return 1.6 * (1 + 0.15 * x / 2048 - 0.1 * y / 1536); }},
        {"gradient, size not a multiple of 16", 1032, 776, shift(2, 2),
         [](double x, double y) { return 1.3 * (1 - 0.06 * x / 1032 + 0.04 * y / 776); }},
        // Whole photosites: blocks are compared with the reference between the even pairings.
        {"gradient, pixel shift", 2048, 1536, shift(1, 1),
         [](double x, double y) { return 0.8 * (1 + 0.1 * x / 2048 + 0.1 * y / 1536); }},
        {"gradient, turned", 2048, 1536, turn,
         [](double x, double y) { return 1.2 * (1 - 0.1 * x / 2048 + 0.05 * y / 1536); }},
        {"gradient, perspective", 2048, 1536, tilt,
         [](double x, double y) { return 1.1 * (1 + 0.05 * x / 2048 - 0.1 * y / 1536); }},
    };
    for (const GainCase& c : cases) {
        SCOPED_TRACE(c.name);
        const DngMeta m = test_meta(c.width, c.height);
        const auto ref = mosaic(m, scene);
        const auto frame = mosaic(m, [&](double x, double y, size_t col) {
            const auto d = c.motion.displacement(x, y, double(c.width), double(c.height));
            return scene(x + d[0], y + d[1], col) * c.gain(x, y);
        });
        const std::vector<std::span<const uint16_t>> frames{ref, frame};
        const std::vector<Motion> motions{Motion{}, c.motion};
        const auto levels = block_level_pairs(frames, motions, m);
        ASSERT_EQ(levels.size(), 2u);
        // The overall gains lie within the range of the known gain.
        double lo = 1e9, hi = 0;
        for (double y = 0; y < c.height; y += 8)
            for (double x = 0; x < c.width; x += 8) {
                lo = std::min(lo, c.gain(x, y));
                hi = std::max(hi, c.gain(x, y));
            }
        for (size_t p = 0; p < 4; ++p) {
            EXPECT_GE(levels[1].gains[p], lo * 0.995) << p;
            EXPECT_LE(levels[1].gains[p], hi * 1.005) << p;
        }
        // The light fitted over the whole frame is the known gain at every block, these
        // gains being planes.
        const FrameLevels& l = levels[1];
        for (size_t p = 0; p < 4; ++p)
            for (size_t by = 0; by < l.rows; by += 7)
                for (size_t bx = 0; bx < l.columns; bx += 7)
                    ASSERT_NEAR(l.planes[p].at(by, bx, l.columns) / c.gain(16.0 * bx + 7.5, 16.0 * by + 7.5), 1, 0.002)
                        << p << " " << bx << " " << by;
        const auto out = corrected_samples(levels[1], frame, m, whole(m));
        double worst_gain = 0, worst_level = 0;
        for (size_t y = 0; y < m.height; ++y)
            for (size_t x = 0; x < m.width; ++x) {
                const size_t i = y * m.width + x;
                const size_t p = pos(x, y);
                const double measured = normalised(m, frame[i], p) / out[i];
                worst_gain = std::max(worst_gain, std::abs(measured / c.gain(x, y) - 1));
                const auto d = c.motion.displacement(double(x), double(y), double(c.width), double(c.height));
                const double truth = scene(x + d[0], y + d[1], m.cfa[p]);
                worst_level = std::max(worst_level, std::abs(out[i] / truth - 1));
            }
        EXPECT_LT(worst_gain, 0.01);
        EXPECT_LT(worst_level, 0.01);
    }
}

TEST(Levels, WindowsAgreeWithTheWholeFrame) {
    // Each window builds its own gain table from the cells near it; away from the
    // sub-grid's edges the result must not depend on the window.
    const DngMeta m = test_meta(1024, 768);
    const auto ref = mosaic(m, scene);
    const auto frame = mosaic(m, [](double x, double y, size_t col) {
        return scene(x + 2, y - 4, col) * 1.5 * (1 + 0.2 * x / 1024);
    });
    const std::vector<std::span<const uint16_t>> frames{ref, frame};
    const std::vector<Motion> motions{Motion{}, shift(2, -4)};
    const auto levels = block_level_pairs(frames, motions, m);
    const auto all = corrected_samples(levels[1], frame, m, whole(m));
    const PhotositeRect windows[] = {
        {0, 0, 100, 60},          // at the top-left corner: sub-grid from cell 0
        {150, 158, 290, 300},     // starting within 160 photosites
        {400, 300, 720, 500},     // inside
        {900, 640, 1024, 768},    // reaching the right and bottom edges
        {1001, 767, 1023, 768},   // odd corner, one row
        {512, 512, 512, 600},     // empty
    };
    for (const PhotositeRect& r : windows) {
        const auto part = corrected_samples(levels[1], frame, m, r);
        const size_t rw = r.x1 - r.x0;
        ASSERT_EQ(part.size(), rw * (r.y1 - r.y0));
        for (size_t y = r.y0; y < r.y1; ++y)
            for (size_t x = r.x0; x < r.x1; ++x)
                ASSERT_NEAR(part[(y - r.y0) * rw + (x - r.x0)], all[y * m.width + x], 2e-4 * all[y * m.width + x])
                    << x << " " << y;
    }
}

TEST(Levels, ClippedSamplesAndTheirBlocks) {
    DngMeta m = test_meta(256, 192);
    auto ref = mosaic(m, scene);
    auto frame = mosaic(m, [](double x, double y, size_t c) { return scene(x, y, c) * 2; });
    // A clipped sample in the frame's block (2, 3), and one in the reference at the place
    // where the frame's block (5, 1) lands.
    frame[(3 * 16 + 4) * 256 + 2 * 16 + 7] = 16000;
    frame[(3 * 16 + 5) * 256 + 2 * 16 + 7] = 20000;
    ref[(1 * 16 + 9) * 256 + 5 * 16 + 3] = 16383;
    const std::vector<std::span<const uint16_t>> frames{ref, frame};
    const std::vector<Motion> motions{Motion{}, Motion{}};
    const auto levels = block_level_pairs(frames, motions, m);
    for (size_t p = 0; p < 4; ++p) {
        for (size_t i : {3u * 16 + 2, 1u * 16 + 5}) {
            EXPECT_EQ(levels[1].frame[p][i], 0.0f);
            EXPECT_EQ(levels[1].reference[p][i], 0.0f);
        }
        EXPECT_GT(levels[1].frame[p][3 * 16 + 3], 0.0f);
        EXPECT_NEAR(levels[1].gains[p], 2.0f, 0.01);
        // The reference against itself skips the block with its clipped sample too.
        EXPECT_EQ(levels[0].frame[p][1 * 16 + 5], 0.0f);
    }
    const auto out = corrected_samples(levels[1], frame, m, whole(m));
    size_t nans = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        const bool clipped = frame[i] >= 16000;
        EXPECT_EQ(std::isnan(out[i]), clipped) << i;
        nans += std::isnan(out[i]);
    }
    EXPECT_EQ(nans, 2u);
    // The samples around the clipped ones are still corrected to the reference's light.
    const size_t near = (3 * 16 + 4) * 256 + 2 * 16 + 9;
    EXPECT_NEAR(out[near], normalised(m, ref[near], pos(2 * 16 + 9, 3 * 16 + 4)), 0.01 * out[near]);
    // The clip test is on the trusted level, not on white.
    m.used_up_to = 1000;
    const auto low = corrected_samples(levels[1], frame, m, {0, 0, 16, 16});
    for (size_t y = 0; y < 16; ++y)
        for (size_t x = 0; x < 16; ++x) EXPECT_EQ(std::isnan(low[y * 16 + x]), frame[y * 256 + x] >= 1000);
}

TEST(Levels, BelowBlackGivesANegativeLevel) {
    const DngMeta m = test_meta(128, 128);
    auto ref = mosaic(m, scene);
    ref[40 * 128 + 40] = 100;  // below every black level
    const std::vector<std::span<const uint16_t>> frames{ref};
    const std::vector<Motion> motions{Motion{}};
    const auto levels = block_level_pairs(frames, motions, m);
    const auto out = corrected_samples(levels[0], ref, m, {40, 40, 41, 41});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(std::isfinite(out[0]));
    EXPECT_LT(out[0], 0.0f);
    EXPECT_NEAR(out[0], normalised(m, 100, 0), 0.02 * std::abs(out[0]));
}

TEST(Levels, SameResultsOnOneAndEightThreads) {
    const DngMeta m = test_meta(768, 512);
    const auto ref = mosaic(m, scene);
    std::vector<std::vector<uint16_t>> raw{ref};
    std::vector<Motion> motions{Motion{}};
    for (int k = 1; k < 4; ++k) {
        Motion mo;
        mo.m = {0.7 * k, 1e-3 * k, -2e-3, -1.3 * k, 2e-3, 1e-3 * k, 1e-4, -1e-4};
        motions.push_back(mo);
        raw.push_back(mosaic(m, [&](double x, double y, size_t c) { return scene(x + 0.7 * k, y - 1.3 * k, c) * (1 + 0.1 * k); }));
    }
    const std::vector<std::span<const uint16_t>> frames(raw.begin(), raw.end());
    ASSERT_TRUE(init_pool(1).ok());
    const auto one = block_level_pairs(frames, motions, m);
    ASSERT_TRUE(init_pool(8).ok());
    const auto eight = block_level_pairs(frames, motions, m);
    ASSERT_TRUE(init_pool(0).ok());
    ASSERT_EQ(one.size(), eight.size());
    for (size_t k = 0; k < one.size(); ++k) {
        EXPECT_EQ(std::memcmp(one[k].gains.data(), eight[k].gains.data(), sizeof(float) * 4), 0);
        for (size_t p = 0; p < 4; ++p) {
            ASSERT_EQ(one[k].frame[p].size(), eight[k].frame[p].size());
            EXPECT_EQ(std::memcmp(one[k].frame[p].data(), eight[k].frame[p].data(), 4 * one[k].frame[p].size()), 0);
            EXPECT_EQ(std::memcmp(one[k].reference[p].data(), eight[k].reference[p].data(),
                                  4 * one[k].reference[p].size()),
                      0);
        }
    }
}

// Bursts of the burst maker's chart, all texture and hard edges: frames with another
// exposure and a light gradient, shifted by even steps, whole photosites, half steps or
// any fraction. The gain of every photosite (its normalised sample over its corrected
// one) must be the frame's known light factor, and the corrected samples the light that
// the reference sees where they land. Off the even pairings, blocks of fine texture say
// nothing about the light and are left out; where a whole area of the chart is such
// texture, its cells go by the light fitted over the whole frame, which keeps the
// gradient (the frame's overall ratio alone missed it there by up to 6 %).
TEST(Levels, ChartBurstsFromTheBurstMaker) {
    burst::Sensor sensor;  // 1536 x 1024, RGGB, black 512, white 16383
    sensor.noise = false;  // a sample's gain does not depend on its noise; the level does
    sensor.subsamples = 2;
    const auto scene = burst::chart_scene(sensor.width, sensor.height);
    DngMeta m;
    m.width = sensor.width;
    m.height = sensor.height;
    m.cfa = sensor.cfa;
    m.black = {512, 512, 512, 512};
    m.white = 16383;
    m.used_up_to = 16383;

    struct Case {
        const char* name;
        Motion motion;
        double gain, gradient_x, gradient_y;
    };
    const Case cases[] = {
        {"brighter, clipping in the highlights", burst::translation(4, -2), 1.7, 0, 0},
        {"darker with a gradient", burst::translation(-2, 6), 0.6, 0.08, -0.05},
        {"brighter with a gradient", burst::translation(0, 2), 1.05, -0.08, 0.08},
        // Whole and half photosites: a block is compared with the reference at its true
        // place, between the even pairings, and blocks of fine texture are left out.
        {"pixel shift across, brighter", burst::translation(1, 0), 1.3, 0, 0},
        {"pixel shift down, darker", burst::translation(0, -1), 0.75, 0, 0},
        {"pixel shift diagonal, with a gradient", burst::translation(1, 1), 0.8, 0.06, -0.04},
        {"half steps, with a gradient", burst::translation(0.5, -1.5), 1.1, -0.05, 0.05},
        {"handheld, with a gradient", burst::translation(-2.37, 1.71), 0.9, 0.04, 0.06},
    };
    const auto reference = burst::render_frame(*scene, sensor, burst::FrameSpec{}, 7, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        burst::FrameSpec spec;
        spec.motion = c.motion;
        spec.gain = c.gain;
        spec.gradient_x = c.gradient_x;
        spec.gradient_y = c.gradient_y;
        const auto frame = burst::render_frame(*scene, sensor, spec, 7, 1);
        const std::vector<std::span<const uint16_t>> frames{reference, frame};
        const std::vector<Motion> motions{Motion{}, c.motion};
        const auto levels = block_level_pairs(frames, motions, m);
        const bool even = std::fmod(c.motion.m[0], 2.0) == 0 && std::fmod(c.motion.m[3], 2.0) == 0;
        const bool uniform = c.gradient_x == 0 && c.gradient_y == 0;
        if (uniform && c.gain < 1.5) {
            for (size_t p = 0; p < 4; ++p) EXPECT_NEAR(levels[1].gains[p], c.gain, 0.002 * c.gain) << p;
        }
        const auto out = corrected_samples(levels[1], frame, m, whole(m));
        burst::FrameSpec seen;  // the scene where the frame's photosites land, at the reference's light
        seen.motion = c.motion;
        size_t counted = 0, clipped = 0, within = 0;
        double worst_gain = 0, worst_level = 0, worst_any = 0;
        for (size_t y = 0; y < m.height; y += 3)
            for (size_t x = 0; x < m.width; x += 3) {
                const size_t i = y * m.width + x;
                if (frame[i] >= m.used_up_to) {
                    EXPECT_TRUE(std::isnan(out[i]));
                    ++clipped;
                    continue;
                }
                const double truth = burst::clean_photosite(*scene, sensor, seen, x, y);
                if (truth < 0.01) continue;  // rounding to whole raw values dominates there
                const double gain = normalised(m, frame[i], pos(x, y)) / out[i];
                const double known = burst::light_factor(spec, sensor, double(x), double(y));
                const double error = std::abs(gain / known - 1);
                within += error < 0.01;
                ++counted;
                if (even) {
                    worst_gain = std::max(worst_gain, error);
                    worst_level = std::max(worst_level, std::abs(out[i] / truth - 1));
                    continue;
                }
                worst_any = std::max(worst_any, error);
            }
        ASSERT_GT(counted, 100000u);
        if (even) {
            EXPECT_LT(worst_gain, 0.01);
            EXPECT_LT(worst_level, 0.01);
        }
        EXPECT_LT(worst_any, 0.03);
        EXPECT_GT(double(within), (uniform ? 0.995 : 0.985) * double(counted));
        if (c.gain > 1.5) {
            EXPECT_GT(clipped, 0u);
        }
    }
}
