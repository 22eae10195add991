/*
 * Checks the image-plane routines (storage, bilinear and cubic B-spline sampling, Gaussian blur,
 * enlargement, gradients, crops) against slow formulas written out here. The ref_ functions and
 * float_spline supply the expected values, and seeded random planes feed both sides so a failure
 * repeats. Where two builds or two code paths must agree, results are compared exactly or bit by
 * bit; against the references a small tolerance is allowed. Sampling functions take the position
 * as (y, x), while Plane::at takes (x, y), so the argument order flips between a call and its
 * expected value. The death tests expect a wrong index or size to end the process with a given
 * message.
 */
#include "grid/grid.hpp"
#include "grid/filter_row.hpp"
#include "base/pool.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace quirn {
namespace {

const float nan_f = std::numeric_limits<float>::quiet_NaN();

// The same seed and size give the same plane, because from_fn calls the function row by row and
// the generator is drawn once per sample. The NaN tests rely on this to build a twin of a plane
// without its NaN.
Plane random_plane(size_t w, size_t h, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    return Plane::from_fn(w, h, [&](size_t, size_t) { return dist(rng); });
}

// ---- Written-out references of the formulas, kept apart from the fast code. ----

// Cubic B-spline prefilter of one line with an explicit horizon for the causal start.
void ref_spline_line(std::vector<float>& s, size_t horizon) {
    // The line needs at least two samples, since the start of the backward run reads cp[n - 2].
    const size_t n = s.size();
    // This is sqrt(3) - 2, the pole of the cubic B-spline filter. The factor 6 below equals (1 -
    // z)(1 - 1 / z) and gives the two recursive runs together a gain of one on a constant.
    const float z = -0.2679492f;
    for (float& v : s) v *= 6.0f;
    std::vector<float> cp(n), cm(n);
    // The causal start is a sum of z^k times sample k, cut at the horizon or at the end of the
    // line. Since |z| is about 0.27 the terms die quickly: the one at k = 16 has a factor of about
    // 7e-10.
    float start = 0.0f;
    float zk = 1.0f;
    for (size_t k = 0; k < std::min(n, horizon); ++k) {
        start += zk * s[k];
        zk *= z;
    }
    cp[0] = start;
    for (size_t k = 1; k < n; ++k) cp[k] = s[k] + z * cp[k - 1];
    // The constant is z / (z * z - 1), which starts the backward run for an extension mirrored
    // about the last sample. It has to be set before the loop, which works from the second-last
    // entry down to 0.
    cm[n - 1] = (cp[n - 1] + z * cp[n - 2]) * 0.28867513f;
    for (size_t k = n - 1; k-- > 0;) cm[k] = z * (cm[k + 1] - cp[k]);
    s = cm;
}

// Filters all rows first, then the columns of that result. A smaller or larger horizon than the
// default 16 lets a test see where the fast filter cuts its causal start.
Plane ref_spline(const Plane& p, size_t horizon = 16) {
    Plane out = p;
    for (size_t y = 0; y < p.height; ++y) {
        std::vector<float> line(p.width);
        for (size_t x = 0; x < p.width; ++x) line[x] = out.at(x, y);
        ref_spline_line(line, horizon);
        for (size_t x = 0; x < p.width; ++x) out.at(x, y) = line[x];
    }
    for (size_t x = 0; x < p.width; ++x) {
        std::vector<float> line(p.height);
        for (size_t y = 0; y < p.height; ++y) line[y] = out.at(x, y);
        ref_spline_line(line, horizon);
        for (size_t y = 0; y < p.height; ++y) out.at(x, y) = line[y];
    }
    return out;
}

// Mirror without repeating the edge sample, then clamp.
long ref_tap(long k, long n) {
    // With n = 5, tap -1 reads sample 1 and tap 5 reads sample 3. The final clamp matters for tiny
    // planes: with n = 2, tap 3 mirrors to -1 and is then brought to 0.
    if (k < 0) k = -k;
    if (k > n - 1) k = 2 * (n - 1) - k;
    return std::max(0L, std::min(k, n - 1));
}

// Sums the 16 coefficients around the clamped position in double precision. The plane must already
// hold spline coefficients; nothing is prefiltered here.
double ref_interpolate(const Plane& c, float y, float x) {
    y = std::max(0.0f, std::min(y, float(c.height - 1)));
    x = std::max(0.0f, std::min(x, float(c.width - 1)));
    const long i = long(std::floor(y)), j = long(std::floor(x));
    // Weights of the taps at offsets -1, 0, 1 and 2 for a fraction t. At t = 0 they are 1/6, 4/6,
    // 1/6 and 0, so a whole position still blends three coefficients per axis.
    auto weights = [](double t) {
        const double s = 1 - t;
        return std::array<double, 4>{s * s * s / 6, (3 * t * t * t - 6 * t * t + 4) / 6,
                                     (3 * s * s * s - 6 * s * s + 4) / 6, t * t * t / 6};
    };
    const auto wy = weights(y - i), wx = weights(x - j);
    double sum = 0;
    for (int a = 0; a < 4; ++a)
        for (int b = 0; b < 4; ++b)
            sum += wy[a] * wx[b] *
                   c.at(size_t(ref_tap(j - 1 + b, long(c.width))), size_t(ref_tap(i - 1 + a, long(c.height))));
    return sum;
}

// Mirror with the edge sample repeated, valid far outside.
long ref_mirror_repeat(long i, long n) {
    // The remainder is taken twice because % keeps the sign of a negative operand in C++. With n =
    // 5, i = -1 gives m = 9 and so sample 0, while i = -48 gives m = 2 and sample 2, after several
    // folds.
    long m = ((i % (2 * n)) + 2 * n) % (2 * n);
    return m < n ? m : 2 * n - 1 - m;
}

// Blurs down the columns into v, then along the rows into out. The weights are divided by the sum
// over the whole kernel even when zero_edges drops taps, so with zero edges the values fall off
// towards the border instead of being rescaled.
Plane ref_blur(const Plane& p, float sigma, bool zero_edges) {
    const int r = int(4 * sigma + 0.5f);
    std::vector<float> g;
    float sum = 0;
    for (int k = -r; k <= r; ++k) g.push_back(std::exp(-0.5f * (float(k) / sigma) * (float(k) / sigma)));
    for (float v : g) sum += v;
    for (float& v : g) v /= sum;
    const long w = long(p.width), h = long(p.height);
    Plane v(p.width, p.height), out(p.width, p.height);
    for (long y = 0; y < h; ++y)
        for (long x = 0; x < w; ++x) {
            float acc = 0;
            for (int k = -r; k <= r; ++k) {
                const long sy = y + k;
                // Leaving out the tap amounts to reading a zero beyond the edge; the row pass
                // below does the same by multiplying with 0.
                if (zero_edges && (sy < 0 || sy >= h)) continue;
                acc += g[size_t(k + r)] * p.at(size_t(x), size_t(ref_mirror_repeat(sy, h)));
            }
            v.at(size_t(x), size_t(y)) = acc;
        }
    for (long y = 0; y < h; ++y)
        for (long x = 0; x < w; ++x) {
            float acc = 0;
            for (int k = -r; k <= r; ++k) {
                const long sx = x + k;
                const float s = (sx < 0 || sx >= w) ? (zero_edges ? 0.0f : v.at(size_t(ref_mirror_repeat(sx, w)), size_t(y)))
                                                    : v.at(size_t(sx), size_t(y));
                acc += g[size_t(k + r)] * s;
            }
            out.at(size_t(x), size_t(y)) = acc;
        }
    return out;
}

// The allowed error is absolute for small values and relative for large ones: tol * (1 + |b|). A
// NaN on either side fails, so planes holding NaNs need another comparison. A failed ASSERT leaves
// only this helper, and the calling test runs on.
void expect_planes_near(const Plane& a, const Plane& b, float tol) {
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    for (size_t y = 0; y < a.height; ++y)
        for (size_t x = 0; x < a.width; ++x)
            ASSERT_NEAR(a.at(x, y), b.at(x, y), tol * (1 + std::fabs(b.at(x, y)))) << "at (" << x << ", " << y << ")";
}

// ---- Plane and ColorImage ----

TEST(Plane, NewIsZeroFilledAndFromFnRunsRowByRow) {
    const Plane z(3, 2);
    EXPECT_EQ(z.width, 3u);
    EXPECT_EQ(z.height, 2u);
    ASSERT_EQ(z.data.size(), 6u);
    for (float v : z.data) EXPECT_EQ(v, 0.0f);

    std::vector<std::pair<size_t, size_t>> calls;
    const Plane p = Plane::from_fn(3, 2, [&](size_t x, size_t y) {
        calls.emplace_back(x, y);
        return float(10 * y + x);
    });
    const std::vector<std::pair<size_t, size_t>> order{{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}};
    EXPECT_EQ(calls, order);
    EXPECT_EQ(p.data, (std::vector<float>{0, 1, 2, 10, 11, 12}));
    EXPECT_EQ(p.at(2, 1), 12.0f);
}

TEST(PlaneDeath, AccessBeyondTheSamplesIsAFault) {
    // The threadsafe style starts the test program afresh for each death check and runs this test
    // up to the statement that must die, so threads already running in the parent do no harm.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Plane p(4, 3);
    // Row 3 of a 4 x 3 plane starts at linear index 12, one past the last sample, and x = 12 in
    // row 0 gives the same index.
    EXPECT_DEATH(p.at(0, 3), "outside");
    EXPECT_DEATH(p.at(12, 0), "outside");
    const Plane& c = p;
    EXPECT_DEATH(c.at(3, 5), "outside");
    // Inside the samples as a linear index, but past the end of its row.
    EXPECT_DEATH(p.at(4, 0), "outside");
    EXPECT_DEATH(c.at(5, 1), "outside");
    EXPECT_EQ(c.at(3, 2), 0.0f);
    EXPECT_DEATH(c.row(3), "outside");
    // With a 64-bit size_t the product of the sides is 2^80, which wraps to 0. A test of the
    // wrapped product alone would accept this size, so the overflow itself has to be noticed.
    EXPECT_DEATH(Plane(size_t(1) << 40, size_t(1) << 40), "does not fit");
}

TEST(ColorImage, ChannelsInOrderAndEqualSizes) {
    ColorImage im(Plane::from_fn(2, 2, [](size_t, size_t) { return 1; }),
                  Plane::from_fn(2, 2, [](size_t, size_t) { return 2; }),
                  Plane::from_fn(2, 2, [](size_t, size_t) { return 3; }));
    EXPECT_EQ(im[0].at(1, 1), 1.0f);
    EXPECT_EQ(im[1].at(1, 1), 2.0f);
    EXPECT_EQ(im[2].at(1, 1), 3.0f);
    EXPECT_EQ(im.width(), 2u);
    EXPECT_EQ(im.height(), 2u);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(im[3], "colour index");
    // The second plane has as many columns as the others but one row more; equal widths alone are
    // not enough.
    EXPECT_DEATH(ColorImage(Plane(2, 2), Plane(2, 3), Plane(2, 2)), "differ");
}

TEST(Difference, SampleBySampleWithTheSizeOfTheFirst) {
    const Plane a = Plane::from_fn(3, 2, [](size_t x, size_t y) { return x + 10 * y; });
    const Plane b = Plane::from_fn(3, 2, [](size_t x, size_t) { return 0.5 * x; });
    const Plane d = difference(a, b);
    EXPECT_EQ(d.data, (std::vector<float>{0, 0.5, 1, 10, 10.5, 11}));
    // A longer second plane is read over the first's samples only.
    const Plane longer = Plane::from_fn(4, 2, [](size_t, size_t) { return 1; });
    const Plane e = difference(a, longer);
    EXPECT_EQ(e.width, 3u);
    EXPECT_EQ(e.data, (std::vector<float>{-1, 0, 1, 9, 10, 11}));
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The first plane sets how many samples are read, so a shorter second one must stop the
    // program rather than be read past its end.
    EXPECT_DEATH(difference(longer, a), "fewer samples");
}

// ---- Bilinear sampling ----

TEST(InterpolateLinear, FormulaAtRandomPoints) {
    const Plane p = random_plane(9, 7, 1);
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> ux(0.0f, 8.0f), uy(0.0f, 6.0f);
    for (int n = 0; n < 200; ++n) {
        const float x = ux(rng), y = uy(rng);
        const size_t x0 = size_t(x), y0 = size_t(y);
        // On the last column or row the second neighbour is the edge sample itself. Its fraction
        // is then 0, so the value does not change, but the index stays inside the 9 x 7 plane.
        const size_t x1 = std::min<size_t>(x0 + 1, 8), y1 = std::min<size_t>(y0 + 1, 6);
        const double fx = x - x0, fy = y - y0;
        const double want = (1 - fy) * ((1 - fx) * p.at(x0, y0) + fx * p.at(x1, y0)) +
                            fy * ((1 - fx) * p.at(x0, y1) + fx * p.at(x1, y1));
        EXPECT_NEAR(interpolate_linear(p, y, x), want, 1e-6);
    }
}

TEST(InterpolateLinear, ClampsAndEdges) {
    const Plane p = random_plane(5, 4, 3);
    EXPECT_EQ(interpolate_linear(p, -5, -5), interpolate_linear(p, 0, 0));
    EXPECT_EQ(interpolate_linear(p, 0, 0), p.at(0, 0));
    EXPECT_EQ(interpolate_linear(p, 1.5f, 9.0f), interpolate_linear(p, 1.5f, 4.0f));
    // Exactly on the last row and column: the edge samples, nothing read beyond.
    EXPECT_EQ(interpolate_linear(p, 3, 4), p.at(4, 3));
    EXPECT_EQ(interpolate_linear(p, 3, 2), p.at(2, 3));
    EXPECT_EQ(interpolate_linear(p, 1, 4), p.at(4, 1));
    EXPECT_FLOAT_EQ(interpolate_linear(p, 3, 1.5f), 0.5f * (p.at(1, 3) + p.at(2, 3)));
}

TEST(InterpolateLinear, NaNUnderAZeroWeightGivesNaN) {
    Plane p = random_plane(5, 4, 4);
    p.at(3, 1) = nan_f;
    // The position is y = 1, x = 2, so column 3 is the right-hand neighbour with weight 0. Zero
    // times NaN is NaN, which means a shortcut that skips zero weights would change the result.
    EXPECT_TRUE(std::isnan(interpolate_linear(p, 1, 2)));  // (3, 1) has weight 0 here
    EXPECT_TRUE(std::isnan(interpolate_linear(p, 0, 3)));
    // Rows 2 and 3 are read here, and the NaN sits in row 1.
    EXPECT_FALSE(std::isnan(interpolate_linear(p, 2, 3.5f)));
    // The plane is the same as p without its NaN, so the NaN can come only from the position,
    // which must survive the clamping.
    EXPECT_TRUE(std::isnan(interpolate_linear(random_plane(5, 4, 4), nan_f, 1)));
}

// ---- Cubic B-spline ----

TEST(CubicWeights, KnownValuesAndUnitSum) {
    const auto w0 = cubic_weights(0);
    EXPECT_FLOAT_EQ(w0[0], 1.0f / 6);
    EXPECT_FLOAT_EQ(w0[1], 4.0f / 6);
    EXPECT_FLOAT_EQ(w0[2], 1.0f / 6);
    EXPECT_EQ(w0[3], 0.0f);
    // At t = 0.5 the outer weights are 0.125 / 6 = 1/48 and the inner ones (0.375 - 1.5 + 4) / 6 =
    // 23/48.
    const auto wh = cubic_weights(0.5f);
    EXPECT_FLOAT_EQ(wh[0], 1.0f / 48);
    EXPECT_FLOAT_EQ(wh[1], 23.0f / 48);
    EXPECT_FLOAT_EQ(wh[2], 23.0f / 48);
    EXPECT_FLOAT_EQ(wh[3], 1.0f / 48);
    for (float t : {0.0f, 0.1f, 0.37f, 0.5f, 0.99f}) {
        const auto w = cubic_weights(t);
        EXPECT_NEAR(w[0] + w[1] + w[2] + w[3], 1.0f, 1e-6f);
    }
}

TEST(SplineCoefficients, MatchesTheWrittenOutFilter) {
    // The small sizes matter as much as the large ones: a line shorter than 16 samples cuts the
    // causal start at its own end, and lines of 2 are the shortest the reference accepts.
    for (auto [w, h] : {std::pair<size_t, size_t>{37, 29}, {16, 16}, {5, 40}, {40, 2}, {2, 3}}) {
        const Plane p = random_plane(w, h, uint32_t(w * 100 + h));
        expect_planes_near(spline_coefficients(p), ref_spline(p), 1e-6f);
    }
}

// The line filter in 32-bit floats, one operation after another as written out: rows,
// then columns.
Plane float_spline(Plane p) {
    // Works in place, unlike ref_spline_line, and must keep every operation in this order, because
    // its results are the bits the fast builds have to match. Regrouping a product or a sum can
    // change the last bit.
    const float z = -0.2679492f;
    auto line = [&](float* s, size_t n, size_t stride) {
        // A line of one sample stays as it is, without even the factor 6; this covers the 1 x 1
        // and 1 x 9 planes below.
        if (n < 2) return;
        for (size_t k = 0; k < n; ++k) s[k * stride] *= 6.0f;
        float sum = 0.0f, zk = 1.0f;
        for (size_t k = 0; k < std::min<size_t>(n, 16); ++k) {
            sum += zk * s[k * stride];
            zk *= z;
        }
        s[0] = sum;
        for (size_t k = 1; k < n; ++k) s[k * stride] = s[k * stride] + z * s[(k - 1) * stride];
        s[(n - 1) * stride] = (s[(n - 1) * stride] + z * s[(n - 2) * stride]) * 0.28867513f;
        // Runs downwards so that s[k + 1] already holds its final coefficient while s[k] still
        // holds the causal value.
        for (size_t k = n - 1; k-- > 0;) s[k * stride] = z * (s[(k + 1) * stride] - s[k * stride]);
    };
    for (size_t y = 0; y < p.height; ++y) line(p.data.data() + y * p.width, p.width, 1);
    for (size_t x = 0; x < p.width; ++x) line(p.data.data() + x, p.height, p.width);
    return p;
}

TEST(SplineCoefficients, VectorAndPortableBuildsAgreeToTheBit) {
    // Sizes around the 8 and 16 rows filtered at once and the column strips of 128, and
    // the tile sizes of the merge; a NaN and an infinity travel the same way in every build.
    const std::pair<size_t, size_t> sizes[] = {{1, 1},   {1, 9},    {2, 2},    {7, 3},    {8, 8},   {9, 17},
                                               {16, 15}, {17, 33},  {40, 2},   {127, 5},  {128, 9}, {129, 24},
                                               {300, 41}, {1216, 19}, {611, 130}};
    for (auto [w, h] : sizes) {
        Plane p = random_plane(w, h, uint32_t(w * 31 + h));
        // Only planes of more than 100 samples get the special values. The recursion carries them
        // along their rows and then along the columns they reach, so many outputs are NaN.
        if (w * h > 100) {
            p.data[w * h / 3] = nan_f;
            p.data[w * h / 2] = std::numeric_limits<float>::infinity();
        }
        const Plane want = float_spline(p);
        const Plane fast = spline_coefficients(p);
        const Plane portable = detail::spline_coefficients_portable(p);
        ASSERT_EQ(fast.data.size(), want.data.size());
        for (size_t i = 0; i < want.data.size(); ++i) {
            // Compares bytes because a NaN is unequal to itself, while == would let +0 pass for
            // -0.
            ASSERT_EQ(std::memcmp(&fast.data[i], &want.data[i], sizeof(float)), 0)
                << w << " x " << h << " at " << i << ": " << fast.data[i] << " against " << want.data[i];
            ASSERT_EQ(std::memcmp(&portable.data[i], &want.data[i], sizeof(float)), 0)
                << w << " x " << h << " at " << i << ": " << portable.data[i] << " against " << want.data[i];
        }
    }
}

TEST(SplineCoefficients, CausalStartHasSixteenTerms) {
    // A large sample at index 16 of each row lies just beyond the horizon of the causal start.
    Plane p(40, 2);
    p.at(16, 0) = 1e6f;
    p.at(16, 1) = 1e6f;
    const Plane got = spline_coefficients(p);
    const Plane truncated = ref_spline(p, 16);
    const Plane full = ref_spline(p, 40);
    expect_planes_near(got, truncated, 1e-6f);
    // The term at index 16 adds about 7e-10 * 6e6 = 4e-3 to the start sum and moves the first
    // coefficient by about 1e-3. That is well above the limit, so the check proves that the two
    // horizons can be told apart.
    EXPECT_GT(std::fabs(full.at(0, 0) - got.at(0, 0)), 1e-4f) << "the test sees the horizon";
    // Index 15 is still inside it.
    Plane q(40, 2);
    q.at(15, 0) = 1e6f;
    q.at(15, 1) = 1e6f;
    // The reference may sum all 40 terms here, since those past index 15 are zero. Leaving out the
    // term at 15 would shift this coefficient by about 4e-3, four times the tolerance.
    EXPECT_NEAR(spline_coefficients(q).at(0, 0), ref_spline(q, 40).at(0, 0), 1e-3f);
}

TEST(SplineCoefficients, ConstantPlaneStaysConstant) {
    const Plane p = Plane::from_fn(33, 21, [](size_t, size_t) { return 0.75f; });
    const Plane c = spline_coefficients(p);
    for (float v : c.data) EXPECT_NEAR(v, 0.75f, 1e-5f);
    // The positions include some beyond each edge, which are clamped, and the last row (20) and
    // column (32) themselves. The four weights sum to one, so a constant comes back at any
    // fraction.
    for (float y : {-3.0f, 0.0f, 0.3f, 10.7f, 19.99f, 20.0f, 25.0f})
        for (float x : {-1.0f, 0.0f, 0.5f, 16.25f, 31.5f, 32.0f, 40.0f}) EXPECT_NEAR(interpolate(c, y, x), 0.75f, 1e-5f);
}

TEST(Interpolate, ReturnsTheSamplesAtWholePositions) {
    // Both sides are longer than the 16 terms of the causal start, so what that sum leaves out is
    // below float precision and sampling undoes the prefilter, also at the edges.
    const Plane p = random_plane(24, 20, 7);
    const Plane c = spline_coefficients(p);
    for (size_t y = 0; y < p.height; ++y)
        for (size_t x = 0; x < p.width; ++x) EXPECT_NEAR(interpolate(c, float(y), float(x)), p.at(x, y), 2e-6f);
}

TEST(Interpolate, ReproducesPolynomialsAwayFromTheEdges) {
    const size_t n = 64;
    auto quadratic = [](double x, double y) {
        const double u = x / 64, v = y / 64;
        return 0.3 + 0.5 * u - 0.2 * v + 0.7 * u * u - 0.4 * u * v + 0.25 * v * v;
    };
    auto cubic = [](double x, double y) {
        const double u = x / 64, v = y / 64;
        return 0.3 + 0.5 * u - 0.2 * v + 0.7 * u * u - 0.4 * u * v + 0.25 * v * v + 0.6 * u * u * u -
               0.3 * u * u * v + 0.2 * v * v * v;
    };
    // The unary plus turns each captureless lambda into a plain function pointer. Without it the
    // two lambdas have different types and the braced list cannot be looped over.
    for (auto f : {+quadratic, +cubic}) {
        const Plane c = spline_coefficients(Plane::from_fn(n, n, f));
        std::mt19937 rng(11);
        // A cubic spline reproduces polynomials up to degree three, but only away from the
        // mirrored edges. Their influence shrinks by about 0.27 per sample, so 14 samples in it is
        // down to some 1e-8.
        std::uniform_real_distribution<float> u(14.0f, 49.0f);
        for (int k = 0; k < 300; ++k) {
            const float y = u(rng), x = u(rng);
            EXPECT_NEAR(interpolate(c, y, x), f(x, y), 2e-6) << "at " << x << ", " << y;
        }
    }
    // Near the edges a quadratic stays close, though the mirrored extension bends it, and
    // the samples themselves are met.
    const Plane c = spline_coefficients(Plane::from_fn(n, n, quadratic));
    for (float t : {0.5f, 1.25f, 62.5f})
        EXPECT_NEAR(interpolate(c, t, 30.5f), quadratic(30.5, t), 1e-3) << t;
    for (float t : {0.0f, 1.0f, 62.0f, 63.0f}) EXPECT_NEAR(interpolate(c, t, 30.0f), quadratic(30, t), 2e-6) << t;
}

TEST(Interpolate, MatchesTheWrittenOutFormulaEverywhere) {
    for (auto [w, h] : {std::pair<size_t, size_t>{31, 23}, {4, 5}, {2, 2}, {3, 2}}) {
        // The random values serve directly as coefficients, so this checks the sampling alone and
        // an error in the prefilter cannot hide or cause a failure.
        const Plane c = random_plane(w, h, uint32_t(w + 7 * h));
        std::mt19937 rng(5);
        // Positions run from 2 before the first sample to 2 past the last, so both clamps are
        // used. On the 2 x 2 plane the taps need the mirror and then the clamp of ref_tap.
        std::uniform_real_distribution<float> ux(-2.0f, float(w) + 1.0f), uy(-2.0f, float(h) + 1.0f);
        for (int k = 0; k < 500; ++k) {
            const float y = uy(rng), x = ux(rng);
            EXPECT_NEAR(interpolate(c, y, x), ref_interpolate(c, y, x), 2e-6) << w << "x" << h << " at " << x << ", " << y;
        }
    }
}

TEST(Interpolate, InteriorPathEqualsEdgePathOnTheSamePoints) {
    const Plane c = random_plane(50, 40, 9);
    std::mt19937 rng(10);
    std::uniform_real_distribution<float> ux(1.0f, 48.0f), uy(1.0f, 38.0f);
    // Pairs are (y, x). The inner path needs taps from floor - 1 to floor + 2 inside the 50 x 40
    // plane, hence a column below 48 and a row below 38; (37.999, 47.999) lies just under both
    // limits.
    std::vector<std::pair<float, float>> points{{1, 1}, {37.999f, 47.999f}, {1, 47.5f}, {20, 20}};
    for (int k = 0; k < 1000; ++k) points.emplace_back(uy(rng), ux(rng));
    for (auto [y, x] : points) {
        const float fy = std::floor(y), fx = std::floor(x);
        const float fast = sum_4x4(c, size_t(fy), size_t(fx), cubic_weights(y - fy), cubic_weights(x - fx));
        // Exact equality is meant: both paths must add the same products in the same order, or
        // values would jump slightly where interpolate changes from one path to the other.
        EXPECT_EQ(fast, interpolate_edge(c, y, x)) << x << ", " << y;
        EXPECT_EQ(interpolate(c, y, x), fast);
    }
}

TEST(Interpolate, ClampsOutsideAndMirrorsWithoutRepeatingTheEdge) {
    const Plane c = random_plane(12, 10, 12);
    EXPECT_EQ(interpolate(c, -5, -5), interpolate(c, 0, 0));
    EXPECT_EQ(interpolate(c, 4.5f, 30.0f), interpolate(c, 4.5f, 11.0f));
    EXPECT_EQ(interpolate(c, 99.0f, 3.25f), interpolate(c, 9.0f, 3.25f));
    // At x = width - 1 the taps are the columns w - 2, w - 1, w - 2, w - 3 with the weights of t = 0.
    const size_t w = c.width, y = 4;
    auto row_at = [&](size_t yy) {
        return (c.at(w - 2, yy) + 4 * c.at(w - 1, yy) + c.at(w - 2, yy) + 0 * c.at(w - 3, yy)) / 6;
    };
    const double want = (row_at(y - 1) + 4 * row_at(y) + row_at(y + 1)) / 6;
    EXPECT_NEAR(interpolate(c, float(y), float(w - 1)), want, 1e-6);
    // A single coefficient at column 1 is read twice from column 0 (taps -1 and +1).
    Plane one(8, 8);
    for (size_t yy = 0; yy < 8; ++yy) one.at(1, yy) = 1;
    // The weights down the column sum to one, which leaves 1/6 + 1/6 from the two reads of column
    // 1; column 0, with weight 4/6, holds zeros.
    EXPECT_NEAR(interpolate(one, 3, 0), 2.0 / 6, 1e-7);
}

TEST(Interpolate, NaNUnderAZeroWeightGivesNaNOnBothPaths) {
    Plane c = random_plane(20, 20, 13);
    c.at(12, 8) = nan_f;  // tap at offset +2 of column 10, weight 0 when x is whole
    EXPECT_TRUE(std::isnan(interpolate(c, 8.0f, 10.0f)));
    EXPECT_TRUE(std::isnan(interpolate_edge(c, 8.0f, 10.0f)));
    // At x = 14.5 the taps are columns 13 to 16, so column 12 is not read.
    EXPECT_FALSE(std::isnan(interpolate(c, 8.0f, 14.5f)));
    Plane e = random_plane(20, 20, 14);
    e.at(1, 0) = nan_f;  // read through the mirror from row -1
    // Column taps -1 and +1 both land on column 1 here, so the NaN enters through row 0 with
    // weights above zero.
    EXPECT_TRUE(std::isnan(interpolate(e, 0.0f, 0.0f)));
    EXPECT_TRUE(std::isnan(interpolate(random_plane(20, 20, 14), 5.0f, nan_f)));
}

TEST(Sum4x4, EveryFormAgrees) {
    const ColorImage im(random_plane(10, 9, 20), random_plane(10, 9, 21), random_plane(10, 9, 22));
    const auto wy = cubic_weights(0.3f), wx = cubic_weights(0.8f);
    // The two indices are the row and column of the tap at offset 0. With 4 and 6 the sum covers
    // rows 3 to 6 and columns 5 to 8.
    const std::array<float, 3> rgb = sum_4x4(im, 4, 6, wy, wx);
    std::array<const Plane*, 3> planes{&im.red, &im.green, &im.blue};
    std::array<float, 3> out{};
    sum_4x4(planes, 4, 6, wy, wx, out);
    for (size_t c = 0; c < 3; ++c) {
        EXPECT_EQ(rgb[c], sum_4x4(im[c], 4, 6, wy, wx));
        EXPECT_EQ(out[c], rgb[c]);
        EXPECT_NEAR(rgb[c], ref_interpolate(im[c], 4.3f, 6.8f), 1e-6);
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // sum_4x4 does not mirror, so its base must leave one sample before it and two after. On this
    // plane of 10 columns and 9 rows, base rows 1 to 6 and columns 1 to 7 are allowed; each of
    // these three calls breaks one limit.
    EXPECT_DEATH(sum_4x4(im.red, 0, 4, wy, wx), "outside");
    EXPECT_DEATH(sum_4x4(im.red, 4, 8, wy, wx), "outside");
    EXPECT_DEATH(sum_4x4(im.red, 7, 4, wy, wx), "outside");
}

TEST(InterpolateDeath, EmptyPlaneOrWidthZeroIsAFault) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(interpolate(Plane(), 0, 0), "empty");
    EXPECT_DEATH(spline_coefficients(Plane(0, 4)), "width 0");
}

// ---- Gaussian blur ----

TEST(Blur, RadiusAndWeights) {
    const std::vector<std::pair<float, int>> table{{1.2f, 5}, {1.5f, 6}, {2, 8}, {3, 12}, {4, 16}, {6, 24}, {12, 48}};
    // The radius is 4 * sigma + 0.5 cut to a whole number: 1.2 gives 5.3 and so 5, while 1.5 gives
    // 6.5 and so 6.
    for (auto [sigma, r] : table) {
        EXPECT_EQ(blur_radius(sigma), r) << sigma;
        const auto g = gaussian_weights(sigma);
        ASSERT_EQ(g.size(), size_t(2 * r + 1));
        double sum = 0;
        for (float v : g) sum += v;
        EXPECT_NEAR(sum, 1.0, 1e-6);
        for (int k = 0; k < r; ++k) EXPECT_EQ(g[size_t(k)], g[size_t(2 * r - k)]);
        EXPECT_NEAR(g[size_t(r + 1)] / g[size_t(r)], std::exp(-0.5 / (sigma * sigma)), 1e-6);
    }
    // Converting a NaN or a float too large for int is undefined in C++, so blur_radius has to
    // catch both before the conversion.
    EXPECT_EQ(blur_radius(nan_f), 0);
    EXPECT_EQ(blur_radius(1e30f), std::numeric_limits<int>::max());
}

TEST(Blur, MatchesTheWrittenOutFilter) {
    for (bool zero : {false, true})
        for (auto [w, h, sigma] : {std::tuple<size_t, size_t, float>{40, 30, 1.5f}, {17, 50, 3}, {20, 30, 12}, {3, 2, 2}}) {
            const Plane p = random_plane(w, h, uint32_t(w * h), 0, 1);
            expect_planes_near(blur(p, sigma, zero), ref_blur(p, sigma, zero), 2e-6f);
        }
}

TEST(Blur, ConstantPlaneWithBothEdgeModes) {
    const Plane p = Plane::from_fn(40, 30, [](size_t, size_t) { return 0.6f; });
    for (float sigma : {1.2f, 3.0f, 12.0f}) {
        const Plane m = blur(p, sigma, false);
        for (float v : m.data) EXPECT_NEAR(v, 0.6f, 1e-6f);
    }
    // Zero edges: a border sample keeps the half of the weights inside, a corner that squared.
    const Plane q = Plane::from_fn(80, 70, [](size_t, size_t) { return 0.6f; });
    // Each side of q is longer than the 49 taps, so a border sample loses taps on one side only
    // and the centre loses none.
    const Plane z = blur(q, 6.0f, true);  // r = 24
    const auto g = gaussian_weights(6.0f);
    double half = 0;
    // Index 24 is the centre weight, so half is the centre plus one flank, slightly over 0.5. That
    // is why the checks below also demand more than 0.5 and 0.25 of the level.
    for (size_t k = 24; k < g.size(); ++k) half += g[k];
    EXPECT_NEAR(z.at(40, 35), 0.6f, 1e-6f);
    for (auto [x, y] : {std::pair<size_t, size_t>{0, 35}, {79, 35}, {40, 0}, {40, 69}}) {
        EXPECT_GT(z.at(x, y), 0.5f * 0.6f);
        EXPECT_NEAR(z.at(x, y), 0.6 * half, 1e-6);
    }
    for (auto [x, y] : {std::pair<size_t, size_t>{0, 0}, {79, 0}, {0, 69}, {79, 69}}) {
        EXPECT_GT(z.at(x, y), 0.25f * 0.6f);
        EXPECT_NEAR(z.at(x, y), 0.6 * half * half, 1e-6);
    }
}

TEST(Blur, MirrorRepeatsTheEdgeSample) {
    // One sample at column 0 of a row: output x collects it from the taps x + k = 0 and -1.
    Plane p(30, 1);
    p.at(0, 0) = 1;
    // The plane has a single row. With mirrored edges every vertical tap folds back onto it and
    // the weights sum to one, so only the horizontal weights show.
    const Plane b = blur(p, 2.0f, false);
    const auto g = gaussian_weights(2.0f);  // r = 8
    // For x = 3 the taps k = -3 and k = -4 land on columns 0 and -1, both of which read column 0:
    // g[5] + g[4]. At x = 8 only k = -8 still reaches it.
    for (size_t x = 0; x < 8; ++x) EXPECT_NEAR(b.at(x, 0), g[8 - x] + g[7 - x], 1e-7) << x;
    EXPECT_NEAR(b.at(8, 0), g[0], 1e-7);
    EXPECT_EQ(b.at(9, 0), 0.0f);
    // Zero edges: only the tap at 0 itself.
    const Plane z = blur(p, 2.0f, true);
    // The factor g[8] comes from the vertical pass, where only the centre tap hits the single row
    // and the others read zero.
    for (size_t x = 0; x <= 8; ++x) EXPECT_NEAR(z.at(x, 0), g[8 - x] * g[8], 1e-7) << x;
}

TEST(Blur, WideSigmaOnANarrowPlaneStaysInside) {
    // r = 48 reaches several times across 5 columns: i mod 2n folds it back.
    const Plane p = random_plane(5, 7, 30, 0, 1);
    const Plane b = blur(p, 12.0f, false);
    expect_planes_near(b, ref_blur(p, 12.0f, false), 2e-6f);
    double mean = 0;
    for (float v : p.data) mean += v;
    mean /= double(p.data.size());
    for (float v : b.data) EXPECT_NEAR(v, mean, 0.1);
}

TEST(Blur, NaNSpreadsOverItsReach) {
    for (bool zero : {false, true}) {
        Plane p = random_plane(30, 30, 31, 0, 1);
        p.at(10, 12) = nan_f;
        const Plane b = blur(p, 1.0f, zero);  // r = 4
        for (size_t y = 0; y < 30; ++y)
            for (size_t x = 0; x < 30; ++x) {
                // The radius is 4, so columns 6 to 14 and rows 8 to 16 turn NaN. The lower bounds
                // are written as x + 4 >= 10 because x - 10 would wrap in unsigned arithmetic.
                const bool reach = x + 4 >= 10 && x <= 14 && y + 4 >= 12 && y <= 16;
                EXPECT_EQ(std::isnan(b.at(x, y)), reach) << x << ", " << y;
            }
    }
}

TEST(Blur, RowKernelsAgreeToTheBit) {
    // The kernel chosen for this processor, the portable one and the plain sum, over row
    // lengths around the register blocks and tap counts of small and large radii.
    std::mt19937 rng(32);
    std::uniform_real_distribution<float> u(-1, 1);
    for (size_t taps : {1, 2, 3, 17, 18, 49})
        for (size_t n : {0, 1, 7, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 1120}) {
            std::vector<std::vector<float>> rows(taps, std::vector<float>(n));
            std::vector<const float*> tap(taps);
            std::vector<float> weight(taps);
            for (size_t t = 0; t < taps; ++t) {
                for (float& v : rows[t]) v = u(rng);
                tap[t] = rows[t].data();
                weight[t] = u(rng);
            }
            // One NaN in a middle row at column 40. The pointers in tap stay valid, since an
            // element is changed and no row is resized.
            if (n > 40) rows[taps / 2][40] = nan_f;
            std::vector<float> fast(n), portable(n);
            detail::filter_row(tap.data(), weight.data(), taps, fast.data(), n);
            detail::filter_row_portable(tap.data(), weight.data(), taps, portable.data(), n);
            // Two rows at once: the first from rows 0 .. taps - 2, the second from 1 .. taps - 1.
            if (taps >= 2) {
                // Two overlapping windows of taps - 1 rows use the same weights. Each output must
                // equal a separate filter_row call on its own window, so pairing rows cannot alter
                // the result.
                std::vector<float> a0(n), a1(n), b0(n), b1(n), s0(n), s1(n);
                detail::filter_two_rows(tap.data(), weight.data(), taps - 1, a0.data(), a1.data(), n);
                detail::filter_two_rows_portable(tap.data(), weight.data(), taps - 1, b0.data(), b1.data(), n);
                detail::filter_row(tap.data(), weight.data(), taps - 1, s0.data(), n);
                detail::filter_row(tap.data() + 1, weight.data(), taps - 1, s1.data(), n);
                for (size_t x = 0; x < n; ++x) {
                    // The NaN can lie in just one of the windows: with two taps it is in row 1,
                    // which only the second output reads. Each output is therefore compared with
                    // its own single-row result.
                    if (std::isnan(s0[x]) || std::isnan(s1[x])) {
                        EXPECT_EQ(std::isnan(a0[x]), std::isnan(s0[x]));
                        EXPECT_EQ(std::isnan(b1[x]), std::isnan(s1[x]));
                        continue;
                    }
                    ASSERT_EQ(a0[x], s0[x]) << taps << " taps, " << n << " long, at " << x;
                    ASSERT_EQ(a1[x], s1[x]) << taps << " taps, " << n << " long, at " << x;
                    ASSERT_EQ(b0[x], s0[x]) << taps << " taps, " << n << " long, at " << x;
                    ASSERT_EQ(b1[x], s1[x]) << taps << " taps, " << n << " long, at " << x;
                }
            }
            for (size_t x = 0; x < n; ++x) {
                // The sum starts at zero and adds the taps in order. The kernels must do the same
                // for every sample, as float addition depends on the order and the checks below
                // are exact.
                float want = 0;
                for (size_t t = 0; t < taps; ++t) want += weight[t] * rows[t][x];
                if (x == 40) {
                    EXPECT_TRUE(std::isnan(fast[x]) && std::isnan(portable[x]));
                    continue;
                }
                ASSERT_EQ(fast[x], want) << taps << " taps, " << n << " long, at " << x;
                ASSERT_EQ(portable[x], want) << taps << " taps, " << n << " long, at " << x;
            }
        }
}

// The rows cut into pieces at odd places, each piece on its own worker: every sample as
// the blur in one piece makes it, with both edge modes, on planes whose pieces start and
// end in the mirrored top and bottom rows, inside, and across the pairs of rows made at once.
TEST(Blur, RowsCutIntoPiecesGiveTheSameBits) {
    ASSERT_TRUE(init_pool(8));
    const Plane p = random_plane(37, 61, 41);
    Plane with_nan = p;
    with_nan.at(5, 30) = nan_f;
    const Plane wide = random_plane(300, 250, 42);  // blurred in pieces by blur itself
    // The sizes are compared first so that memcmp never reads past the smaller plane. Bytes rather
    // than values are compared because the planes may hold NaNs.
    auto same_bits = [](const Plane& a, const Plane& b) {
        return a.width == b.width && a.height == b.height &&
               std::memcmp(a.data.data(), b.data.data(), a.size() * sizeof(float)) == 0;
    };
    for (bool zero : {false, true})
        for (float sigma : {0.5f, 2.0f, 6.0f}) {  // radii 2, 8 and 24
            // A piece as high as the plane means no cut at all. This result is first checked
            // against ref_blur and then serves as the standard for all the cut versions.
            const Plane whole = detail::blur_in_pieces(p, sigma, zero, p.height);
            expect_planes_near(whole, ref_blur(p, sigma, zero), 2e-6f);
            const Plane whole_nan = detail::blur_in_pieces(with_nan, sigma, zero, p.height);
            // Odd piece lengths make the cuts fall at odd rows too, and 60 leaves a last piece of
            // a single row out of 61.
            for (size_t piece : {1, 2, 3, 5, 7, 9, 16, 25, 60}) {
                EXPECT_TRUE(same_bits(detail::blur_in_pieces(p, sigma, zero, piece), whole))
                    << "sigma " << sigma << (zero ? ", zero edges" : ", mirrored") << ", pieces of " << piece;
                EXPECT_TRUE(same_bits(detail::blur_in_pieces(with_nan, sigma, zero, piece), whole_nan))
                    << "sigma " << sigma << (zero ? ", zero edges" : ", mirrored") << ", pieces of " << piece
                    << ", with a NaN";
            }
            EXPECT_TRUE(same_bits(blur(wide, sigma, zero), detail::blur_in_pieces(wide, sigma, zero, wide.height)))
                << "sigma " << sigma << (zero ? ", zero edges" : ", mirrored");
        }
    ASSERT_TRUE(init_pool(0));
}

// ---- Enlargement, gradients, band pass, crops ----

TEST(Enlarge, FactorOneReturnsEverySample) {
    const Plane p = random_plane(13, 11, 40);
    // Exact equality: a factor of one must hand the samples through without the rounding of the
    // filter and the sampling.
    EXPECT_EQ(enlarge(p, 1).data, p.data);
}

TEST(Enlarge, SamplesAtTheOutputPixelCentres) {
    // Widths around the eight columns sampled at once, in every build.
    for (auto [w, h] : {std::pair<size_t, size_t>{23, 19}, {3, 4}, {8, 5}, {67, 21}, {130, 9}}) {
        const Plane p = random_plane(w, h, uint32_t(41 + w));
        const Plane c = spline_coefficients(p);
        for (size_t f : {2, 3}) {
            const Plane e = enlarge(p, f);
            const Plane portable = detail::enlarge_portable(p, f);
            ASSERT_EQ(e.width, w * f);
            ASSERT_EQ(e.height, h * f);
            for (size_t i = 0; i < e.height; ++i)
                for (size_t j = 0; j < e.width; ++j) {
                    // Maps the centre of an output pixel to input coordinates. With f = 2, pixels
                    // 0, 1 and 2 fall at -0.25, 0.25 and 0.75; the first is clamped to 0 by
                    // interpolate. The checks are exact, so the position must be rounded just as
                    // enlarge rounds it.
                    const float y = (float(i) + 0.5f) / float(f) - 0.5f, x = (float(j) + 0.5f) / float(f) - 0.5f;
                    ASSERT_EQ(e.at(j, i), interpolate(c, y, x)) << w << " x " << h << ", " << j << ", " << i;
                    ASSERT_EQ(portable.at(j, i), interpolate(c, y, x)) << w << " x " << h << ", " << j << ", " << i;
                }
        }
    }
}

TEST(Enlarge, TwiceALargePlane) {
    const Plane p = random_plane(1024, 1024, 42);
    const Plane e = enlarge(p, 2);
    EXPECT_EQ(e.width, 2048u);
    EXPECT_EQ(e.height, 2048u);
    const Plane c = spline_coefficients(p);
    EXPECT_EQ(e.at(0, 0), interpolate(c, 0, 0));
    EXPECT_EQ(e.at(0, 0), interpolate(c, -0.25f, -0.25f));
    // Column 2047 falls at 2047.5 / 2 - 0.5 = 1023.25 and is clamped to 1023; row 1000 falls at
    // 499.75.
    EXPECT_EQ(e.at(2047, 1000), interpolate(c, 499.75f, 1023.0f));
    EXPECT_NEAR(e.at(801, 600), ref_interpolate(c, 299.75f, 400.25f), 1e-5);
}

TEST(Gradients, RampsAndOneSidedEdges) {
    const Plane rx = Plane::from_fn(6, 5, [](size_t x, size_t) { return float(x); });
    // The vertical gradient comes first in the returned pair. Inner samples take half the
    // difference of both neighbours and edge samples the full difference to the single one, so a
    // ramp has the same slope right up to the border.
    const auto [vx, hx] = gradients(rx);
    for (float v : hx.data) EXPECT_EQ(v, 1.0f);
    for (float v : vx.data) EXPECT_EQ(v, 0.0f);
    const Plane ry = Plane::from_fn(6, 5, [](size_t, size_t y) { return 2.0f * float(y); });
    const auto [vy, hy] = gradients(ry);
    for (float v : vy.data) EXPECT_EQ(v, 2.0f);
    for (float v : hy.data) EXPECT_EQ(v, 0.0f);
    const Plane p = random_plane(6, 5, 50);
    const auto [v, h] = gradients(p);
    EXPECT_FLOAT_EQ(v.at(2, 0), p.at(2, 1) - p.at(2, 0));
    EXPECT_FLOAT_EQ(v.at(2, 4), p.at(2, 4) - p.at(2, 3));
    EXPECT_FLOAT_EQ(v.at(3, 2), (p.at(3, 3) - p.at(3, 1)) / 2);
    EXPECT_FLOAT_EQ(h.at(0, 3), p.at(1, 3) - p.at(0, 3));
    EXPECT_FLOAT_EQ(h.at(5, 3), p.at(5, 3) - p.at(4, 3));
    EXPECT_FLOAT_EQ(h.at(4, 1), (p.at(5, 1) - p.at(3, 1)) / 2);
}

TEST(BandPass, ConstantAndRamp) {
    const Plane k = Plane::from_fn(70, 60, [](size_t, size_t) { return 0.4f; });
    for (float v : band_pass(k).data) EXPECT_NEAR(v, 0.0f, 1e-6f);
    const Plane ramp = Plane::from_fn(200, 160, [](size_t x, size_t y) { return 0.002f * x + 0.001f * y; });
    const Plane b = band_pass(ramp);
    // A symmetric blur leaves a linear ramp unchanged where no tap crosses an edge. The two blurs
    // in a row reach 5 + 48 = 53 samples, so a margin of 60 is enough.
    for (size_t y = 60; y < 100; ++y)
        for (size_t x = 60; x < 140; ++x) ASSERT_NEAR(b.at(x, y), 0.0f, 2e-5f) << x << ", " << y;
    // Exactly the difference of the two blurs.
    const Plane p = random_plane(40, 30, 51);
    const Plane b1 = blur(p, 1.2f, false);
    EXPECT_EQ(band_pass(p).data, difference(b1, blur(b1, 12.0f, false)).data);
}

TEST(Crop, PlainScaledAndColour) {
    const Plane p = Plane::from_fn(8, 6, [](size_t x, size_t y) { return 10 * y + x; });
    // Arguments are width, height, then the left column and top row. Each sample is 10 * y + x, so
    // 14 is column 4 of row 1.
    const Plane c = crop_plane(p, 3, 2, 4, 1);
    EXPECT_EQ(c.width, 3u);
    EXPECT_EQ(c.height, 2u);
    EXPECT_EQ(c.data, (std::vector<float>{14, 15, 16, 24, 25, 26}));
    const Plane s = crop_plane_scaled(p, 2, 1, 1, 2, 2);  // 4 x 2 at (2, 4)
    EXPECT_EQ(s.data, (std::vector<float>{42, 43, 44, 45, 52, 53, 54, 55}));
    EXPECT_EQ(crop_plane(p, 8, 6, 0, 0).data, p.data);
    // Subtracting a zero plane and cropping the full size both reproduce p, so the three channels
    // are equal and each can be compared with the same crops.
    const ColorImage im(p, difference(p, Plane(8, 6)), crop_plane(p, 8, 6, 0, 0));
    const ColorImage ci = crop_color(im, 3, 2, 4, 1);
    const ColorImage cs = crop_color_scaled(im, 2, 1, 1, 2, 2);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(ci[k].data, c.data);
        EXPECT_EQ(cs[k].data, s.data);
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(crop_plane(p, 3, 2, 6, 0), "outside");
    EXPECT_DEATH(crop_plane(p, 3, 2, 0, 5), "outside");
    // Offset and size are both multiplied by the factor: 6 x 4 samples at (4, 2) would end at
    // column 10 of 8.
    EXPECT_DEATH(crop_plane_scaled(p, 3, 2, 2, 1, 2), "outside");
    EXPECT_EQ(crop_plane_scaled(p, 3, 2, 1, 1, 2).width, 6u);  // 6 x 4 at (2, 2) just fits
    // The offset plus the width wraps to 0, so a bound check on that sum would wrongly pass.
    EXPECT_DEATH(crop_plane(p, 1, 1, size_t(-1), 0), "outside");
    EXPECT_DEATH(crop_plane_scaled(p, 1, 1, size_t(1) << 62, 0, 4), "outside");  // the offset wraps to 0
}

TEST(ColorForms, PlaneByPlaneOfCopies) {
    const ColorImage im(random_plane(12, 10, 60), random_plane(12, 10, 61), random_plane(12, 10, 62));
    const ColorImage c = color_spline_coefficients(im);
    const ColorImage e = enlarge_color(im, 2);
    for (size_t k = 0; k < 3; ++k) {
        // Each channel must equal the single-plane function on it alone, with no mixing between
        // colours.
        EXPECT_EQ(c[k].data, spline_coefficients(im[k]).data);
        EXPECT_EQ(e[k].data, enlarge(im[k], 2).data);
    }
    EXPECT_EQ(enlarge_color(im, 1)[2].data, im.blue.data);
}

}  // namespace
}  // namespace quirn
