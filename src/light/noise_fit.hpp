// The line fit of a noise model to (level, variance) pairs measured on a merged
// picture: pairs binned by brightness, the quietest third of each well-filled bin
// averaged, and a weighted line variance = shot * level + read^2 through the bin means.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "light/noise.hpp"

namespace quirn {

inline constexpr size_t kFitBins = 16;         // brightness bins
inline constexpr size_t kFitMinPairs = 30;     // pairs a bin needs to count

// The brightness bin of a level: trunc((log2(max(level, 1e-5)) + 14) * 1.1) in [0, 15].
size_t fit_bin(float level);

// The model through the pairs, or none when no bin holds enough pairs. The model is
// always finite: where the line cannot be fixed (all bins at one level, or all at level
// 0) it falls back to a flat line through the bins' mean variance or through the origin.
std::optional<NoiseModel> fit_noise_model(std::span<const LevelVariance> pairs);

}  // namespace quirn
