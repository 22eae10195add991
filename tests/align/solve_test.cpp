#include "align/solve.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace quirn {
namespace {

using Matrix = std::array<std::array<double, 10>, 10>;
using Vector = std::array<double, 10>;

Matrix identity() {
    Matrix a{};
    for (size_t i = 0; i < 10; ++i) a[i][i] = 1;
    return a;
}

const Vector b0{3, -1, 4, 1.5, -5, 9, 2, -6, 5, 3.25};

TEST(SolveLinear, IdentityReturnsTheRightHandSide) {
    EXPECT_EQ(solve_linear(identity(), b0), b0);
}

TEST(SolveLinear, ZeroMatrixGivesZeros) {
    EXPECT_EQ(solve_linear(Matrix{}, b0), Vector{});
}

TEST(SolveLinear, ZeroColumnGivesZeroForItsUnknown) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-1, 1);
    for (size_t k : {0, 4, 9}) {
        Matrix a{};
        for (auto& row : a)
            for (double& v : row) v = u(rng);
        for (size_t i = 0; i < 10; ++i) a[i][i] += 5;
        for (auto& row : a) row[k] = 0;
        const Vector x = solve_linear(a, b0);
        EXPECT_EQ(x[k], 0.0) << k;
        for (double v : x) EXPECT_TRUE(std::isfinite(v));
    }
}

TEST(SolveLinear, EqualPivotsGoToTheLowerRow) {
    // Rows 0 and 1 both read x0 = ...; with the lower row as pivot, row 1's b wins.
    Matrix a = identity();
    a[0] = {};
    a[1] = {};
    a[0][0] = 1;
    a[1][0] = 1;
    Vector b = b0;
    b[0] = 2;
    b[1] = 3;
    const Vector x = solve_linear(a, b);
    EXPECT_EQ(x[0], 3.0);
    // Column 1 is then zero from row 1 down: row 9 is swapped up and the emptied row ends
    // at the bottom, so x1 and x9 both come out 0.
    EXPECT_EQ(x[1], 0.0);
    EXPECT_EQ(x[9], 0.0);
    for (size_t i = 2; i < 9; ++i) EXPECT_EQ(x[i], b[i]);
    // Equal magnitudes of opposite sign tie as well.
    a[1][0] = -1;
    EXPECT_EQ(solve_linear(a, b)[0], -3.0);
}

TEST(SolveLinear, AnAllZeroColumnSwapsInTheLastRow) {
    // Column 0 is zero everywhere, so row 9 (the lowest of the tie) becomes row 0 and the
    // empty row 0 ends up at the bottom: x9 comes out 0 with x0.
    Matrix a = identity();
    a[0][0] = 0;
    const Vector x = solve_linear(a, b0);
    EXPECT_EQ(x[0], 0.0);
    EXPECT_EQ(x[9], 0.0);
    for (size_t i = 1; i < 9; ++i) EXPECT_EQ(x[i], b0[i]);
}

TEST(SolveLinear, PartialPivotingSolvesAGeneralSystem) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1, 1);
    for (int trial = 0; trial < 20; ++trial) {
        Matrix a{};
        Vector want{};
        for (auto& row : a)
            for (double& v : row) v = u(rng);
        for (double& v : want) v = u(rng) * 10;
        Vector b{};
        for (size_t r = 0; r < 10; ++r)
            for (size_t c = 0; c < 10; ++c) b[r] += a[r][c] * want[c];
        const Vector x = solve_linear(a, b);
        for (size_t i = 0; i < 10; ++i) EXPECT_NEAR(x[i], want[i], 1e-8) << trial << " " << i;
    }
    // A tiny leading element needs the row exchange to stay exact.
    Matrix a = identity();
    a[0] = {1e-20, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    a[1] = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    Vector b{};
    b[0] = 1;
    b[1] = 2;
    const Vector x = solve_linear(a, b);
    EXPECT_NEAR(x[0], 1.0, 1e-15);
    EXPECT_NEAR(x[1], 1.0, 1e-15);
}

TEST(SolveLinear, TakesItsArgumentsByValue) {
    Matrix a = identity();
    a[3][5] = 2;
    const Matrix before = a;
    const Vector b = b0;
    (void)solve_linear(a, b);
    EXPECT_EQ(a, before);
    EXPECT_EQ(b, b0);
}

TEST(SolveLinear, NaNIsTheLargestPivotAndNeverStopsTheSolve) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    Matrix a = identity();
    a[5][0] = nan;  // above 1 in column 0: row 5 becomes the first pivot
    a[0][0] = std::numeric_limits<double>::infinity();
    const Vector x = solve_linear(a, b0);
    EXPECT_EQ(x.size(), 10u);
    EXPECT_TRUE(std::isnan(x[0]));
    // Without the NaN, infinity is the pivot and the other unknowns stay finite.
    a[5][0] = 0;
    const Vector y = solve_linear(a, b0);
    EXPECT_EQ(y[0], 0.0);  // 3 / inf
    for (size_t i = 1; i < 10; ++i) EXPECT_EQ(y[i], b0[i]);
}

TEST(SolveLinear, SmallerSystemsFollowTheSameRules) {
    const std::array<std::array<double, 3>, 3> a{{{2, 1, -1}, {-3, -1, 2}, {-2, 1, 2}}};
    const auto x = solve_linear(a, std::array<double, 3>{8, -11, -3});
    EXPECT_NEAR(x[0], 2, 1e-12);
    EXPECT_NEAR(x[1], 3, 1e-12);
    EXPECT_NEAR(x[2], -1, 1e-12);
    std::array<std::array<double, 8>, 8> z{};
    EXPECT_EQ(solve_linear(z, std::array<double, 8>{1, 2, 3, 4, 5, 6, 7, 8}), (std::array<double, 8>{}));
}

}  // namespace
}  // namespace quirn
