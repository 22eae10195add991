// The inner loops of the patch matching, with the variant for the processor at hand and
// the portable one, so that both can be held to the same results.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quirn::detail {

// Cubic B-spline values at `count` points of three coefficient planes of n x n samples,
// interleaved four floats to a sample (the value's coefficient, the horizontal and the
// vertical gradient's, one unused). Point k lies at column qx[k] + tx, row qy[k] + ty.
// A point whose 4 x 4 window lies inside (1 <= q < n - 2 on both axes) gets the three
// sums in value[k], horizontal[k] and vertical[k], the very values interpolate gives for
// each plane (the same weights, added in the same order); any other point gets NaN there
// (the caller samples it with the edge rules).
void spline_points(const float* coefficients, size_t n, const float* qx, const float* qy, float tx, float ty,
                   size_t count, float* value, float* horizontal, float* vertical);
void spline_points_portable(const float* coefficients, size_t n, const float* qx, const float* qy, float tx,
                            float ty, size_t count, float* value, float* horizontal, float* vertical);

// The robust normal equations of the patch's shift and gain: with z = r[k] / spread,
// w = 1 / (1 + z^2) and J = (g horizontal[k], g vertical[k], value[k]), the sums over the
// points of (w J_p) J_q and (w r) J_p, returned as A00, A01, A02, A11, A12, A22, b0, b1,
// b2. Point k is added to partial sum k mod 4, and the four are added pairwise at the
// end, so that both variants round alike, to the bit.
std::array<double, 9> normal_equations(const double* r, const float* value, const float* horizontal,
                                       const float* vertical, size_t count, double g, double spread);
std::array<double, 9> normal_equations_portable(const double* r, const float* value, const float* horizontal,
                                                const float* vertical, size_t count, double g, double spread);

// The element at position k of the values in ascending order (as std::nth_element would
// place it), for values that are all >= 0 or NaN (NaN sorts above every number). The
// values are left as they are; `scratch` needs room for as many.
double select_nonnegative(std::span<const double> values, size_t k, std::span<uint64_t> scratch);

}  // namespace quirn::detail
