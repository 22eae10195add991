/*
 * Checks atrous_smooth() and denoise() against plain 64-bit versions of the same formulas and
 * against pictures whose result can be foretold. ref_denoise() scales the noise image to the
 * picture's brightness, moves both to one brightness and two colour-difference channels, and at
 * two scales removes as much detail as the noise's local energy accounts for before it converts
 * back. The noise image thus acts through shrink factors between 0 and 1 and is never added to the
 * picture, which is what several tests rely on. Random fields come from fixed seeds.
 */
#include "denoise/denoise.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

using namespace quirn;

namespace {

// ---- Reference versions written from the formulas, in 64-bit ---------------------

using Grid = std::vector<std::vector<double>>;  // [y][x]

Grid grid_of(const Plane& p) {
    Grid g(p.height, std::vector<double>(p.width));
    for (size_t y = 0; y < p.height; ++y)
        for (size_t x = 0; x < p.width; ++x) g[y][x] = p.at(x, y);
    return g;
}

// Neighbour rule of the a-trous kernel: |i|, reflected once about n - 1, clamped.
long atrous_index(long i, long n) {
    // For n = 5, -2 reads 2 and 6 reads 2. The clamp matters when the step outgrows the picture:
    // for n = 2, index 4 reflects to -2 and reads 0; for n = 1 everything reads 0.
    long m = std::labs(i);
    if (m > n - 1) m = 2 * (n - 1) - m;
    return std::clamp(m, 0l, n - 1);
}

// Five taps, d samples apart, first along the rows and then along the columns. The weights add up
// to 1, so a constant stays constant. Needs at least one row, as the width is taken from s[0].
Grid ref_atrous(const Grid& s, long d) {
    const long h = long(s.size()), w = long(s[0].size());
    const double k[5] = {1.0 / 16, 1.0 / 4, 3.0 / 8, 1.0 / 4, 1.0 / 16};
    Grid rows(h, std::vector<double>(w)), out(h, std::vector<double>(w));
    for (long y = 0; y < h; ++y)
        for (long x = 0; x < w; ++x)
            for (long t = -2; t <= 2; ++t) rows[y][x] += k[t + 2] * s[y][atrous_index(x + t * d, w)];
    for (long y = 0; y < h; ++y)
        for (long x = 0; x < w; ++x)
            for (long t = -2; t <= 2; ++t) out[y][x] += k[t + 2] * rows[atrous_index(y + t * d, h)][x];
    return out;
}

// Gaussian blur, radius 4 sigma + 0.5 truncated, normalised weights, mirrored with the
// edge sample repeated (-1 reads 0, n reads n - 1).
long mirror_index(long i, long n) {
    // The double % makes negative indices positive and allows any distance, so the blur radius may
    // exceed the picture. For n = 4, -1 becomes 7 and reads 0, and 4 reads 3. Unlike atrous_index,
    // the edge sample counts twice.
    long m = ((i % (2 * n)) + 2 * n) % (2 * n);
    return m < n ? m : 2 * n - 1 - m;
}

Grid ref_blur(const Grid& s, double sigma) {
    const long h = long(s.size()), w = long(s[0].size());
    // The sigmas used below, 2, 3, 4 and 6, give radii 8, 12, 16 and 24.
    const long r = long(4 * sigma + 0.5);
    std::vector<double> g;
    double sum = 0;
    for (long k = -r; k <= r; ++k) {
        g.push_back(std::exp(-0.5 * (k / sigma) * (k / sigma)));
        sum += g.back();
    }
    // Cutting the tails off leaves a sum that is not the full Gaussian's, so the weights are
    // divided by their own sum and a constant keeps its value.
    for (double& v : g) v /= sum;
    Grid a(h, std::vector<double>(w)), b(h, std::vector<double>(w));
    for (long y = 0; y < h; ++y)
        for (long x = 0; x < w; ++x)
            for (long k = -r; k <= r; ++k) a[y][x] += g[k + r] * s[mirror_index(y + k, h)][x];
    for (long y = 0; y < h; ++y)
        for (long x = 0; x < w; ++x)
            for (long k = -r; k <= r; ++k) b[y][x] += g[k + r] * a[y][mirror_index(x + k, w)];
    return b;
}

// The whole noise reduction, step by step as described, in 64-bit.
std::array<Grid, 3> ref_denoise(const ColorImage& pic, const ColorImage& noise, std::array<double, 3> wb,
                                double shot, double read) {
    std::array<Grid, 3> p, n;
    for (size_t c = 0; c < 3; ++c) {
        p[c] = grid_of(pic[c]);
        n[c] = grid_of(noise[c]);
    }
    const size_t h = p[0].size(), w = p[0][0].size();
    for (size_t c = 0; c < 3; ++c) {
        // Local brightness for the noise model, taken from the smoothed picture so that a single
        // noisy sample does not set its own noise level.
        const Grid level = ref_atrous(ref_atrous(p[c], 1), 2);
        // Must come before forward(): the model holds for single colour channels, and forward()
        // mixes them. Brightness below 0 counts as 0, which keeps the root real. At level 0.4 with
        // shot 4e-3 and read 2e-3 the factor is about 0.04.
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x) n[c][y][x] *= std::sqrt(std::max(level[y][x], 0.0) * shot + read * read);
    }
    auto forward = [&](std::array<Grid, 3>& im) {
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x) {
                // All three values are read before the first one is overwritten. For balanced r,
                // g, b of 0.8, 0.4, 0.2 the channels become 0.45, 0.4 and -0.2.
                const double r = wb[0] * im[0][y][x], g = wb[1] * im[1][y][x], b = wb[2] * im[2][y][x];
                im[0][y][x] = (2 * g + r + b) / 4;
                im[1][y][x] = r - g;
                im[2][y][x] = b - g;
            }
    };
    // The transform is linear, so applying it to the noise as well gives noise as it would appear
    // in the transformed channels.
    forward(p);
    forward(n);
    for (size_t c = 0; c < 3; ++c) {
        // X and N go down the scales as copies, while p[c] keeps the picture from which the
        // shrunken detail is subtracted.
        Grid X = p[c], N = n[c];
        for (long d : {1l, 2l}) {
            const Grid S = ref_atrous(X, d), SN = ref_atrous(N, d);
            Grid D(h, std::vector<double>(w)), DN = D, D2 = D, DN2 = D;
            for (size_t y = 0; y < h; ++y)
                for (size_t x = 0; x < w; ++x) {
                    // Detail is what the smoothing at this step removes; the squares, blurred
                    // below, become its local energy.
                    D[y][x] = X[y][x] - S[y][x];
                    DN[y][x] = N[y][x] - SN[y][x];
                    D2[y][x] = D[y][x] * D[y][x];
                    DN2[y][x] = DN[y][x] * DN[y][x];
                }
            // Both windows grow with the step: sigma 2 and 4 for the picture, 3 and 6 for the
            // noise.
            const Grid ED = ref_blur(D2, 2.0 * d), EN = ref_blur(DN2, 3.0 * d);
            for (size_t y = 0; y < h; ++y)
                for (size_t x = 0; x < w; ++x) {
                    // The share of the detail to remove: picture energy 4 against noise energy 1
                    // removes a quarter, and noise at or above the picture removes it whole. The
                    // floor avoids 0 / 0 where neither has any detail; the factor is then 0.
                    const double f = std::min(EN[y][x] / std::max(ED[y][x], 1e-20), 1.0);
                    p[c][y][x] -= f * D[y][x];
                }
            // The next scale starts from the plain smoothed picture, not from the shrunken result,
            // so the two detail layers and the rest add up to the original.
            X = S;
            N = SN;
        }
    }
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x) {
            const double l = p[0][y][x], c1 = p[1][y][x], c2 = p[2][y][x];
            // Undoes forward(): (c1 + c2) / 4 is (r + b - 2g) / 4, and taking it from the
            // brightness leaves g. In the example above, 0.45 - 0.05 = 0.4. The gains are divided
            // out last and must not be 0.
            const double g = l - (c1 + c2) / 4;
            p[0][y][x] = (c1 + g) / wb[0];
            p[1][y][x] = g / wb[1];
            p[2][y][x] = (c2 + g) / wb[2];
        }
    return p;
}

