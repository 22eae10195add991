#include "main/merge_pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "align/align.hpp"
#include "base/base.hpp"
#include "dng/dng.hpp"
#include "gpu/gpu.hpp"
#include "main/inputs.hpp"
#include "main/outputs.hpp"
#include "main/region_jobs.hpp"
#include "merge/merge.hpp"

namespace quirn {
namespace {

namespace fs = std::filesystem;

constexpr size_t kFramesReadAtOnce = 6;

// The lowest of the frames' values, NaNs passed over (NaN when all are).
float lowest_level(const std::vector<RawFrame>& frames, float DngMeta::*field) {
    float low = std::nanf("");
    for (const auto& f : frames) {
        const float v = f.meta.*field;
        if (!std::isnan(v) && (std::isnan(low) || v < low)) low = v;
    }
    return low;
}

// Reads the files, checks that they belong together and aligns them, reporting the
// frames line and each frame's alignment.
Result<AlignedFrames> read_and_align(const std::vector<fs::path>& files, const MergeSink& sink) {
    // A few frames at a time: each read in flight holds its file and the library's copy
    // of its samples, and each read spreads its own work over the pool, so more would
    // only make memory grow with the cores.
    QUIRN_TRY(std::vector<RawFrame> frames, try_parallel_map_in_flight(files.size(), kFramesReadAtOnce, [&](size_t i) {
                  return read_raw_job(files[i]);
              }));

    const DngMeta& first = frames.front().meta;
    for (size_t k = 0; k < frames.size(); ++k) {
        const DngMeta& m = frames[k].meta;
        if (m.width != first.width || m.height != first.height || m.cfa != first.cfa || m.model != first.model)
            return Error(fmt::format("{} is from another camera or has another size than {}", path_text(files[k]),
                                     path_text(files.front())));
    }

    // Frames left out later still lower the levels: the merge must not trust any sample
    // one of them would clip.
    AlignedFrames out;
    out.meta = first;
    out.meta.white = lowest_level(frames, &DngMeta::white);
    out.meta.used_up_to = lowest_level(frames, &DngMeta::used_up_to);
    const DngMeta& meta = out.meta;

    std::vector<std::vector<uint16_t>> samples;
    samples.reserve(frames.size());
    for (auto& f : frames) samples.push_back(std::move(f.samples));
    frames.clear();

    if (meta.width < 1024 || meta.height < 1024)
        return Error(fmt::format("the frames are too small to align ({} x {})", meta.width, meta.height));

    if (sink.frames) sink.frames(files.size(), meta, files.front());

    std::vector<std::span<const uint16_t>> views(samples.begin(), samples.end());
    const std::vector<Alignment> alignments = align_frames(views, meta, [&](size_t k, const Alignment& a) {
        if (sink.aligned) sink.aligned(files[k], a);
    });

    for (size_t k = 0; k < samples.size(); ++k) {
        if (!alignments[k].aligned) continue;
        out.samples.push_back(std::move(samples[k]));
        out.motions.push_back(alignments[k].motion);
    }
    samples.clear();
    if (out.samples.size() < 2) return Error("no frame could be aligned with the reference");
    return out;
}

}  // namespace

MergePlan plan_merge(std::span<const std::vector<uint16_t>> samples, std::vector<Motion> motions, const DngMeta& meta,
                     size_t scale, bool keep_noise, const MergeSink& sink, const MergeSeams& seams) {
    MergePlan plan;
    plan.settings = merge_settings(scale);
    // The coverage reads only the motions: it is measured beside the merge's input.
    const std::vector<Motion> coverage_motions = motions;
    Coverage coverage;
    parallel_for(2, [&](size_t job) {
        if (job == 0)
            coverage = measure_coverage(coverage_motions, meta, plan.settings);
        else
            plan.input = make_merge_input(samples, std::move(motions), meta);
    });
    if (sink.coverage) sink.coverage(coverage);
    if (seams.frame_noise) plan.input.noise = *seams.frame_noise;
    plan.settings.merged_noise = merged_noise_for_run(plan.input, keep_noise);
    return plan;
}

void merge_each_region(const MergePlan& plan, const std::function<void(size_t y, size_t x, ColorImage&& picture)>& done) {
    const MergeInput& in = plan.input;
    const size_t W = in.meta.width, H = in.meta.height, scale = plan.settings.scale, step = region_step(scale);
    const std::vector<RegionCorner> corners = region_corners(W, H, scale);
    parallel_for_in_flight(corners.size(), regions_in_flight(pool_threads()), [&](size_t i) {
        const RegionCorner c = corners[i];
        done(c.y, c.x, merge_tile(in, c.y, c.x, std::min(step, W - c.x), std::min(step, H - c.y), plan.settings));
    });
}

ColorImage merge_to_memory(const MergePlan& plan) {
    const size_t scale = plan.settings.scale;
    ColorImage out(plan.input.meta.width * scale, plan.input.meta.height * scale);
    // Regions cover disjoint pixels, so the workers write without a lock.
    merge_each_region(plan, [&](size_t y, size_t x, ColorImage&& part) {
        for (size_t c = 0; c < 3; ++c)
            for (size_t r = 0; r < part.height(); ++r)
                std::copy_n(part[c].row(r), part.width(), out[c].row(y * scale + r) + x * scale);
    });
    return out;
}

Status merge_files(const MergeRequest& request, const MergeSink& sink, const MergeSeams& seams) {
    if (request.threads) QUIRN_CHECK(init_pool(*request.threads));
    const auto started = std::chrono::steady_clock::now();

    QUIRN_TRY(const std::vector<fs::path> files, expand_inputs(request.inputs));
    // The graphics processor is set up once for the process, before any frame is read.
    if (const auto name = gpu_name()) {
        if (sink.device) sink.device(*name);
    }
    if (files.size() < 2) return Error("merging needs at least two frames");
    QUIRN_CHECK(check_distinct_files(files));

    // The output name is settled and tested before any frame is read.
    const fs::path output = request.out ? *request.out : default_output_name(files.front(), request.scale);
    QUIRN_CHECK(check_output(output, files, request.force));

    QUIRN_TRY(AlignedFrames frames, read_and_align(files, sink));
    const MergePlan plan = plan_merge(frames.samples, std::move(frames.motions), frames.meta, request.scale,
                                      request.keep_noise, sink, seams);

    const size_t scale = request.scale;
    const size_t width = frames.meta.width * scale, height = frames.meta.height * scale;
    QUIRN_TRY(DngOutput dng, create_dng_file(output, width, height, 3, request.force));
    QUIRN_TRY(const PreviewImage preview, merge_regions(plan.input, plan.settings, dng, sink.progress));
    QUIRN_CHECK(finish_dng(std::move(dng), frames.meta, scale, preview));

    std::string name = "merged";
    if (request.report_path) {
        QUIRN_TRY(const fs::path absolute, absolute_path(output));
        name = path_text(absolute);
    }
    const float seconds = std::chrono::duration<float>(std::chrono::steady_clock::now() - started).count();
    if (sink.merged) sink.merged(name, width, height, seconds);
    return success();
}

}  // namespace quirn
