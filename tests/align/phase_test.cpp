#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "align/phase.hpp"
#include "base/pool.hpp"
#include "synthetic.hpp"

using namespace quirn;

namespace {

// Straightforward DFT of one line in double precision: sign -1 forward, +1 inverse.
std::vector<std::complex<double>> naive_dft(const std::vector<std::complex<double>>& in, int sign) {
    const size_t n = in.size();
    std::vector<std::complex<double>> out(n);
    for (size_t k = 0; k < n; ++k) {
        std::complex<double> s = 0;
        for (size_t j = 0; j < n; ++j)
            s += in[j] * std::polar(1.0, sign * 2 * M_PI * static_cast<double>(j * k % n) / static_cast<double>(n));
        out[k] = s;
    }
    return out;
}

DngMeta small_meta(size_t w, size_t h) {
    DngMeta m = synthetic::mosaic_meta(w, h);
    m.black = {100, 104, 96, 108};
    m.white = 4095;
    return m;
}

}  // namespace

TEST(LogQuarterImage, BlockMeansOnTheLogScaleWithTheLastColumnsAndRowsIgnored) {
    // 10 x 9 photosites: two quarter-size columns and two rows; columns 8-9 and row 8 unused.
    DngMeta meta = small_meta(10, 9);
    std::vector<uint16_t> s(10 * 9);
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint16_t>(200 + 37 * (i % 23));
    Plane p = log_quarter_image(s, meta, 2, 2);
    ASSERT_EQ(p.width, 2u);
    ASSERT_EQ(p.height, 2u);
    const double b = 102;
    for (size_t qy = 0; qy < 2; ++qy) {
        for (size_t qx = 0; qx < 2; ++qx) {
            double sum = 0;
            for (size_t y = 4 * qy; y < 4 * qy + 4; ++y)
                for (size_t x = 4 * qx; x < 4 * qx + 4; ++x) sum += s[y * 10 + x];
            const double want = std::log((sum / 16 - b) / (4095 - b) + 0.0015);
            EXPECT_NEAR(p.at(qx, qy), want, 1e-5) << qx << "," << qy;
        }
    }
    // Changing an unused photosite changes nothing.
    auto s2 = s;
    s2[9] = 4000;
    s2[8 * 10 + 3] = 4000;
    Plane p2 = log_quarter_image(s2, meta, 2, 2);
    EXPECT_EQ(p.data, p2.data);
}

TEST(LogQuarterImage, DarkAndUndefinedBlocksGiveTheFloor) {
    const float floor = std::log(0.0008f);
    DngMeta meta = small_meta(8, 4);
    std::vector<uint16_t> s(8 * 4, 0);  // below black
    EXPECT_EQ(log_quarter_image(s, meta, 2, 1).data, (std::vector<float>{floor, floor}));
    // White equal to black: 0 / 0 is NaN, which counts as the floor.
    meta.black = {300, 300, 300, 300};
    meta.white = 300;
    std::fill(s.begin(), s.end(), 300);
    EXPECT_EQ(log_quarter_image(s, meta, 2, 1).data, (std::vector<float>{floor, floor}));
}

TEST(HannWindowTile, ZeroOnTheBorderAndTheWindowedDeviationInside) {
    const size_t wq = 9, hq = 6;
    FftPlans plans = plan_ffts(wq, hq);
    Plane pic = Plane::from_fn(wq, hq, [](size_t x, size_t y) { return 0.1 * x - 0.3 * y + 1; });
    const float mean = plane_mean(pic);
    double sum = 0;
    for (float v : pic.data) sum += v;
    EXPECT_FLOAT_EQ(mean, static_cast<float>(sum / (wq * hq)));
    ComplexBuffer tile = hann_window_tile(pic, mean, plans);
    ASSERT_EQ(tile.size(), wq * hq);
    for (size_t y = 0; y < hq; ++y) {
        for (size_t x = 0; x < wq; ++x) {
            const double wx = 0.5 - 0.5 * std::cos(2 * M_PI * x / (wq - 1));
            const double wy = 0.5 - 0.5 * std::cos(2 * M_PI * y / (hq - 1));
            const double want = wx * wy * (pic.at(x, y) - mean);
            EXPECT_NEAR(tile[y * wq + x].real(), want, 1e-6) << x << "," << y;
            EXPECT_EQ(tile[y * wq + x].imag(), 0.0f);
            if (x == 0 || y == 0 || x == wq - 1 || y == hq - 1) {
                EXPECT_NEAR(tile[y * wq + x].real(), 0.0, 1e-7);
            }
        }
    }
}