// ---- Fixtures ------------------------------------------------------------------------

Plane random_plane(size_t w, size_t h, uint32_t seed, double lo, double hi) {
    // The lambdas share the generator by reference, so it advances from sample to sample; a copy
    // per call would fill the plane with one value.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(lo, hi);
    return Plane::from_fn(w, h, [&](size_t, size_t) { return u(gen); });
}

Plane normal_plane(size_t w, size_t h, uint32_t seed, double sd) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> n(0, sd);
    return Plane::from_fn(w, h, [&](size_t, size_t) { return n(gen); });
}

// Uses seed, seed + 1 and seed + 2 for the three channels, so a field that is to be independent
// needs a seed outside that run.
ColorImage random_noise(size_t w, size_t h, uint32_t seed) {
    return ColorImage(normal_plane(w, h, seed, 0.5), normal_plane(w, h, seed + 1, 0.5), normal_plane(w, h, seed + 2, 0.5));
}

ColorImage constant(size_t w, size_t h, std::array<float, 3> rgb) {
    ColorImage im(w, h);
    for (size_t c = 0; c < 3; ++c) std::fill(im[c].data.begin(), im[c].data.end(), rgb[c]);
    return im;
}

}  // namespace

TEST(AtrousSmooth, ADeltaByHand) {
    // A row of 5 with 16 at x = 0, step 1: -1 reads 1 and -2 reads 2, so x = 0 gets
    // 3/8 * 16, x = 1 gets 1/4 * 16, x = 2 gets 1/16 * 16.
    Plane p(5, 1);
    p.at(0, 0) = 16;
    const Plane s = atrous_smooth(p, 1);
    // One row: every row tap clamps onto row 0 and the column weights add up to 1.
    const float expect[5] = {6, 4, 1, 0, 0};
    for (size_t x = 0; x < 5; ++x) EXPECT_FLOAT_EQ(s.at(x, 0), expect[x]) << x;

    // At step 2 in a row of 5, x = 0 reads x = 2 and 4 on both sides.
    Plane q(5, 1);
    q.at(4, 0) = 16;
    const Plane t = atrous_smooth(q, 2);
    // x = 4 keeps its centre weight, 3/8 * 16 = 6, since 6 and 8 reflect to 2 and 0. Odd columns
    // read odd columns at this step and stay 0.
    const float expect2[5] = {2, 0, 4, 0, 6};
    for (size_t x = 0; x < 5; ++x) EXPECT_FLOAT_EQ(t.at(x, 0), expect2[x]) << x;
}

