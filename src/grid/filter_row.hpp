// The row kernel of the separable blur, with the variant for the processor at hand and
// the portable one, so that both can be held to the same results.
#pragma once

#include <cstddef>

namespace quirn::detail {

// out[x] = sum over t = 0 .. taps - 1 of weight[t] * tap[t][x] for x < n, the taps added
// in order from 0.
void filter_row(const float* const* tap, const float* weight, size_t taps, float* out, size_t n);
void filter_row_portable(const float* const* tap, const float* weight, size_t taps, float* out, size_t n);

}  // namespace quirn::detail