TEST(Fft2d, MatchesAStraightforwardDftAndIsTransposed) {
    // Odd and prime lengths: every row of the tile starts at an odd multiple of 8 bytes.
    const size_t n = 7, m = 5;
    FftPlans plans = plan_ffts(n, m);
    ComplexBuffer tile(n * m);
    std::vector<std::vector<std::complex<double>>> rows(m, std::vector<std::complex<double>>(n));
    for (size_t r = 0; r < m; ++r)
        for (size_t c = 0; c < n; ++c) {
            const std::complex<float> v(std::sin(1.0f + r * 3.1f + c), std::cos(0.5f * c - r));
            tile[r * n + c] = v;
            rows[r][c] = std::complex<double>(v.real(), v.imag());
        }
    ComplexBuffer spec = fft_2d(plans.forward_w, plans.forward_h, tile, n, m);
    // Oracle: rows, then columns.
    for (auto& row : rows) row = naive_dft(row, -1);
    for (size_t kx = 0; kx < n; ++kx) {
        std::vector<std::complex<double>> col(m);
        for (size_t r = 0; r < m; ++r) col[r] = rows[r][kx];
        col = naive_dft(col, -1);
        for (size_t ky = 0; ky < m; ++ky) {
            EXPECT_NEAR(spec[kx * m + ky].real(), col[ky].real(), 1e-4) << kx << "," << ky;
            EXPECT_NEAR(spec[kx * m + ky].imag(), col[ky].imag(), 1e-4) << kx << "," << ky;
        }
    }
    // The inverse, unnormalised, gives the tile back times n * m, row by row.
    ComplexBuffer back = fft_2d(plans.inverse_h, plans.inverse_w, spec, m, n);
    for (size_t i = 0; i < n * m; ++i) {
        EXPECT_NEAR(back[i].real() / (n * m), tile[i].real(), 1e-5);
        EXPECT_NEAR(back[i].imag() / (n * m), tile[i].imag(), 1e-5);
    }
}

TEST(PeakIndex, TotalOrderOfFloatsAndTheLastOfEqualValues) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<float> values;
        size_t peak;
    };
    const Case cases[] = {
        {{1, 3, 3, 2}, 2},
        {{1, inf, 2}, 1},
        {{1, inf, nan, 2}, 2},
        {{-nan, -inf}, 1},
        {{-nan, -nan}, 1},
        {{0.0f, -0.0f}, 0},
        {{-0.0f, 0.0f}, 1},
        {{5}, 0},
    };
    for (const auto& c : cases) {
        ComplexBuffer b;
        for (float v : c.values) b.push_back({v, 0});
        EXPECT_EQ(peak_index(b), c.peak);
    }
}

// Surfaces of several hundred thousand samples are searched in pieces on the pool: the
// peak is still the last place of the largest value, wherever the equal values fall.
TEST(PeakIndex, TheLastOfEqualValuesAcrossALongSurface) {
    const size_t n = 300007;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<std::pair<size_t, float>> set;  // places and values over a ground of 0.5
        size_t peak;
    };
    const Case cases[] = {
        {{{10, 2.0f}, {70000, 2.0f}, {200000, 2.0f}, {65535, 1.0f}}, 200000},
        {{{65535, 3.0f}, {65536, 3.0f}}, 65536},   // either side of a cut
        {{{0, 4.0f}, {131071, 4.0f}, {131072, 1.0f}}, 131071},
        {{{n - 1, 0.75f}, {5, 0.75f}}, n - 1},
        {{{100, nan}, {290000, 9.0f}}, 100},       // NaN above every number
        {{}, n - 1},                               // all equal: the very last
    };
    for (const auto& c : cases) {
        ComplexBuffer b(n, {0.5f, 0.0f});
        for (const auto& [at, v] : c.set) b[at] = {v, 0.0f};
        EXPECT_EQ(peak_index(b), c.peak);
    }
}

