// What the merge of every region reads: how it runs (MergeSettings) and the aligned
// frames with their motions, block levels, the reference's metadata and noise model
// (MergeInput). Both are made once per run and only read afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "align/motion.hpp"
#include "base/pool.hpp"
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

// The input of a run from the sample lists of the aligned frames (reference first),
// their motions and the reference's adjusted metadata: the reference's noise model and
// every frame's block levels are measured here, on the worker pool. The lists must
// outlive the input, which only views them.
inline MergeInput make_merge_input(std::span<const std::vector<uint16_t>> samples, std::vector<Motion> motions,
                                   const DngMeta& meta) {
    MergeInput input;
    input.frames.assign(samples.begin(), samples.end());
    input.motions = std::move(motions);
    input.meta = meta;
    // The reference's noise and the frames' block levels need nothing of each other: side
    // by side, each with its own loops on the pool.
    parallel_for(2, [&](size_t job) {
        if (job == 0) {
            if (!input.frames.empty()) input.noise = estimate_noise(input.frames[0], meta);
        } else {
            input.levels = block_level_pairs(input.frames, input.motions, meta);
        }
    });
    return input;
}

}  // namespace quirn
