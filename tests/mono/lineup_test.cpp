// Colour line-up: the window grid, the model's terms, and known displacements of red and
// blue found and undone on synthetic pictures whose channels are shifted by a cubic field.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "color_dng.hpp"
#include "mono/mono.hpp"

using namespace quirn;

namespace {

fixture::CubicField field(size_t w, size_t h, std::array<double, 10> cx, std::array<double, 10> cy) {
    fixture::CubicField f;
    f.cx = cx;
    f.cy = cy;
    f.width = double(w);
    f.height = double(h);
    return f;
}

ColorDng shifted_picture(size_t w, size_t h, const fixture::CubicField& red, const fixture::CubicField& blue,
                         uint64_t seed = 11) {
    const fixture::DetailScene scene(seed);
    return fixture::make_color_dng(w, h, fixture::displaced_channels(scene, red, blue),
                                   fixture::merged_meta(w, h));
}

// Median and largest distance, over a grid of points inside the picture, between the
// fitted model and the true field.
std::pair<double, double> model_error(const CubicWarp& model, const fixture::CubicField& truth, size_t w, size_t h) {
    std::vector<double> e;
    for (size_t y = 148; y + 148 <= h; y += 64)
        for (size_t x = 148; x + 148 <= w; x += 64) {
            const auto [mx, my] = eval_cubic_warp(model, double(x), double(y));
            const auto t = truth.at(double(x), double(y));
            e.push_back(std::hypot(mx - t[0], my - t[1]));
        }
    std::sort(e.begin(), e.end());
    return {e[e.size() / 2], e.back()};
}

}  // namespace

TEST(SamplePositions, GridOfWindows) {
    const auto p = sample_positions(1024, 1024);
    ASSERT_EQ(p.size(), 100u);
    const std::vector<size_t> starts{20, 100, 181, 262, 343, 424, 505, 586, 667, 748};
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(p[i * 10].first, starts[i]) << i;   // tops down the rows
        EXPECT_EQ(p[i].second, starts[i]) << i;       // lefts along a row
    }
    EXPECT_EQ(sample_positions(12000, 8000).size(), 33u * 22u);
    EXPECT_EQ(sample_positions(20000, 14000).size(), 36u * 36u);
    const auto last = sample_positions(12000, 8000).back();
    EXPECT_EQ(last.first, 8000u - 276u);  // 20 inside the bottom-right corner
    EXPECT_EQ(last.second, 12000u - 276u);
}