TEST(AtrousSmooth, MatchesTheFormulaOnEverySize) {
    // Small sizes where 2d reaches past the far edge (clamping), and ordinary ones.
    struct Case {
        size_t w, h, step;
    };
    // At 2x3 with step 2 the outer taps lie four samples away in a width of 2, so reflecting once
    // is not enough and the clamp decides.
    const Case cases[] = {{1, 1, 1}, {1, 1, 2}, {2, 3, 1}, {2, 3, 2}, {3, 2, 2}, {4, 4, 2},
                          {5, 7, 1}, {5, 7, 2}, {17, 9, 1}, {17, 9, 2}, {40, 33, 2}};
    uint32_t seed = 1;
    for (const Case& c : cases) {
        const Plane p = random_plane(c.w, c.h, seed++, -1, 1);
        const Plane s = atrous_smooth(p, c.step);
        const Grid r = ref_atrous(grid_of(p), long(c.step));
        ASSERT_EQ(s.width, c.w);
        ASSERT_EQ(s.height, c.h);
        for (size_t y = 0; y < c.h; ++y)
            for (size_t x = 0; x < c.w; ++x)
                ASSERT_NEAR(s.at(x, y), r[y][x], 1e-6) << c.w << "x" << c.h << " step " << c.step << " at " << x << "," << y;
    }
}

// A constant has no detail, so whatever factor the noise yields is multiplied by about 0. Unequal
// gains check that they are divided out again.
TEST(Denoise, ConstantColourComesBackUnchanged) {
    for (const std::array<float, 3>& wb : {std::array<float, 3>{1, 1, 1}, std::array<float, 3>{2.1f, 1, 1.6f}}) {
        const std::array<float, 3> rgb = {0.31f, 0.52f, 0.17f};
        const ColorImage out = denoise(constant(64, 48, rgb), random_noise(64, 48, 7), wb, 2e-4f, 3e-3f);
        ASSERT_EQ(out.width(), 64u);
        ASSERT_EQ(out.height(), 48u);
        for (size_t c = 0; c < 3; ++c)
            for (float v : out[c].data) ASSERT_NEAR(v, rgb[c], 1e-6f) << c;
    }
}

