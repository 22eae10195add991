/*
 * Holds the inner kernels of patch matching against plain reference computations: sampling three
 * interleaved planes at many points, summing weighted normal equations, and selecting the k-th
 * smallest value. The first two exist in two variants, and both must give the same bits, so that
 * results do not depend on which one runs. Random input comes from fixed seeds, with bounds, NaN,
 * ties and odd counts put in on purpose.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "align/patch_kernel.hpp"
#include "grid/grid.hpp"

using namespace quirn;

namespace {

// Stricter than ==: 0.0 and -0.0 differ, and a NaN equals only a NaN of the same bits.
bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

Plane random_plane(size_t n, std::mt19937& rng) {
    std::normal_distribution<float> value(0.3f, 0.2f);
    Plane p(n, n);
    for (float& v : p.data) v = value(rng);
    return p;
}

}  // namespace

TEST(SplinePoints, EachInteriorPointGetsTheValuesOfInterpolateToTheBit) {
    const size_t n = 40;
    std::mt19937 rng(7);
    const Plane planes[3] = {random_plane(n, rng), random_plane(n, rng), random_plane(n, rng)};
    // Four floats per sample: plane p of sample i lies at 4 * i + p, so plane 2 of sample 5 is at
    // 22. The fourth float belongs to no plane and stays 0.
    std::vector<float> interleaved(4 * n * n);
    for (size_t i = 0; i < n * n; ++i)
        for (size_t p = 0; p < 3; ++p) interleaved[4 * i + p] = planes[p].data[i];
    // Places all over the window and past its edges, the interior's bounds themselves,
    // and places that are not numbers; 203 points leave a block of the kernel part-full.
    std::uniform_real_distribution<float> place(-2.0f, static_cast<float>(n) + 1.0f);
    std::vector<float> qx, qy;
    // The interior is 1 <= x < 38 for n = 40, which leaves one sample before and two after the
    // cell of a point: just below 38 those are samples 36 to 39, the last of the window.
    const float upper = static_cast<float>(n) - 2.0f;
    // Each bound is paired with the float just below it, so a kernel that mixes up < and <= fails.
    // They sit exactly on the bounds only in the pass with zero shift.
    const float edges[] = {1.0f, std::nextafter(1.0f, 0.0f), upper, std::nextafter(upper, 0.0f), 20.0f};
    for (float a : edges)
        for (float b : edges) {
            qx.push_back(a);
            qy.push_back(b);
        }
    qx.push_back(std::numeric_limits<float>::quiet_NaN());
    qy.push_back(10.0f);
    while (qx.size() < 203) {
        qx.push_back(place(rng));
        qy.push_back(place(rng));
    }
    const size_t count = qx.size();
    for (const auto& [tx, ty] : {std::pair{0.0f, 0.0f}, std::pair{0.37f, -1.61f}}) {
        for (auto* kernel : {&detail::spline_points, &detail::spline_points_portable}) {
            std::vector<float> out[3] = {std::vector<float>(count), std::vector<float>(count),
                                         std::vector<float>(count)};
            kernel(interleaved.data(), n, qx.data(), qy.data(), tx, ty, count, out[0].data(), out[1].data(),
                   out[2].data());
            size_t interior = 0;
            for (size_t k = 0; k < count; ++k) {
                // The shift is added in single precision before the interior test, as the kernels
                // must do as well; another rounding here would move points across a bound and
                // change bits.
                const float x = qx[k] + tx, y = qy[k] + ty;
                // Comparisons with NaN are false, so the NaN point counts as outside and must come
                // out as NaN. interpolate() takes y before x, the reverse of the kernels.
                const bool inside = y >= 1.0f && y < upper && x >= 1.0f && x < upper;
                interior += inside;
                for (size_t p = 0; p < 3; ++p) {
                    if (inside)
                        EXPECT_TRUE(same_bits(out[p][k], interpolate(planes[p], y, x)))
                            << "point " << k << " plane " << p << ": " << out[p][k];
                    else
                        EXPECT_TRUE(std::isnan(out[p][k])) << "point " << k << " plane " << p;
                }
            }
            // Guards against an empty test: about three quarters of the random places fall inside,
            // so a mistake that puts most points outside would show here.
            EXPECT_GT(interior, count / 2);
        }
    }
    // No points: nothing is written.
    float untouched = 5.0f;
    detail::spline_points(interleaved.data(), n, qx.data(), qy.data(), 0, 0, 0, &untouched, &untouched, &untouched);
    EXPECT_EQ(untouched, 5.0f);
}

TEST(NormalEquations, BothVariantsAgreeToTheBitAndWithAPlainSum) {
    std::mt19937 rng(11);
    std::normal_distribution<double> residual(0.0, 0.01);
    std::normal_distribution<float> value(0.4f, 0.2f), slope(0.0f, 0.05f);
    for (size_t count : {0, 1, 3, 4, 5, 37, 32400}) {
        std::vector<double> r(count);
        std::vector<float> v(count), h(count), vert(count);
        for (size_t k = 0; k < count; ++k) {
            r[k] = residual(rng);
            v[k] = value(rng);
            h[k] = slope(rng);
            vert[k] = slope(rng);
        }
        const double g = 1.07, spread = 0.02;
        // Floating-point sums depend on the order of adding, so equal bits mean both variants
        // group their additions alike. Change the order in one and the other has to follow.
        const auto fast = detail::normal_equations(r.data(), v.data(), h.data(), vert.data(), count, g, spread);
        const auto portable =
            detail::normal_equations_portable(r.data(), v.data(), h.data(), vert.data(), count, g, spread);
        // The plain sums, one point after another in long double.
        long double want[9] = {};
        for (size_t k = 0; k < count; ++k) {
            // The weight falls as the residual grows: 1 at zero, 0.8 at 0.01, and 1/2 at 0.02,
            // where the residual equals the spread.
            const long double z = r[k] / spread, w = 1 / (1 + z * z);
            const long double j[3] = {g * h[k], g * vert[k], v[k]};
            // The 3 x 3 matrix is symmetric, so only its upper triangle is summed, row by row,
            // into slots 0 to 5. Slots 6 to 8 take the right-hand side.
            const size_t pairs[6][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 2}};
            for (size_t e = 0; e < 6; ++e) want[e] += w * j[pairs[e][0]] * j[pairs[e][1]];
            for (size_t p = 0; p < 3; ++p) want[6 + p] += w * r[k] * j[p];
        }
        for (size_t e = 0; e < 9; ++e) {
            EXPECT_TRUE(same_bits(fast[e], portable[e])) << count << " points, sum " << e;
            // Sums of mixed sign can cancel to almost nothing, where a relative bound alone would
            // be too strict; hence the extra 1e-15 per point. With no points the bound is 1e-312,
            // so the sums must be practically zero.
            const double scale = std::max<double>(1e-300, std::fabs(static_cast<double>(want[e])));
            EXPECT_LE(std::fabs(fast[e] - static_cast<double>(want[e])), 1e-12 * scale + 1e-15 * count)
                << count << " points, sum " << e;
        }
    }
}

TEST(SelectNonnegative, GivesTheElementNthElementPlacesAndLeavesTheValues) {
    std::mt19937 rng(3);
    std::exponential_distribution<double> spread(50.0);
    std::uniform_int_distribution<int> small_code(0, 6);
    struct Case {
        const char* name;
        size_t count;
        int kind;  // 0 spread out, 1 many equal, 2 zeros and NaN among them, 3 one value
    };
    const Case cases[] = {{"one", 1, 0},       {"two", 2, 0},          {"few", 33, 0},
                          {"many", 32400, 0},  {"equal", 32400, 1},    {"zeros and NaN", 5000, 2},
                          {"few NaN", 7, 2},   {"one value", 4000, 3}};
    for (const Case& c : cases) {
        std::vector<double> values(c.count);
        for (double& v : values) {
            switch (c.kind) {
                case 0: v = spread(rng); break;
                case 1: v = 0.001 * small_code(rng); break;
                case 2: {
                    const int pick = small_code(rng);
                    // Of the seven equally likely picks, one gives NaN, two give zero and four a
                    // spread value, so ties and NaN both occur in number.
                    v = pick == 0 ? std::numeric_limits<double>::quiet_NaN() : pick < 3 ? 0.0 : spread(rng);
                    break;
                }
                default: v = 0.25;
            }
        }
        const std::vector<double> before = values;
        // One 64-bit word per value. The bits of nonnegative doubles, read as integers, sort like
        // the numbers themselves, and a positive NaN comes above infinity.
        std::vector<uint64_t> scratch(c.count);
        std::vector<size_t> ks;
        // Short inputs are tried at every position. The size check also keeps count - 2 from
        // wrapping below zero for a single value.
        if (c.count < 64)
            for (size_t k = 0; k < c.count; ++k) ks.push_back(k);
        else
            ks = {0, 1, c.count / 3, c.count / 2, c.count - 2, c.count - 1};
        // Ascending with NaN above every number, as the selection orders them.
        std::vector<double> sorted = values;
        // A plain < is no valid ordering once NaN is present, and std::sort would be undefined.
        // Here NaN is never less than anything, and two NaNs count as equal.
        std::sort(sorted.begin(), sorted.end(),
                  [](double a, double b) { return std::isnan(a) ? false : std::isnan(b) ? true : a < b; });
        for (size_t k : ks) {
            const double got = detail::select_nonnegative(values, k, scratch);
            EXPECT_TRUE(same_bits(got, sorted[k]) || (std::isnan(got) && std::isnan(sorted[k])))
                << c.name << ", position " << k << ": " << got << " instead of " << sorted[k];
        }
        // The same values serve each k in turn, so the selection must work in scratch only. Bytes
        // are compared because a NaN would make equal vectors look different.
        EXPECT_EQ(0, std::memcmp(values.data(), before.data(), sizeof(double) * c.count)) << c.name;
    }
}