TEST(MedianValue, UpperMedianInTotalOrder) {
    EXPECT_EQ(median_value({}), 0.0f);
    EXPECT_EQ(median_value({3.0f}), 3.0f);
    EXPECT_EQ(median_value({4.0f, 1.0f, 3.0f, 2.0f}), 3.0f);  // index 2 of 4
    EXPECT_EQ(median_value({5.0f, -1.0f, 2.0f}), 2.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(median_value({nan, 1.0f, 2.0f}), 2.0f);  // a positive NaN sorts last
    EXPECT_TRUE(std::signbit(median_value({-0.0f, 0.0f, -0.0f})));
}

TEST(CubicWarpModel, TermsInOrder) {
    CubicWarp m = zero_warp(2000, 1000);
    EXPECT_EQ(m.centre_x, 1000.0);
    EXPECT_EQ(m.centre_y, 500.0);
    EXPECT_EQ(m.scale, 1000.0);
    // At (1500, 1000): u = 0.5, v = 0.5 (both axes scaled by W / 2).
    const double u = 0.5, v = 0.5;
    const std::array<double, 10> t{1, u, v, u * u, u * v, v * v, u * u * u, u * u * v, u * v * v, v * v * v};
    for (size_t k = 0; k < 10; ++k) {
        CubicWarp one = m;
        one.cx[k] = 2.0;
        one.cy[k] = -1.0;
        const auto [dx, dy] = eval_cubic_warp(one, 1500, 1000);
        EXPECT_DOUBLE_EQ(dx, 2.0 * t[k]) << k;
        EXPECT_DOUBLE_EQ(dy, -t[k]) << k;
    }
    m.cx[0] = 3;
    m.cy[0] = 4;
    EXPECT_EQ(warp_magnitudes(m, {{0, 0}, {5, 5}}), (std::vector<float>{5.0f, 5.0f}));
}

TEST(LeadingChannel, LargestWeightWithItsTies) {
    EXPECT_EQ(leading_channel({0.4f, 0.6f, 0.0f}), 1u);
    EXPECT_EQ(leading_channel({1.0f, 0.0f, 0.0f}), 0u);
    EXPECT_EQ(leading_channel({0.5f, 0.5f, 0.0f}), 1u);
    EXPECT_EQ(leading_channel({0.3f, 0.3f, 0.3f}), 2u);
    EXPECT_EQ(leading_channel({0.0f, 0.0f, 1.0f}), 2u);
    EXPECT_EQ(leading_channel({0.6f, 0.5f, -0.1f}), 0u);
}

TEST(LineUpColors, FindsAKnownCubicDisplacement) {
    const size_t w = 1600, h = 1100;
    // Red: 0.4 px right, growing toward the edges; blue: the other way, with some curve.
    const auto red = field(w, h, {0.4, 0.6, 0.1, 0.05, 0, 0.1, 0.3, 0, 0.1, 0}, {-0.25, 0.05, 0.5, 0, 0.1, 0.05, 0, 0.2, 0, 0.25});
    const auto blue = field(w, h, {-0.7, -0.5, 0, 0.1, 0.05, 0, -0.2, 0, 0, 0}, {0.3, 0, -0.6, 0, 0, 0.1, 0, 0, -0.2, -0.1});
    const ColorDng dng = shifted_picture(w, h, red, blue);
    const auto lineup = line_up_colors(dng);
    ASSERT_TRUE(lineup.has_value());

    const auto [red_typical, red_worst] = model_error(lineup->red, red, w, h);
    const auto [blue_typical, blue_worst] = model_error(lineup->blue, blue, w, h);
    EXPECT_LT(red_typical, 0.05);
    EXPECT_LT(blue_typical, 0.05);
    EXPECT_LT(red_worst, 0.15);
    EXPECT_LT(blue_worst, 0.15);
    EXPECT_LT(lineup->remaining, 0.05);

    // The report's typical and largest lengths are those of the true fields at the windows.
    std::vector<double> lengths;
    for (const auto& [top, left] : sample_positions(w, h)) {
        for (const auto* f : {&red, &blue}) {
            const auto d = f->at(double(left) + 128, double(top) + 128);
            lengths.push_back(std::hypot(d[0], d[1]));
        }
    }
    std::sort(lengths.begin(), lengths.end());
    EXPECT_NEAR(lineup->typical, lengths[lengths.size() / 2], 0.05);
    EXPECT_NEAR(lineup->largest, lengths.back(), 0.1);
}

TEST(LineUpColors, WholeAndHalfPixelShifts) {
    const size_t w = 1100, h = 1024;
    for (double s : {1.0, 0.5, -2.0}) {
        const auto red = field(w, h, {s, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        const auto blue = field(w, h, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {-s, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        const auto lineup = line_up_colors(shifted_picture(w, h, red, blue, 5));
        ASSERT_TRUE(lineup.has_value()) << s;
        EXPECT_LT(model_error(lineup->red, red, w, h).second, 0.05) << s;
        EXPECT_LT(model_error(lineup->blue, blue, w, h).second, 0.05) << s;
        EXPECT_NEAR(lineup->typical, std::fabs(s), 0.03) << s;
    }
}

// Detail only left of `edge` (flat light beyond it, the edge itself displaced with the
// channels like the rest): only the windows that reach the detail can be measured.
ColorDng partly_detailed(size_t w, size_t h, double edge, const fixture::CubicField& red,
                         const fixture::CubicField& blue) {
    const fixture::DetailScene scene(7);
    auto s = [&scene, edge](double x, double y) { return x < edge ? scene(x, y) : 0.3f; };
    return fixture::make_color_dng(
        w, h,
        [&](size_t xi, size_t yi) {
            const double x = double(xi), y = double(yi);
            const auto dr = red.at(x, y), db = blue.at(x, y);
            return std::array<float, 3>{0.8f * s(x + dr[0], y + dr[1]), s(x, y), 0.7f * s(x + db[0], y + db[1])};
        },
        fixture::merged_meta(w, h));
}

// The windows of the first pass that measure red and blue.
std::pair<size_t, size_t> measured_windows(const ColorDng& dng) {
    const CubicWarp zero = zero_warp(dng.width, dng.height);
    size_t red = 0, blue = 0;
    for (const auto& origin : sample_positions(dng.width, dng.height)) {
        const WindowShift s = measure_window_shift(origin, zero, zero, dng);
        red += s.red.has_value();
        blue += s.blue.has_value();
    }
    return {red, blue};
}

TEST(LineUpColors, ThirtyMeasuredWindowsAreEnough) {
    // Detail only in a strip at the left: 29 windows measure red in the first pass, then 30.
    const size_t w = 1024, h = 1024;
    const auto red = field(w, h, {0.5, 0.8, 0, 0, 0, 0, 0, 0, 0, 0}, {0.2, 0, 0.8, 0, 0, 0, 0, 0, 0, 0});
    const auto blue = field(w, h, {-0.4, -0.8, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, -0.8, 0, 0, 0, 0, 0, 0, 0});
    const ColorDng fewer = partly_detailed(w, h, 250, red, blue);
    ASSERT_EQ(measured_windows(fewer), (std::pair<size_t, size_t>{29, 30}));
    EXPECT_FALSE(line_up_colors(fewer).has_value());

    const ColorDng enough = partly_detailed(w, h, 260, red, blue);
    ASSERT_EQ(measured_windows(enough), (std::pair<size_t, size_t>{30, 30}));
    const auto lineup = line_up_colors(enough);
    ASSERT_TRUE(lineup.has_value());
    // Where the detail is, the model is the true one.
    for (const auto& [model, truth] : {std::pair{&lineup->red, &red}, std::pair{&lineup->blue, &blue}}) {
        std::vector<double> e;
        for (size_t y = 20; y + 20 <= h; y += 32)
            for (size_t x = 20; x < 260; x += 16) {
                const auto [mx, my] = eval_cubic_warp(*model, double(x), double(y));
                const auto t = truth->at(double(x), double(y));
                e.push_back(std::hypot(mx - t[0], my - t[1]));
            }
        std::sort(e.begin(), e.end());
        EXPECT_LT(e[e.size() / 2], 0.2);
    }
}

TEST(LineUpColors, AlignedPictureGivesModelsNearZero) {
    const size_t w = 1024, h = 1024;
    const auto zero = field(w, h, {}, {});
    const auto lineup = line_up_colors(shifted_picture(w, h, zero, zero));
    ASSERT_TRUE(lineup.has_value());
    EXPECT_LT(lineup->typical, 0.01);
    EXPECT_LT(lineup->largest, 0.03);
    EXPECT_LT(lineup->remaining, 0.01);
}

TEST(LineUpColors, TooLittleDetailOrTooSmall) {
    // Flat: nothing to measure.
    const ColorDng flat = fixture::make_color_dng(
        1200, 1024, [](size_t, size_t) { return std::array<float, 3>{0.3f, 0.4f, 0.2f}; },
        fixture::merged_meta(1200, 1024));
    EXPECT_FALSE(line_up_colors(flat).has_value());

    // Detail, but near clipping everywhere: every window is left out.
    const fixture::DetailScene scene(2);
    const ColorDng bright = fixture::make_color_dng(
        1024, 1024,
        [&](size_t x, size_t y) {
            const float v = 0.6f + scene(double(x), double(y));
            return std::array<float, 3>{v, v, v};
        },
        fixture::merged_meta(1024, 1024));
    EXPECT_FALSE(line_up_colors(bright).has_value());

    // Narrower than 1024: not lined up at all.
    const auto zero = field(1023, 1100, {}, {});
    EXPECT_FALSE(line_up_colors(shifted_picture(1023, 1100, zero, zero)).has_value());
}

TEST(LinedUpTile, MovesTheOtherChannelsOntoTheLeadingOne) {
    const size_t w = 1300, h = 1100;
    const auto red = field(w, h, {0.8, 0.3, 0, 0, 0, 0, 0, 0, 0, 0}, {-0.5, 0, 0.3, 0, 0, 0, 0, 0, 0, 0});
    const auto blue = field(w, h, {-0.6, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0.9, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    const fixture::DetailScene scene(11);
    const ColorDng dng = shifted_picture(w, h, red, blue);
    const auto lineup = line_up_colors(dng);
    ASSERT_TRUE(lineup.has_value());

    const std::array<float, 3> gains{0.8f, 1.0f, 0.7f};
    // For each leading channel, every channel of the tile should show the scene where the
    // leading channel shows it: lead's content at q, i.e. the scene at q + d_lead(q).
    for (size_t lead : {size_t{1}, size_t{0}, size_t{2}}) {
        const size_t x0 = 512, y0 = 512, tw = 512, th = 512;
        const auto planes = lined_up_tile(dng, *lineup, lead, x0, y0, tw, th);
        for (size_t c = 0; c < 3; ++c) {
            ASSERT_EQ(planes[c].width, tw);
            ASSERT_EQ(planes[c].height, th);
            const Plane before = channel_window(dng, c, x0, y0, tw, th);
            double err_after = 0, err_before = 0;
            size_t n = 0;
            for (size_t y = 0; y < th; y += 3)
                for (size_t x = 0; x < tw; x += 3) {
                    const double px = double(x0 + x), py = double(y0 + y);
                    std::array<double, 2> d{0, 0};
                    if (lead == 0) d = red.at(px, py);
                    if (lead == 2) d = blue.at(px, py);
                    const double truth = gains[c] * scene(px + d[0], py + d[1]);
                    err_after += std::pow(planes[c].at(x, y) - truth, 2);
                    err_before += std::pow(before.at(x, y) - truth, 2);
                    ++n;
                }
            err_after = std::sqrt(err_after / double(n));
            err_before = std::sqrt(err_before / double(n));
            if (c == lead) {
                EXPECT_EQ(planes[c].data, before.data) << "lead " << lead;
            } else {
                EXPECT_LT(err_after, 0.1 * err_before) << "lead " << lead << " channel " << c;
                EXPECT_LT(err_after, 0.004) << "lead " << lead << " channel " << c;
            }
        }
    }
}

TEST(ShiftChannel, StaysWithinTheSourceRange) {
    // A hard step moved by half a pixel: the spline alone would ring past both levels.
    Plane source = Plane::from_fn(64, 64, [](size_t x, size_t) { return x < 32 ? 0.1f : 0.9f; });
    const Plane coefficients = spline_coefficients(source);
    Plane gdx = Plane::from_fn(4, 4, [](size_t, size_t) { return 0.5f; });
    Plane gdy(4, 4);
    const Plane out = shift_channel(coefficients, 0.1f, 0.9f, gdx, gdy, 8, 8, 48, 48, 0, 0);
    float low = 1, high = 0;
    for (float v : out.data) {
        low = std::min(low, v);
        high = std::max(high, v);
    }
    EXPECT_GE(low, 0.1f);
    EXPECT_LE(high, 0.9f);
    // Halfway across the step it reads the middle.
    EXPECT_NEAR(out.at(31 - 8, 20), 0.5f, 0.02f);
    // Without the limit the spline rings past the levels, so the limit is what keeps it
    // in range.
    float raw_low = 1, raw_high = 0;
    for (float x = 20.5f; x < 44.0f; x += 1.0f) {
        raw_low = std::min(raw_low, interpolate(coefficients, 20.0f, x));
        raw_high = std::max(raw_high, interpolate(coefficients, 20.0f, x));
    }
    EXPECT_TRUE(raw_low < 0.1f && raw_high > 0.9f) << raw_low << " " << raw_high;
}