// Without noise energy the factors are 0 and nothing is subtracted; the tolerance covers the
// rounding of the colour transform and its inverse.
TEST(Denoise, ZeroNoiseLeavesThePictureUnchanged) {
    const ColorImage pic(random_plane(50, 40, 3, 0, 1), random_plane(50, 40, 4, 0, 1), random_plane(50, 40, 5, 0, 1));
    const ColorImage out = denoise(pic, ColorImage(50, 40), {1.9f, 1, 1.4f}, 1e-4f, 2e-3f);
    for (size_t c = 0; c < 3; ++c)
        for (size_t i = 0; i < pic[c].size(); ++i) ASSERT_NEAR(out[c].data[i], pic[c].data[i], 2e-6f);
}

TEST(Denoise, NoiseAboveTheDetailLeavesTheTwiceSmoothedRest) {
    // shot 0: the noise image is scaled by read alone. With noise = 2 / read * picture the
    // noise's detail is twice the picture's at both scales, so EN = 4 ED and both detail
    // layers go: each channel becomes its twice-smoothed rest.
    const size_t w = 45, h = 38;
    const float read = 0.01f;
    const std::array<float, 3> wb = {2.0f, 1.0f, 1.5f};
    const ColorImage pic(random_plane(w, h, 11, 0, 1), random_plane(w, h, 12, 0, 1), random_plane(w, h, 13, 0, 1));
    ColorImage noise = pic;
    for (size_t c = 0; c < 3; ++c)
        for (float& v : noise[c].data) v *= 2 / read;
    const ColorImage out = denoise(pic, noise, wb, 0, read);

    std::array<Plane, 3> ch;
    for (size_t c = 0; c < 3; ++c) ch[c] = Plane(w, h);
    for (size_t i = 0; i < w * h; ++i) {
        const float r = wb[0] * pic.red.data[i], g = wb[1] * pic.green.data[i], b = wb[2] * pic.blue.data[i];
        ch[0].data[i] = (r + 2 * g + b) / 4;
        ch[1].data[i] = r - g;
        ch[2].data[i] = b - g;
    }
    // With both factors at 1 the sum telescopes: X - (X - S1) - (S1 - S2) = S2, the picture
    // smoothed at step 1 and then at step 2.
    for (size_t c = 0; c < 3; ++c) ch[c] = atrous_smooth(atrous_smooth(ch[c], 1), 2);
    for (size_t i = 0; i < w * h; ++i) {
        const float g = ch[0].data[i] - (ch[1].data[i] + ch[2].data[i]) / 4;
        EXPECT_NEAR(out.red.data[i], (ch[1].data[i] + g) / wb[0], 1e-5f);
        EXPECT_NEAR(out.green.data[i], g / wb[1], 1e-5f);
        EXPECT_NEAR(out.blue.data[i], (ch[2].data[i] + g) / wb[2], 1e-5f);
    }
}

TEST(Denoise, MatchesAStepByStepReference) {
    // A picture with smooth structure, an edge and noise, against a noise image of about
    // the same strength: the shrink factors fall everywhere between 0 and 1.
    const size_t w = 57, h = 43;
    const std::array<float, 3> wb = {1.8f, 1.0f, 1.3f};
    // At brightness 0.4 the model gives about 0.04, and the noise image has deviation 0.5, so the
    // scaled noise comes to about 0.02, like the noise put into the picture.
    const float shot = 4e-3f, read = 2e-3f;
    const Plane n0 = normal_plane(w, h, 21, 0.02), n1 = normal_plane(w, h, 22, 0.02), n2 = normal_plane(w, h, 23, 0.02);
    ColorImage pic(w, h);
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x) {
            const double base = 0.3 + 0.2 * std::sin(0.3 * double(x)) * std::cos(0.2 * double(y)) + (x > 30 ? 0.25 : 0.0);
            pic.red.at(x, y) = float(0.8 * base + n0.at(x, y));
            pic.green.at(x, y) = float(base + n1.at(x, y));
            pic.blue.at(x, y) = float(0.6 * base + n2.at(x, y));
        }
    const ColorImage noise = random_noise(w, h, 31);
    const ColorImage out = denoise(pic, noise, wb, shot, read);
    const auto ref = ref_denoise(pic, noise, {wb[0], wb[1], wb[2]}, shot, read);
    double largest = 0;
    for (size_t c = 0; c < 3; ++c)
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x) largest = std::max(largest, std::abs(double(out[c].at(x, y)) - ref[c][y][x]));
    EXPECT_LT(largest, 2e-5);
    // And it did something: the result is not the picture.
    double moved = 0;
    for (size_t c = 0; c < 3; ++c)
        for (size_t i = 0; i < pic[c].size(); ++i) moved = std::max(moved, double(std::abs(out[c].data[i] - pic[c].data[i])));
    // Guards against a picture that passes through with hardly any change.
    EXPECT_GT(moved, 0.01);
}

