/*
 * Checks the coverage measurement of a merge, which tells what share of output pixels has each
 * colour measured, and the building of the merge input. Motions, picture metadata and settings go
 * through `coverage_params`, `frame_coverage` counts one row of sampled blocks at a time, and
 * `measure_coverage` turns the totals into the shares that `coverage_line` prints. The tests pin
 * the parameters, shares and report text to worked values, then compare the counts with a slow
 * independent count and across thread counts. The last test covers `make_merge_input` and the
 * settings for scale 2.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/pool.hpp"
#include "merge/coverage.hpp"

using namespace quirn;

namespace {

// The cfa entries are read as `2 * (row % 2) + column % 2`, so red (0) sits on even rows and
// columns, blue (2) on odd ones, and green (1) on the other two. The expected shares below depend
// on this layout.
DngMeta meta_of(size_t w, size_t h) {
    DngMeta m;
    m.width = w;
    m.height = h;
    m.cfa = {0, 1, 1, 2};
    m.black = {512, 512, 512, 512};
    m.white = 16383;
    m.used_up_to = 16383;
    return m;
}

// Sets just the two constant terms, so the displacement is the same over the whole picture.
Motion shift(double dx, double dy) {
    Motion m;
    m.m[0] = dx;
    m.m[3] = dy;
    return m;
}

struct Shares {
    double full, red, green, blue;
};

void expect_shares(const Coverage& c, const Shares& s) {
    EXPECT_DOUBLE_EQ(c.full, s.full);
    EXPECT_DOUBLE_EQ(c.red, s.red);
    EXPECT_DOUBLE_EQ(c.green, s.green);
    EXPECT_DOUBLE_EQ(c.blue, s.blue);
}

// Straightforward version of the count: every photosite of every frame is placed, with
// no search window around the block's source, and spread over the footprint of its
// nearest output pixel.
CoverageCounts brute_force(std::span<const Motion> motions, const DngMeta& meta, const MergeSettings& settings) {
    // The parameters come from the code under test, so this count checks the placing and summing,
    // not the weights or margins. Those are pinned by the tests of the weights and of the margin.
    const CoverageParams p = coverage_params(motions, meta, settings);
    const double w = static_cast<double>(meta.width), h = static_cast<double>(meta.height);
    // A block is 2 x 2 photosites, hence k output pixels a side: 2 at scale 1, 4 at scale 2. The
    // 16 sums per colour below hold no more than k = 4, so a larger scale needs a larger `acc`.
    const int k = static_cast<int>(2 * settings.scale);
    const double s = static_cast<double>(settings.scale);
    CoverageCounts counts;
    // The block covers rows y and y + 1, and both must lie inside the margin. The test is written
    // as a sum because `height - margin - 1` could wrap around in size_t. This bound and the step
    // of 32 must match the loops that call `frame_coverage`, or the counts differ.
    for (size_t y = p.start; y + p.margin + 1 < meta.height; y += 32)
        for (size_t x = p.start; x + p.margin + 1 < meta.width; x += 32) {
            std::vector<float> acc(3 * 16, 0.0f);
            for (const Motion& m : motions)
                for (size_t r = 0; r < meta.height; ++r)
                    for (size_t c = 0; c < meta.width; ++c) {
                        const auto d = m.displacement(double(c), double(r), w, h);
                        // Photosite centres sit at +0.5, so the half is added before scaling and
                        // taken off afterwards. With no displacement, the block's first photosite
                        // lands at 0 at scale 1, and at 0.5 * 2 - 0.5 = 0.5 at scale 2, midway
                        // between two output pixels.
                        const float px = static_cast<float>((c + d[0] - double(x) + 0.5) * s - 0.5);
                        const float py = static_cast<float>((r + d[1] - double(y) + 0.5) * s - 0.5);
                        // Rounds to the nearest output pixel with halves going up: 0.5 gives 1 and
                        // -0.5 gives 0. Exact halves are common at scale 2, and another rounding
                        // rule would move the footprint by a pixel.
                        const int xi = static_cast<int>(std::floor(px + 0.5f));
                        const int yi = static_cast<int>(std::floor(py + 0.5f));
                        for (int l = 0; l < k; ++l)
                            for (int q = 0; q < k; ++q) {
                                // The footprint is a square around the nearest pixel: 3 x 3 at
                                // reach 1, 5 x 5 at reach 2. Photosites outside the block still
                                // add weight where their footprint overlaps it.
                                if (std::abs(l - yi) > p.reach || std::abs(q - xi) > p.reach) continue;
                                const float dx = q - px, dy = l - py;
                                acc[meta.cfa[2 * (r % 2) + c % 2] * 16 + l * k + q] +=
                                    std::exp((dx * dx + dy * dy) * p.fall);
                            }
                    }
            // A pixel enters `all` only when the three colours reach the trust weight at that same
            // pixel, so the full share can be below the smallest colour share.
            for (int i = 0; i < k * k; ++i) {
                const bool red = acc[i] >= p.trust, green = acc[16 + i] >= p.trust, blue = acc[32 + i] >= p.trust;
                counts.red += red;
                counts.green += green;
                counts.blue += blue;
                counts.all += red && green && blue;
            }
            counts.counted += k * k;
        }
    return counts;
}

}  // namespace

// Distances are in output pixels, so doubling the scale quarters the falloff: -3.125 / 4 =
// -0.78125. Both trust values equal exp(fall / 4), the weight of a single photosite half an output
// pixel away.
TEST(Coverage, WeightsOfTheMerge) {
    const DngMeta m = meta_of(2048, 1536);
    const std::vector<Motion> ref{Motion{}};
    const CoverageParams one = coverage_params(ref, m, merge_settings(1));
    EXPECT_FLOAT_EQ(one.fall, -3.125f);
    EXPECT_NEAR(one.trust, 0.4578334f, 1e-7);
    EXPECT_EQ(one.reach, 1);
    const CoverageParams two = coverage_params(ref, m, merge_settings(2));
    EXPECT_FLOAT_EQ(two.fall, -0.78125f);
    EXPECT_NEAR(two.trust, 0.8225776f, 1e-7);
    EXPECT_EQ(two.reach, 2);
}

TEST(Coverage, WorkedExamples) {
    const DngMeta m = meta_of(1024, 768);
    struct Case {
        const char* name;
        std::vector<Motion> motions;
        size_t scale;
        Shares shares;
        size_t margin;
    };
    // Alone, a photosite gives its own pixel weight 1, while four neighbours at distance 1 add
    // just 4 * exp(-3.125) = 0.18, below the trust of 0.46. So red, green and blue hold at 1, 2
    // and 1 of 4 pixels. A shift by one column gives every row green plus either red or blue,
    // which doubles the shares but leaves no pixel with three colours.
    const Case cases[] = {
        {"reference alone", {Motion{}}, 1, {0, 0.25, 0.5, 0.25}, 3},
        {"one frame a column to the right", {Motion{}, shift(1, 0)}, 1, {0, 0.5, 1, 0.5}, 4},
        {"pixel shift", {Motion{}, shift(1, 0), shift(0, 1), shift(1, 1)}, 1, {1, 1, 1, 1}, 4},
        {"pixel shift, a column to the left", {Motion{}, shift(-1, 0), shift(0, 1), shift(-1, 1)}, 1, {1, 1, 1, 1}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Coverage cov = measure_coverage(c.motions, m, merge_settings(c.scale));
        expect_shares(cov, c.shares);
        EXPECT_EQ(cov.margin, c.margin);  // d + 3
    }
}

TEST(Coverage, ReportLines) {
    const DngMeta m = meta_of(1024, 768);
    const std::vector<Motion> ref{Motion{}};
    EXPECT_EQ(coverage_line(measure_coverage(ref, m, merge_settings(1))),
              "coverage 0.0%: the other pixels lack a measured color (red 25.0%, green 50.0%, blue 25.0%), "
              "more frames would help (not counting the outer 3 px, which some frames do not reach)");
    const std::vector<Motion> shift4{Motion{}, shift(1, 0), shift(0, 1), shift(1, 1)};
    EXPECT_EQ(coverage_line(measure_coverage(shift4, m, merge_settings(1))),
              "coverage full: red, green and blue measured at every pixel, no more frames needed "
              "(not counting the outer 4 px, which some frames do not reach)");
    // Almost full never prints as 100.0%.
    const Coverage almost{0.99995, 0.99995, 1.0, 0.9997, 14};
    // At one decimal, 99.995 and 99.97 would both round to 100.0, yet 99.9 is expected; green
    // prints 100.0% because it is exactly 1.
    EXPECT_EQ(coverage_line(almost),
              "coverage 99.9%: the other pixels lack a measured color (red 99.9%, green 100.0%, blue 99.9%), "
              "more frames would help (not counting the outer 14 px, which some frames do not reach)");
    const auto pc = coverage_percents(almost);
    EXPECT_EQ(pc[0], "99.9%");
    EXPECT_EQ(pc[1], "100.0%");
    EXPECT_EQ(pc[2], "99.9%");
}

TEST(Coverage, MarginFromTheLargestCornerShift) {
    struct Case {
        size_t w, h;
        Motion motion;
        double largest;
        // The margin is the largest shift rounded up, plus 3, and the start is the margin rounded
        // up to even, so that blocks begin on a red photosite: 1.5 gives 2 + 3 = 5, then 6. A huge
        // shift is capped at half the smaller side less 2, here 1024 / 2 - 2 = 510, which still
        // leaves one block to count.
        size_t margin, start;
    };
    Motion zoom;  // corners move by m1 horizontally: |u| = 1 at the left and right edges
    zoom.m[1] = 10.4;
    // A NaN displacement is left out of the maximum instead of spreading into the margin. The two
    // axes are judged apart, so `mixed` still yields 6.2 from y, and the shift (-10.4, 3) yields
    // 10.4, not its diagonal length.
    Motion nan_motion;
    nan_motion.m[0] = std::nan("");
    Motion mixed;  // NaN in x, a real shift in y
    mixed.m[0] = std::nan("");
    mixed.m[3] = -6.2;
    const Case cases[] = {
        {4000, 3000, zoom, 10.4, 14, 14},
        {4000, 3000, shift(-10.4, 3), 10.4, 14, 14},
        {1024, 1024, shift(600, 0), 600, 510, 510},
        {1024, 1030, shift(0, 600), 600, 510, 510},
        {2000, 1500, shift(2.5, 0), 2.5, 6, 6},
        {2000, 1500, shift(3.0, 0), 3.0, 6, 6},
        {2000, 1500, shift(4.5, 0), 4.5, 8, 8},
        {2000, 1500, shift(0.2, 0), 0.2, 4, 4},
        {2000, 1500, shift(1.5, 0), 1.5, 5, 6},
        {2000, 1500, nan_motion, 0, 3, 4},
        {2000, 1500, mixed, 6.2, 10, 10},
    };
    for (const Case& c : cases) {
        const std::vector<Motion> ms{Motion{}, c.motion};
        EXPECT_DOUBLE_EQ(largest_corner_shift(ms, c.w, c.h), c.largest) << c.largest;
        const CoverageParams p = coverage_params(ms, meta_of(c.w, c.h), merge_settings(1));
        EXPECT_EQ(p.margin, c.margin) << c.largest;
        EXPECT_EQ(p.start, c.start) << c.largest;
        EXPECT_EQ(measure_coverage(ms, meta_of(c.w, c.h), merge_settings(1)).margin, c.margin);
    }
    // The corners by the motion formula: u = -1 or 1, v = -H/W or H/W.
    Motion persp;
    // All eight coefficients are nonzero, so that each term of the formula affects the result. At
    // the first corner, u = -1 and v = -0.5 give p = -0.625, so x = 1 - 2 - 1.5 + 0.625 = -1.875
    // and y = 4 - 5 - 3 + 0.3125 = -3.6875.
    persp.m = {1, 2, 3, 4, 5, 6, 0.5, 0.25};
    const auto cs = corner_shifts(persp, 2000, 1000);
    const double u[4] = {-1, 1, -1, 1}, v[4] = {-0.5, -0.5, 0.5, 0.5};
    for (int i = 0; i < 4; ++i) {
        const double p = 0.5 * u[i] + 0.25 * v[i];
        EXPECT_DOUBLE_EQ(cs[i][0], 1 + 2 * u[i] + 3 * v[i] + p * u[i]);
        EXPECT_DOUBLE_EQ(cs[i][1], 4 + 5 * u[i] + 6 * v[i] + p * v[i]);
    }
}

TEST(Coverage, AgreesWithPlacingEveryPhotosite) {
    // Small pictures, so that every photosite of every frame can be placed.
    const DngMeta m = meta_of(160, 128);
    Motion turn;  // a slight rotation and zoom with a sub-pixel shift
    turn.m = {0.37, 0.04, -0.05, -0.61, 0.05, 0.03, 0, 0};
    Motion persp;
    persp.m = {1.3, -0.02, 0.01, 0.45, 0.0, -0.02, 0.03, -0.02};
    const std::vector<std::vector<Motion>> bursts = {
        {Motion{}, shift(0.5, 0.5)},
        {Motion{}, turn},
        {Motion{}, turn, persp, shift(1.25, -0.75)},
        {Motion{}, shift(1, 0), shift(0, 1), shift(1, 1), shift(0.5, 0.5), shift(1.5, 0.5), shift(0.5, 1.5),
         shift(1.5, 1.5)},
    };
    for (size_t scale : {1u, 2u}) {
        for (const auto& motions : bursts) {
            const MergeSettings s = merge_settings(scale);
            const CoverageParams p = coverage_params(motions, m, s);
            CoverageCounts fast;
            for (size_t y = p.start; y + p.margin + 1 < m.height; y += 32) fast += frame_coverage(p, y);
            const CoverageCounts slow = brute_force(motions, m, s);
            EXPECT_EQ(fast.red, slow.red) << scale << " " << motions.size();
            EXPECT_EQ(fast.green, slow.green) << scale << " " << motions.size();
            EXPECT_EQ(fast.blue, slow.blue) << scale << " " << motions.size();
            EXPECT_EQ(fast.all, slow.all) << scale << " " << motions.size();
            EXPECT_EQ(fast.counted, slow.counted);
            // Guards against an empty comparison: with no block counted, the equalities above
            // would hold trivially and the ratios below would divide by zero.
            EXPECT_GT(fast.counted, 0u);
            const Coverage c = measure_coverage(motions, m, s);
            EXPECT_DOUBLE_EQ(c.red, double(slow.red) / double(slow.counted));
            EXPECT_DOUBLE_EQ(c.full, double(slow.all) / double(slow.counted));
        }
    }
}

TEST(Coverage, ScaleTwo) {
    const DngMeta m = meta_of(1024, 768);
    // Alone, a photosite spreads over its 2 x 2 output pixels with the weight
    // exp(-0.78125 * 0.5) = 0.68 each, below full trust (0.82), and the next photosite
    // of its colour lands beyond the footprint: nothing is measured.
    const std::vector<Motion> ref{Motion{}};
    expect_shares(measure_coverage(ref, m, merge_settings(2)), {0, 0, 0, 0});
    // With the four-frame shift every photosite position holds every colour once.
    const std::vector<Motion> shift4{Motion{}, shift(1, 0), shift(0, 1), shift(1, 1)};
    // A pixel gets 0.68 from the photosite that covers it and exp(-0.78125 * 2.5) = 0.14 from each
    // of the two nearest side neighbours, now of the same colour too. The sum of 0.96 passes the
    // trust of 0.82.
    expect_shares(measure_coverage(shift4, m, merge_settings(2)), {1, 1, 1, 1});
}

TEST(Coverage, SameCountsOnOneAndEightThreads) {
    const DngMeta m = meta_of(3000, 2000);
    Motion a, b;
    a.m = {0.3, 1e-3, 2e-4, 0.8, -3e-4, 1e-3, 1e-4, 0};
    b.m = {-1.1, 0, 2e-3, 0.4, 1e-3, 0, 0, 2e-4};
    const std::vector<Motion> ms{Motion{}, a, b, shift(0.9, 1.2)};
    const CoverageParams p = coverage_params(ms, m, merge_settings(2));
    std::vector<size_t> tops;
    for (size_t y = p.start; y + p.margin + 1 < m.height; y += 32) tops.push_back(y);
    // Runs on whichever pool is set at the time of the call, so it must be called after
    // `init_pool`. Keeping the rows apart exposes differences that would cancel out in the totals.
    auto bands = [&] {
        return parallel_map(tops.size(), [&](size_t i) { return frame_coverage(p, tops[i]); });
    };
    ASSERT_TRUE(init_pool(1).ok());
    const auto one = bands();
    const Coverage c1 = measure_coverage(ms, m, merge_settings(2));
    ASSERT_TRUE(init_pool(8).ok());
    const auto eight = bands();
    const Coverage c8 = measure_coverage(ms, m, merge_settings(2));
    ASSERT_TRUE(init_pool(0).ok());
    ASSERT_EQ(one.size(), eight.size());
    for (size_t i = 0; i < one.size(); ++i) {
        EXPECT_EQ(one[i].red, eight[i].red);
        EXPECT_EQ(one[i].green, eight[i].green);
        EXPECT_EQ(one[i].blue, eight[i].blue);
        EXPECT_EQ(one[i].all, eight[i].all);
        EXPECT_EQ(one[i].counted, eight[i].counted);
    }
    EXPECT_EQ(c1.full, c8.full);
    EXPECT_EQ(c1.red, c8.red);
    EXPECT_EQ(c1.green, c8.green);
    EXPECT_EQ(c1.blue, c8.blue);
}

TEST(MergeInput, ViewsTheFramesAndMeasuresTheirLevels) {
    DngMeta m = meta_of(256, 192);
    m.used_up_to = 16000;
    // The frames hold the same pattern of 8 x 8 patches, brightened by 1, 1.25 and 1.5. The
    // largest value is (2000 + 40 * 31 + 30 * 23) * 1.5 = 5895, well below `used_up_to`, so no
    // photosite is clipped.
    std::vector<std::vector<uint16_t>> lists(3, std::vector<uint16_t>(256 * 192));
    for (size_t k = 0; k < 3; ++k)
        for (size_t i = 0; i < lists[k].size(); ++i)
            lists[k][i] = static_cast<uint16_t>((2000 + 40 * ((i % 256) / 8) + 30 * (i / 256 / 8)) * (1 + 0.25 * k));
    const std::vector<Motion> motions{Motion{}, Motion{}, Motion{}};
    const MergeInput input = make_merge_input(lists, motions, m);
    ASSERT_EQ(input.frames.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        // Since the frames point into `lists`, the lists must outlive the input and must not be
        // resized while it is in use.
        EXPECT_EQ(input.frames[k].data(), lists[k].data());  // a view, not a copy
        EXPECT_EQ(input.frames[k].size(), lists[k].size());
    }
    ASSERT_EQ(input.levels.size(), 3u);
    ASSERT_EQ(input.motions.size(), 3u);
    EXPECT_EQ(input.meta.width, 256u);
    for (size_t p = 0; p < 4; ++p) {
        EXPECT_NEAR(input.levels[0].gains[p], 1.0f, 1e-6);
        // The brightening also scaled the black level of 512, so the gain above black is more than
        // 1.5 and varies with brightness: about 1.67 at 2000 and 1.57 at 3930. The expected value
        // takes a middle level of 2600, (3900 - 512) / (2600 - 512) = 1.62, and the tolerance of
        // 0.1 covers both ends.
        EXPECT_NEAR(input.levels[2].gains[p], (1.5f * 2000 * 1.3f - 512) / (2000 * 1.3f - 512), 0.1f);
        EXPECT_GT(input.levels[2].gains[p], input.levels[1].gains[p]);
    }
    // The noise must equal the estimate from the first frame alone, bit for bit.
    const NoiseModel n = estimate_noise(lists[0], m);
    EXPECT_EQ(input.noise.shot, n.shot);
    EXPECT_EQ(input.noise.read, n.read);

    const MergeSettings two = merge_settings(2);
    EXPECT_EQ(two.scale, 2u);
    EXPECT_EQ(two.passes, 4u);
    EXPECT_EQ(two.shadow_iterations, 2u);
    EXPECT_EQ(two.sigma, 0.8f);
    EXPECT_EQ(two.light_blur, 12.0f);
    EXPECT_FALSE(two.merged_noise);
}
