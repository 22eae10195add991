// What the merge of every region reads: how it runs (MergeSettings) and the aligned
// frames with their motions, block levels, the reference's metadata and noise model
// (MergeInput). Both are made once per run and only read afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "align/motion.hpp"
#include "light/levels.hpp"
#include "light/noise.hpp"
#include "raw/raw.hpp"

namespace quirn {

struct MergeSettings {
    size_t scale = 1;              // output pixels per reference photosite along each axis, 1 or 2
    size_t passes = 4;             // refining passes after pass 0 (passes 0 to 4 run)
    size_t shadow_iterations = 2;  // rounds of the moving-shadow correction before them
    float sigma = 0.4f;            // Gaussian width of a sample's spread, in output pixels
    float light_blur = 12.0f;      // photosites; the merge blurs its corrections by an eighth of it, in cells of 8
    // The merged picture's noise; its presence makes the merge carry a sign per sample
    // and sends every region through noise reduction.
    std::optional<NoiseModel> merged_noise;
};

// The settings of a run at this scale, merged_noise absent (sigma = 0.4 x scale in float).
inline MergeSettings merge_settings(size_t scale) {
    MergeSettings s;
    s.scale = scale;
    s.sigma = 0.4f * static_cast<float>(scale);
    return s;
}

struct MergeInput {
    // The samples of every aligned frame, reference first, in input order; they point
    // into sample lists that the merge driver keeps for the whole run.
    std::vector<std::span<const uint16_t>> frames;
    std::vector<Motion> motions;      // one per frame; the reference's is zero
    std::vector<FrameLevels> levels;  // one per frame
    DngMeta meta;                     // the reference's, white and used_up_to lowered over all frames
    NoiseModel noise;                 // the reference frame's
};

}  // namespace quirn
