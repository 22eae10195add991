// The noise that remains in the merged picture, measured from trial merges of 80 small
// patches of the scene: each sample's error against the merged trial picture, in cells
// of 16 x 16 pixels, against the same error of the +-1 signs that went through the same
// merge; a line fitted to the cells' (level, variance) pairs, capped by the reference
// frame's model.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "light/noise.hpp"
#include "merge/merge_input.hpp"

namespace quirn {

inline constexpr size_t kNoiseCell = 16;        // window pixels per cell side
inline constexpr size_t kNoisePatchSide = 96;   // photosites the window reaches past the origin, besides its margin
inline constexpr float kMinSignEnergy = 32.0f;  // sign sum a cell needs to count

// A trial patch's corner in reference photosites (even).
struct PatchOrigin {
    size_t x = 0;
    size_t y = 0;
    bool operator==(const PatchOrigin&) const = default;
};

// The 80 origins of a W x H reference, 8 rows of 10, row by row: ((2j + 1) W div 20,
// (2i + 1) H div 16), each lowered by 48 (to 0 below that) and made even.
std::vector<PatchOrigin> patch_origins(size_t width, size_t height);

// The settings of the trial merges: scale 1, sigma 0.4, and the reference's model in
// place of the merged one, so that the merge carries signs.
MergeSettings trial_settings(const MergeInput& input);

// The cell pairs of the trial merge of the window from (x - 48, y - 48) to
// (x + 144, y + 144), clipped; colour by colour, cells row by row, the three cells of
// each margin left out.
std::vector<LevelVariance> trial_merge_patch(const MergeInput& input, const PatchOrigin& origin);

// The merged picture's noise model: the fit of all patches' pairs (merged on the worker
// pool, in origin order), term by term no larger than input.noise; input.noise itself
// when no bin of the fit fills. Never fails.
NoiseModel measure_merged_noise(const MergeInput& input);

// What a run merges with: none with keep_noise, else measure_merged_noise.
std::optional<NoiseModel> merged_noise_for_run(const MergeInput& input, bool keep_noise);

}  // namespace quirn
