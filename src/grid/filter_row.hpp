// The row kernel of the separable blur and the spline prefilter, with the variant for the
// processor at hand and the portable one, so that both can be held to the same results.
#pragma once

#include <cstddef>

#include "grid/grid.hpp"

namespace quirn::detail {

// out[x] = sum over t = 0 .. taps - 1 of weight[t] * tap[t][x] for x < n, the taps added
// in order from 0.
void filter_row(const float* const* tap, const float* weight, size_t taps, float* out, size_t n);
void filter_row_portable(const float* const* tap, const float* weight, size_t taps, float* out, size_t n);

// Two neighbouring rows at once from taps + 1 rows: out0 from src[0 .. taps - 1] and out1
// from src[1 .. taps], as two calls of filter_row would give them.
void filter_two_rows(const float* const* src, const float* weight, size_t taps, float* out0, float* out1, size_t n);
void filter_two_rows_portable(const float* const* src, const float* weight, size_t taps, float* out0, float* out1,
                              size_t n);

// blur with its rows cut into pieces of piece_rows (the last one shorter), each piece on
// its own worker: the same samples however the rows are cut.
Plane blur_in_pieces(const Plane& plane, float sigma, bool zero_edges, size_t piece_rows);

// spline_coefficients in the portable build, which the build for the processor at hand
// matches to the bit.
Plane spline_coefficients_portable(Plane plane);

// enlarge with the portable sampling of each row (the coefficients as spline_coefficients
// makes them), which the build for the processor at hand matches to the bit.
Plane enlarge_portable(Plane plane, size_t factor);

}  // namespace quirn::detail
