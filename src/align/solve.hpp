// Dense linear systems A x = b in 64-bit floats by Gaussian elimination with partial
// pivoting and back-substitution.
#pragma once

#include <array>
#include <cstddef>

namespace quirn {

// Solves the N x N system (A row by row) for N = 3, 8 and 10, working on its copies of A
// and b. It never fails: the pivot of column i is the row r >= i of largest |A[r][i]|,
// magnitudes compared as the bit patterns of the absolute values (a NaN above every
// number), a tie going to the lower row; a zero pivot leaves the rows below as they are,
// and an unknown whose diagonal is 0 after elimination comes out 0.
template <size_t N>
std::array<double, N> solve_linear(std::array<std::array<double, N>, N> a, std::array<double, N> b);

extern template std::array<double, 3> solve_linear<3>(std::array<std::array<double, 3>, 3>, std::array<double, 3>);
extern template std::array<double, 8> solve_linear<8>(std::array<std::array<double, 8>, 8>, std::array<double, 8>);
extern template std::array<double, 10> solve_linear<10>(std::array<std::array<double, 10>, 10>,
                                                        std::array<double, 10>);

}  // namespace quirn
