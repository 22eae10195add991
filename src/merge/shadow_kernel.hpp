// The shadow iterations' collect_cells in two builds: the portable one (shadow.cpp), and
// one that places, predicts and weighs eight samples of a source row at once in 256-bit
// registers where the processor has them (shadow_avx2.cpp). Each cell's sums take the
// samples in the same order in both, so they agree to the bit.
#pragma once

#include "merge/shadow.hpp"

namespace quirn::detail {

void collect_cells_portable(const PreparedFrame& frame, const Motion& motion, const ShadowSettings& s,
                            const ColorImage& soft_coef, CellPlanes& cells);
// False, having added nothing, where the vector build cannot run: a processor without
// AVX2, or a window too large for 32-bit pixel indices.
bool collect_cells_vector(const PreparedFrame& frame, const Motion& motion, const ShadowSettings& s,
                          const ColorImage& soft_coef, CellPlanes& cells);

}  // namespace quirn::detail