// The whitening divides by the magnitude plus a floor of a thousandth of the largest
// magnitude, found in pieces: on a long spectrum with its largest magnitude in a late
// piece, NaNs and equal magnitudes elsewhere, every sample as a walk over it gives.
TEST(WhitenedCrossPower, TheFloorFollowsTheLargestMagnitudeOfALongSpectrum) {
    const size_t wq = 641, hq = 480;
    ComplexBuffer cross(wq * hq);
    for (size_t i = 0; i < cross.size(); ++i)
        cross[i] = {std::sin(0.001f * static_cast<float>(i)), 0.5f * std::cos(0.0007f * static_cast<float>(i))};
    cross[1000] = {std::numeric_limits<float>::quiet_NaN(), 0.0f};
    cross[250000] = {300.0f, 400.0f};  // magnitude 500, the largest
    cross[70000] = {-400.0f, 300.0f};  // as large, earlier
    ComplexBuffer whitened = cross;
    whitened_cross_power(whitened, wq, hq);
    const float floor = 0.001f * 500.0f + 1.1754944e-38f;
    for (size_t i : {size_t{0}, size_t{1000}, size_t{70000}, size_t{250000}, size_t{300000}}) {
        const size_t kx = i / hq, ky = i % hq;
        const float ax = 3.1415927f * static_cast<float>(std::min(kx, wq - kx)) / static_cast<float>(wq);
        const float ay = 3.1415927f * static_cast<float>(std::min(ky, hq - ky)) / static_cast<float>(hq);
        const float weight = std::exp(-2.0f * (ay * ay)) * std::exp(-2.0f * (ax * ax));
        const float denom = std::hypot(cross[i].real(), cross[i].imag()) + floor;
        const std::complex<float> want{cross[i].real() / denom * weight, cross[i].imag() / denom * weight};
        if (std::isnan(want.real())) {
            EXPECT_TRUE(std::isnan(whitened[i].real())) << i;
        } else {
            EXPECT_EQ(whitened[i], want) << i;
        }
    }
}

namespace {

// A spectrum whose phase correlation with a flat reference spectrum peaks at (sx, sy).
ComplexBuffer shifted_spectrum(size_t wq, size_t hq, long sx, long sy) {
    ComplexBuffer f(wq * hq);
    for (size_t kx = 0; kx < wq; ++kx)
        for (size_t ky = 0; ky < hq; ++ky) {
            const double ph = 2 * M_PI * (static_cast<double>(kx) * sx / wq + static_cast<double>(ky) * sy / hq);
            f[kx * hq + ky] = {static_cast<float>(std::cos(ph)), static_cast<float>(std::sin(ph))};
        }
    return f;
}

}  // namespace

TEST(PhaseCorrelate, PeakPositionsBecomeSignedShifts) {
    struct Case {
        size_t wq, hq;
        long sx, sy;
        double dx, dy;
    };
    const Case cases[] = {
        {16, 12, 3, 2, 3, 2},
        {16, 12, -3, -5, -3, -5},
        {16, 12, 8, 6, 8, 6},     // exactly half: positive
        {16, 12, 9, 7, -7, -5},   // beyond half: negative
        {15, 11, 7, 5, 7, 5},     // odd: floor(15 / 2) = 7 stays positive
        {15, 11, 8, 6, -7, -5},
    };
    for (const auto& c : cases) {
        FftPlans plans = plan_ffts(c.wq, c.hq);
        ComplexBuffer flat(c.wq * c.hq, {1, 0});
        auto [dx, dy] = phase_correlate(plans, flat, shifted_spectrum(c.wq, c.hq, c.sx, c.sy));
        EXPECT_EQ(dx, c.dx) << c.wq << " " << c.sx;
        EXPECT_EQ(dy, c.dy) << c.hq << " " << c.sy;
    }
}

