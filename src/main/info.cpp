/*
 * Prints the raw reader's version, then for each input its camera, size, levels, white balance and
 * a noise estimate made from the samples. The inputs are first expanded as a whole, and a failure
 * there ends the command before any file is read. After that, files are read one by one, so only
 * one frame is held at a time.
 */
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/format.hpp"
#include "base/os.hpp"
#include "light/noise.hpp"
#include "main/drivers.hpp"
#include "main/inputs.hpp"
#include "raw/raw.hpp"
#include "raw_bridge/raw_bridge.hpp"

namespace quirn {
namespace {

// One letter per 2 x 2 position: R, G or B.
std::string cfa_letters(const std::array<size_t, 4>& cfa) {
    std::string out;
    for (size_t c : cfa) {
        // The colour is an index into "RGB": {0, 1, 1, 2} gives "RGGB". Index 3 would pick up the
        // string's closing null byte.
        QUIRN_ASSERT(c <= 2, "a CFA colour above 2 reached the report");
        out.push_back("RGB"[c]);
    }
    return out;
}

}  // namespace

Status run_info(const std::vector<std::filesystem::path>& inputs) {
    fmt::print("LibRaw {}\n", lossy_utf8(reader_version()));
    std::fflush(stdout);
    QUIRN_TRY(const auto files, expand_inputs(inputs));
    bool failed = false;
    for (const auto& file : files) {
        Result<RawFrame> read = read_raw(file);
        if (!read) {
            fmt::print("{}\n", read.error().full());
            std::fflush(stdout);
            // A file that fails has its error printed in its place and the rest are still
            // reported; the command as a whole then ends in an error.
            failed = true;
            continue;
        }
        const RawFrame frame = std::move(read).value();
        const DngMeta& m = frame.meta;
        const NoiseModel noise = estimate_noise(frame.samples, m);
        fmt::print("{}: {} {}\n", path_text(file), m.make, m.model);
        fmt::print("  {} x {}, {}, black {}, white {}, used up to {}\n", m.width, m.height,
                   cfa_letters(m.cfa), format_list(m.black), format_plain(m.white),
                   format_round0(m.used_up_to));
        fmt::print("  white balance {}, noise {} shot, {} read\n", format_list(m.wb),
                   format_exp2(noise.shot), format_exp2(noise.read));
        std::fflush(stdout);
    }
    if (failed) return Error("some files cannot be used");
    return success();
}

}  // namespace quirn
