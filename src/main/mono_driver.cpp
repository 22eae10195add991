#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "base/base.hpp"
#include "dng/dng.hpp"
#include "main/drivers.hpp"
#include "main/inputs.hpp"
#include "main/outputs.hpp"
#include "mono/mono.hpp"

namespace quirn {
namespace {

namespace fs = std::filesystem;

// The file of each look: "{stem}_{label}.dng" in `folder`.
std::vector<fs::path> look_paths(const fs::path& folder, const std::string& stem, const Look& look) {
    std::vector<fs::path> out;
    for (const std::string& label : look_labels(look))
        out.push_back(join_path(folder, fmt::format("{}_{}.dng", stem, label)));
    return out;
}

Status check_outputs(const std::vector<fs::path>& paths, const std::vector<fs::path>& inputs, bool force) {
    for (const fs::path& p : paths) QUIRN_CHECK(check_output(p, inputs, force));
    return success();
}

}  // namespace

std::vector<Filter> chosen_filters(const Look& look) {
    std::vector<Filter> out;
    for (Filter f : look.filter)
        if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
    if (out.empty() && !look.mix) out.push_back(Filter::Neutral);
    return out;
}

std::vector<std::string> look_labels(const Look& look) {
    std::vector<std::string> out;
    for (Filter f : chosen_filters(look)) out.emplace_back(filter_label(f));
    if (look.mix) out.push_back(look.mix->label);
    return out;
}

Status run_mono(const fs::path& color_dng, const std::vector<fs::path>& outputs, const Look& look, bool force) {
    const auto started = std::chrono::steady_clock::now();
    QUIRN_TRY(const ColorDng dng, read_merged_dng(color_dng));

    std::optional<LineUp> lineup;
    if (!look.keep_fringes) {
        lineup = line_up_colors(dng);
        if (lineup)
            fmt::print("colors lined up: red and blue were off by {:.2f} px typically, {:.2f} px at most (now "
                       "about {:.2f} px)\n",
                       lineup->typical, lineup->largest, lineup->remaining);
        else
            fmt::print("colors left as they are: not enough detail to measure their displacement\n");
        std::fflush(stdout);
    }

    std::vector<Mix> looks = weights_for_filters(chosen_filters(look), dng.meta);
    if (look.mix) looks.push_back(*look.mix);
    QUIRN_ASSERT(looks.size() == outputs.size(), "run_mono: one output path per look");

    for (size_t i = 0; i < looks.size(); ++i) {
        QUIRN_CHECK(write_mono_dng(dng, lineup, looks[i], outputs[i], force));
        QUIRN_TRY(const fs::path absolute, absolute_path(outputs[i]));
        fmt::print("{}  {}\n", path_text(absolute), mix_label(looks[i]));
        std::fflush(stdout);
    }
    const float seconds = std::chrono::duration<float>(std::chrono::steady_clock::now() - started).count();
    fmt::print("monochrome in {} s\n", format_round0(seconds));
    std::fflush(stdout);
    return success();
}

namespace {

// `mono --sheet`: the contact sheet instead of the monochrome files, its name tested before
// the colour DNG is read; the colours are not lined up.
Status run_sheet(const Mono& mono) {
    const fs::path path = mono.out ? *mono.out : fs::path(fmt::format("{}_filters.jpg", file_stem(mono.input)));
    QUIRN_CHECK(check_output(path, {mono.input}, mono.force));
    std::vector<Mix> looks;
    if (mono.look.mix) looks.push_back(*mono.look.mix);
    QUIRN_TRY(const ColorDng dng, read_merged_dng(mono.input));
    QUIRN_CHECK(write_filter_sheet(dng, looks, path, mono.force));
    QUIRN_TRY(const fs::path absolute, absolute_path(path));
    fmt::print("{}\n", path_text(absolute));
    std::fflush(stdout);
    return success();
}

}  // namespace

Status run_mono(const Mono& mono) {
    if (mono.sheet) return run_sheet(mono);

    const std::vector<std::string> labels = look_labels(mono.look);
    std::vector<fs::path> paths;
    if (!mono.out) {
        paths = look_paths(fs::path(), file_stem(mono.input), mono.look);
    } else if (labels.size() == 1) {
        paths.push_back(*mono.out);
    } else {
        return Error(fmt::format("--out names one file, but there are {} filters", labels.size()));
    }
    QUIRN_CHECK(check_outputs(paths, {mono.input}, mono.force));
    return run_mono(mono.input, paths, mono.look, mono.force);
}

Status run_mergemono(const Mergemono& m) {
    QUIRN_TRY(const std::vector<fs::path> files, expand_inputs(m.inputs));
    if (files.empty()) return Error("merging needs at least two frames");

    fs::path folder;
    if (m.out && !m.out->empty()) {
        std::error_code ec;
        if (!fs::is_directory(*m.out, ec)) return Error(fmt::format("{} is not a folder", path_text(*m.out)));
        folder = *m.out;
    }
    const fs::path color = join_path(folder, default_output_name(files.front(), m.scale));
    const std::vector<fs::path> paths = look_paths(folder, file_stem(color), m.look);
    QUIRN_CHECK(check_outputs(paths, files, m.force));

    if (!m.mono_only) {
        QUIRN_CHECK(run_merge({.inputs = files,
                               .out = color,
                               .scale = m.scale,
                               .keep_noise = m.keep_noise,
                               .threads = m.threads,
                               .force = m.force,
                               .report_path = true}));
        return run_mono(color, paths, m.look, m.force);
    }

    // The colour DNG is kept only until the monochrome files are made, under a temporary
    // name of its own: one that no other run uses and that shows the file is unfinished,
    // should the process be killed outright before it is removed.
    const fs::path temporary = temporary_path_for(color);
    Status merged = run_merge({.inputs = files,
                               .out = temporary,
                               .scale = m.scale,
                               .keep_noise = m.keep_noise,
                               .threads = m.threads,
                               .force = false,
                               .report_path = false});
    // A file under that name that this run did not write (the merge refused to replace
    // it) is not ours to remove.
    if (!merged) return merged;
    // Ours from here: an interruption of the monochrome run removes it as well.
    const int slot = register_temporary(temporary);
    // Memory that runs out in it is its error here, so that the file is still removed.
    Status result = catch_out_of_memory([&] { return run_mono(temporary, paths, m.look, m.force); });
    unregister_temporary(slot);
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return result;
}

}  // namespace quirn
