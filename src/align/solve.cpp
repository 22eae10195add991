/*
 * Reduces the matrix to upper triangular form column by column, applying each row swap and
 * subtraction to b as well, then finds the unknowns from the last to the first.
 */
#include "align/solve.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>

namespace quirn {

template <size_t N>
std::array<double, N> solve_linear(std::array<std::array<double, N>, N> a, std::array<double, N> b) {
    static_assert(N > 0);
    for (size_t i = 0; i < N; ++i) {
        // The bit patterns of non-negative doubles order them like the numbers, with NaN
        // above infinity; ">=" hands a tie to the lower row.
        size_t pivot = i;
        uint64_t best = std::bit_cast<uint64_t>(std::fabs(a[i][i]));
        for (size_t r = i + 1; r < N; ++r) {
            const uint64_t m = std::bit_cast<uint64_t>(std::fabs(a[r][i]));
            if (m >= best) {
                best = m;
                pivot = r;
            }
        }
        if (pivot != i) {
            std::swap(a[i], a[pivot]);
            std::swap(b[i], b[pivot]);
        }
        if (i + 1 < N && a[i][i] != 0.0) {  // a NaN pivot counts as not 0
            for (size_t j = i + 1; j < N; ++j) {
                const double g = a[j][i] / a[i][i];
                // The factor g is taken before this loop overwrites a[j][i]. Columns left of i are
                // not touched, since back-substitution never reads below the diagonal.
                for (size_t c = i; c < N; ++c) a[j][c] -= a[i][c] * g;
                b[j] -= g * b[i];
            }
        }
    }
    std::array<double, N> x{};
    for (size_t k = N; k-- > 0;) {
        // A NaN diagonal passes this test, so it shows up as NaN in the result instead of being
        // hidden as 0.
        if (a[k][k] != 0.0) {
            double sum = 0.0;
            for (size_t c = k + 1; c < N; ++c) sum += a[k][c] * x[c];
            x[k] = (b[k] - sum) / a[k][k];
        } else {
            x[k] = 0.0;
        }
    }
    return x;
}

// The template body is visible only here, so a new size needs a line here and its extern
// declaration in the header.
template std::array<double, 3> solve_linear<3>(std::array<std::array<double, 3>, 3>, std::array<double, 3>);
template std::array<double, 8> solve_linear<8>(std::array<std::array<double, 8>, 8>, std::array<double, 8>);
template std::array<double, 10> solve_linear<10>(std::array<std::array<double, 10>, 10>, std::array<double, 10>);

}  // namespace quirn