TEST(PhaseCorrelate, FindsWholeShiftsOfMosaics) {
    const size_t w = 1030, h = 1027;  // not multiples of 4
    DngMeta meta = synthetic::mosaic_meta(w, h);
    synthetic::Scene scene(7);
    FftPlans plans = plan_ffts(w / 4, h / 4);
    const auto ref = synthetic::sample_mosaic(scene, meta, Motion{});
    const ComplexBuffer rs = frame_spectrum(ref, meta, plans);
    EXPECT_EQ(phase_correlate(plans, rs, rs), (std::pair<double, double>{0, 0}));
    struct Case {
        double sx, sy;  // photosites
        double dx, dy;  // quarter-size pixels
    };
    const Case cases[] = {{24, -12, 6, -3}, {-81, 37.3, -20, 9}, {161, 5, 40, 1}, {-203, -120, -51, -30}};
    for (const auto& c : cases) {
        Motion m;
        m.m[0] = c.sx;
        m.m[3] = c.sy;
        const auto frame = synthetic::sample_mosaic(scene, meta, m);
        auto [dx, dy] = phase_correlate(plans, rs, frame_spectrum(frame, meta, plans));
        EXPECT_EQ(dx, c.dx) << c.sx;
        EXPECT_EQ(dy, c.dy) << c.sy;
    }
}

TEST(PhaseCorrelate, LargeShiftsWrapAround) {
    // A scene periodic over the quarter-size picture, shifted by more than half of it.
    const size_t w = 1024, h = 1024;
    DngMeta meta = synthetic::mosaic_meta(w, h);
    std::vector<uint16_t> ref(w * h), frame(w * h);
    // Plane waves of whole periods over the picture, at many frequencies.
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> freq(-60, 60);
    std::uniform_real_distribution<double> phase(0, 2 * M_PI);
    struct Wave {
        int kx, ky;
        double phase;
    };
    std::vector<Wave> waves;
    for (int i = 0; i < 40; ++i) waves.push_back({freq(rng), freq(rng), phase(rng)});
    auto periodic = [&](double x, double y) {
        const double k = 2 * M_PI / 1024;
        double s = 0;
        for (const auto& wv : waves) s += std::sin(k * (wv.kx * x + wv.ky * y) + wv.phase);
        return 0.5 + 0.3 * s / std::sqrt(40.0);
    };
    const long shift = 640;  // photosites: 160 of 256 quarter-size pixels
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x) {
            ref[y * w + x] = static_cast<uint16_t>(1000 + 10000 * periodic(x, y));
            frame[y * w + x] = static_cast<uint16_t>(1000 + 10000 * periodic(x + shift, y));
        }
    FftPlans plans = plan_ffts(w / 4, h / 4);
    auto [dx, dy] = phase_correlate(plans, frame_spectrum(ref, meta, plans), frame_spectrum(frame, meta, plans));
    EXPECT_EQ(dx, 160 - 256);
    EXPECT_EQ(dy, 0);
}

TEST(PhaseCorrelate, SameSpectrumWithOneAndEightThreads) {
    const size_t w = 1100, h = 1030;
    DngMeta meta = synthetic::mosaic_meta(w, h);
    synthetic::Scene scene(3);
    const auto ref = synthetic::sample_mosaic(scene, meta, Motion{});
    FftPlans plans = plan_ffts(w / 4, h / 4);
    ASSERT_TRUE(init_pool(1));
    const ComplexBuffer one = frame_spectrum(ref, meta, plans);
    ASSERT_TRUE(init_pool(8));
    const ComplexBuffer eight = frame_spectrum(ref, meta, plans);
    ASSERT_TRUE(init_pool(0));
    ASSERT_EQ(one.size(), eight.size());
    EXPECT_EQ(0, std::memcmp(one.data(), eight.data(), one.size() * sizeof(one[0])));
}
