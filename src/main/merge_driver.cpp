/*
 * Runs a merge with a sink that prints each stage on standard output. merge_files calls the sink
 * as it goes: the device if there is one, the frames, each alignment, the coverage, and the
 * finished picture last. Each callback flushes, so its lines show during a long merge even when
 * the output goes to a pipe or file.
 */
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>

#include "base/base.hpp"
#include "main/drivers.hpp"
#include "main/merge_pipeline.hpp"

namespace quirn {

namespace {

namespace fs = std::filesystem;

// The sink through which the merge command prints its lines.
MergeSink printing_merge_sink() {
    MergeSink sink;
    sink.device = [](const std::string& name) {
        fmt::print("merging on {}\n", name);
        std::fflush(stdout);
    };
    // The count is of all files read, including those the alignment may still leave out.
    sink.frames = [](size_t frames, const DngMeta& meta, const fs::path& reference) {
        fmt::print("{} frames from {} {}, reference {}\n", frames, meta.make, meta.model,
                   path_text(reference.filename()));
        std::fflush(stdout);
    };
    // One line per frame as soon as it is aligned, at once.
    sink.aligned = [](const fs::path& path, const Alignment& a) {
        const std::string name = path_text(path.filename());
        if (a.aligned) {
            // The fixed widths keep the numbers in columns: 3.14159 prints as 3.14 with four
            // spaces before it.
            fmt::print("{}  shifted {:8.2f} {:8.2f} px, uncertain by {:.3f} px\n", name, a.motion.m[0], a.motion.m[3],
                       a.uncertainty);
        } else {
            fmt::print("{}  left out: cannot be aligned with the reference\n", name);
        }
        std::fflush(stdout);
    };
    sink.coverage = [](const Coverage& coverage) {
        fmt::print("{}\n", coverage_line(coverage));
        std::fflush(stdout);
    };
    sink.merged = [](const std::string& name, size_t width, size_t height, float seconds) {
        fmt::print("{} ({} x {}) in {} s\n", name, width, height, format_round0(seconds));
        // Widened before multiplying, so the product cannot overflow a 32-bit size_t. Exactly
        // 32000 x 16000 = 512,000,000 pixels prints no note.
        if (static_cast<uint64_t>(width) * height > 512'000'000ull)
            fmt::print("note: Adobe programs open at most 512 megapixels\n");
        std::fflush(stdout);
    };
    // Depends on standard error, so sending the report lines to a file leaves it unchanged.
    sink.progress = stderr_is_terminal();
    return sink;
}

}  // namespace

// The temporary sink lives until merge_files returns, so the reference to it holds throughout the
// merge.
Status run_merge(const MergeRequest& request) { return merge_files(request, printing_merge_sink()); }

}  // namespace quirn
