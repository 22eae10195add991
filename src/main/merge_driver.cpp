#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <span>

#include "align/align.hpp"
#include "base/base.hpp"
#include "main/drivers.hpp"
#include "main/inputs.hpp"
#include "main/outputs.hpp"
#include "main/region_jobs.hpp"
#include "dng/dng.hpp"
#include "gpu/gpu.hpp"
#include "merge/merge.hpp"
#include "raw/raw.hpp"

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

// One line per frame as soon as it is aligned, at once.
void print_alignment(const fs::path& path, const Alignment& a) {
    const std::string name = path_text(path.filename());
    if (a.aligned) {
        fmt::print("{}  shifted {:8.2f} {:8.2f} px, uncertain by {:.3f} px\n", name, a.motion.m[0], a.motion.m[3],
                   a.uncertainty);
    } else {
        fmt::print("{}  left out: cannot be aligned with the reference\n", name);
    }
    std::fflush(stdout);
}

}  // namespace

Status run_merge(const std::vector<fs::path>& inputs, const std::optional<fs::path>& out, std::uint8_t scale,
                 bool keep_noise, std::optional<std::size_t> threads, bool force, bool report_path) {
    if (threads) QUIRN_CHECK(init_pool(*threads));
    const auto started = std::chrono::steady_clock::now();

    QUIRN_TRY(const std::vector<fs::path> files, expand_inputs(inputs));
    // The graphics processor is set up once for the process, before any frame is read.
    if (const auto name = gpu_name()) {
        fmt::print("merging on {}\n", *name);
        std::fflush(stdout);
    }
    if (files.size() < 2) return Error("merging needs at least two frames");
    QUIRN_CHECK(check_distinct_files(files));

    // The output name is settled and tested before any frame is read.
    const fs::path output = out ? *out : default_output_name(files.front(), scale);
    QUIRN_CHECK(check_output(output, files, force));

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
    DngMeta meta = first;
    meta.white = lowest_level(frames, &DngMeta::white);
    meta.used_up_to = lowest_level(frames, &DngMeta::used_up_to);

    std::vector<std::vector<uint16_t>> samples;
    samples.reserve(frames.size());
    for (auto& f : frames) samples.push_back(std::move(f.samples));
    frames.clear();

    if (meta.width < 1024 || meta.height < 1024)
        return Error(fmt::format("the frames are too small to align ({} x {})", meta.width, meta.height));

    fmt::print("{} frames from {} {}, reference {}\n", files.size(), meta.make, meta.model,
               path_text(files.front().filename()));
    std::fflush(stdout);

    std::vector<std::span<const uint16_t>> views(samples.begin(), samples.end());
    const std::vector<Alignment> alignments =
        align_frames(views, meta, [&](size_t k, const Alignment& a) { print_alignment(files[k], a); });

    std::vector<std::vector<uint16_t>> aligned;
    std::vector<Motion> motions;
    for (size_t k = 0; k < samples.size(); ++k) {
        if (!alignments[k].aligned) continue;
        aligned.push_back(std::move(samples[k]));
        motions.push_back(alignments[k].motion);
    }
    samples.clear();
    if (aligned.size() < 2) return Error("no frame could be aligned with the reference");

    MergeSettings settings = merge_settings(scale);
    fmt::print("{}\n", coverage_line(measure_coverage(motions, meta, settings)));
    std::fflush(stdout);
    const MergeInput input = make_merge_input(aligned, std::move(motions), meta);
    settings.merged_noise = merged_noise_for_run(input, keep_noise);

    const size_t width = meta.width * scale, height = meta.height * scale;
    QUIRN_TRY(DngOutput dng, create_dng_file(output, width, height, 3, force));
    QUIRN_TRY(const PreviewImage preview, merge_regions(input, settings, dng, stderr_is_terminal()));
    QUIRN_CHECK(finish_dng(std::move(dng), meta, scale, preview));

    std::string name = "merged";
    if (report_path) {
        QUIRN_TRY(const fs::path absolute, absolute_path(output));
        name = path_text(absolute);
    }
    const float seconds = std::chrono::duration<float>(std::chrono::steady_clock::now() - started).count();
    fmt::print("{} ({} x {}) in {} s\n", name, width, height, format_round0(seconds));
    if (static_cast<uint64_t>(width) * height > 512'000'000ull)
        fmt::print("note: Adobe programs open at most 512 megapixels\n");
    std::fflush(stdout);
    return success();
}

}  // namespace quirn