TEST(Denoise, FlatNoiseGoesAndAStrongEdgeStays) {
    // A grey picture with a strong vertical edge at x = 64 and Gaussian noise of the
    // model's strength; the noise image is an independent field of the same kind.
    const size_t w = 128, h = 96;
    const float shot = 1e-4f, read = 2e-3f;
    const double lo = 0.2, hi = 0.6;
    // About 0.0049 on the dark side and 0.008 on the bright side, so the edge of 0.4 stands 50
    // deviations or more above the noise.
    auto sd = [&](double l) { return std::sqrt(l * shot + read * read); };
    ColorImage pic(w, h), noise(w, h);
    for (size_t c = 0; c < 3; ++c) {
        const Plane n = normal_plane(w, h, 41 + uint32_t(c), 1.0);
        const Plane m = normal_plane(w, h, 51 + uint32_t(c), 1.0);
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x) {
                const double l = x < 64 ? lo : hi;
                pic[c].at(x, y) = float(l + sd(l) * n.at(x, y));
                // Left at deviation 1, because denoise() applies the brightness scaling itself;
                // scaling here as well would count it twice.
                noise[c].at(x, y) = m.at(x, y);
            }
    }
    const ColorImage out = denoise(pic, noise, {1, 1, 1}, shot, read);
    // Mean and standard deviation over columns x0 to x1 - 1, leaving out 16 rows at the top and
    // bottom.
    auto spread = [&](const ColorImage& im, size_t c, size_t x0, size_t x1) {
        double s = 0, s2 = 0;
        size_t n = 0;
        for (size_t y = 16; y < h - 16; ++y)
            for (size_t x = x0; x < x1; ++x) {
                s += im[c].at(x, y);
                s2 += double(im[c].at(x, y)) * im[c].at(x, y);
                ++n;
            }
        return std::pair{s / double(n), std::sqrt(s2 / double(n) - (s / double(n)) * (s / double(n)))};
    };
    for (size_t c = 0; c < 3; ++c) {
        // Columns 90 to 111 are flat and lie 26 columns or more from the edge at 64, so the spread
        // measured there is noise, not the step.
        const auto [m_in, s_in] = spread(pic, c, 90, 112);
        const auto [m_out, s_out] = spread(out, c, 90, 112);
        EXPECT_LT(s_out, 0.5 * s_in) << c;
        EXPECT_NEAR(m_out, m_in, 0.1 * s_in) << c;
        // The step across the edge (a column each side of it) keeps nearly all its height.
        double step = 0;
        for (size_t y = 16; y < h - 16; ++y) step += out[c].at(65, y) - out[c].at(62, y);
        // Averaged over the 64 rows summed above, the step has to keep more than 0.36 of its 0.4.
        EXPECT_GT(step / double(h - 32), 0.9 * (hi - lo)) << c;
    }
}

TEST(Denoise, NaNInThePictureStaysLocal) {
    // A NaN sample spoils its own neighbourhood but the model stays finite elsewhere:
    // far from it, the result matches the picture without the NaN.
    const size_t w = 120, h = 100;
    const ColorImage pic(random_plane(w, h, 61, 0.2, 0.3), random_plane(w, h, 62, 0.2, 0.3), random_plane(w, h, 63, 0.2, 0.3));
    ColorImage with_nan = pic;
    // By the reference's windows a sample reaches at most 36 away: 6 through the brightness, 6
    // through the smoothing of the noise and 24 through the widest blur. The region compared
    // starts 75 away in both directions.
    with_nan.green.at(5, 5) = std::nanf("");
    const ColorImage noise = random_noise(w, h, 64);
    const ColorImage a = denoise(pic, noise, {1.5f, 1, 1.2f}, 1e-4f, 1e-2f);
    const ColorImage b = denoise(with_nan, noise, {1.5f, 1, 1.2f}, 1e-4f, 1e-2f);
    // Exact equality also fails on a NaN, which equals nothing. A blur that kept a running sum
    // would carry the NaN along the line and be caught here.
    for (size_t c = 0; c < 3; ++c)
        for (size_t y = 80; y < h; ++y)
            for (size_t x = 80; x < w; ++x) ASSERT_EQ(a[c].at(x, y), b[c].at(x, y));
}
