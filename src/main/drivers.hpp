// The drivers of the four commands, each run from start to end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "main/cli.hpp"

namespace quirn {

// One merge. report_path: the final report names the written file by its absolute
// path (else by the word "merged").
Status run_merge(const std::vector<std::filesystem::path>& inputs,
                 const std::optional<std::filesystem::path>& out, std::uint8_t scale,
                 bool keep_noise, std::optional<std::size_t> threads, bool force,
                 bool report_path);

// The mono command.
Status run_mono(const Mono& mono);

// The mergemono command.
Status run_mergemono(const Mergemono& mergemono);

// The info command.
Status run_info(const std::vector<std::filesystem::path>& inputs);

}  // namespace quirn
