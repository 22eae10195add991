// The drivers of the four commands, each run from start to end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "main/cli.hpp"
#include "main/merge_pipeline.hpp"

namespace quirn {

// One merge, its report lines printed on standard output as it goes.
Status run_merge(const MergeRequest& request);

// The filters of a look in command-line order, repetitions dropped; neutral when none
// is named and there is no --mix.
std::vector<Filter> chosen_filters(const Look& look);

// The label of each look: the chosen filters' words, then the --mix label.
std::vector<std::string> look_labels(const Look& look);

// The monochrome step: reads the colour DNG, lines up its colours unless told not to and
// writes look i to outputs[i] (one path per look); with `force` a file that stands under
// an output's name is replaced.
Status run_mono(const std::filesystem::path& color_dng, const std::vector<std::filesystem::path>& outputs,
                const Look& look, bool force = false);

// The mono command.
Status run_mono(const Mono& mono);

// The mergemono command.
Status run_mergemono(const Mergemono& mergemono);

// The info command.
Status run_info(const std::vector<std::filesystem::path>& inputs);

}  // namespace quirn
