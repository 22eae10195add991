// The merge from raw files to a colour DNG as one call that reports through a sink, and
// its later stages on their own, for frames whose motions are known (benchmarks and tests
// take the same path from there as the merge command).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "align/motion.hpp"
#include "base/error.hpp"
#include "grid/grid.hpp"
#include "light/noise.hpp"
#include "merge/coverage.hpp"
#include "merge/merge_input.hpp"
#include "raw/raw.hpp"

namespace quirn {

// One merge, as the merge command or mergemono asks for it.
struct MergeRequest {
    std::vector<std::filesystem::path> inputs;  // files and folders
    std::optional<std::filesystem::path> out;   // else the default name in the current folder
    std::uint8_t scale = 1;
    bool keep_noise = false;
    std::optional<std::size_t> threads;
    bool force = false;     // whether a file under the output's name may be replaced
    bool report_path = true;  // the final report names the file by its absolute path, else "merged"
};

// What a merge reports as it goes, in this order; an empty member is not told.
struct MergeSink {
    // The graphics processor merges: its adapter's name.
    std::function<void(const std::string& device)> device;
    // The frames read and found to belong together: their number, the reference's
    // adjusted metadata, and the reference's path as listed.
    std::function<void(std::size_t frames, const DngMeta& meta, const std::filesystem::path& reference)> frames;
    // Each frame but the reference as soon as it is aligned (or left out), in list order.
    std::function<void(const std::filesystem::path& frame, const Alignment& alignment)> aligned;
    std::function<void(const Coverage& coverage)> coverage;
    // The output finished: the name for the report, its size and the seconds since the start.
    std::function<void(const std::string& name, std::size_t width, std::size_t height, float seconds)> merged;
    // Whether the region jobs write their progress line on standard error.
    bool progress = false;
};

// What the benchmarks and tests change in a merge; the command never sets them.
struct MergeSeams {
    // The frames' noise model in place of the one estimated from the reference.
    std::optional<NoiseModel> frame_noise;
};

// The frames of a run once read, checked and aligned: the samples of those aligned,
// reference first, their motions (the reference's zero) and the reference's metadata
// with the levels lowered over all frames read.
struct AlignedFrames {
    std::vector<std::vector<std::uint16_t>> samples;
    std::vector<Motion> motions;
    DngMeta meta;
};

// What every region's merge reads. `input` views the samples it was planned from, which
// must outlive it.
struct MergePlan {
    MergeInput input;
    MergeSettings settings;
};

// The whole merge: lists the inputs, probes the graphics processor, checks the output,
// reads and aligns the frames, plans the merge and writes the DNG region by region.
Status merge_files(const MergeRequest& request, const MergeSink& sink, const MergeSeams& seams = {});

// Reports the coverage of aligned frames, measures the reference's noise model (unless
// the seams give one), every frame's block levels and, unless keep_noise, the merged
// picture's noise model.
MergePlan plan_merge(std::span<const std::vector<std::uint16_t>> samples, std::vector<Motion> motions,
                     const DngMeta& meta, std::size_t scale, bool keep_noise, const MergeSink& sink = {},
                     const MergeSeams& seams = {});

// Every region of the plan merged as the region jobs cut and schedule them, each handed
// to `done` (from the pool's workers, in any order) with its corner in reference
// photosites, row y before column x.
void merge_each_region(const MergePlan& plan,
                       const std::function<void(std::size_t y, std::size_t x, ColorImage&& picture)>& done);

// The merged picture in memory in place of a DNG.
ColorImage merge_to_memory(const MergePlan& plan);

}  // namespace quirn
