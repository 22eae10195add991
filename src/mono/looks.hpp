// Filters and mixes: the looks a monochrome picture can be made with.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace quirn {

// The colour filters, in the order of the contact sheet.
enum class Filter { Neutral, Yellow, Orange, Red, Green, Blue };

inline constexpr std::array<Filter, 6> all_filters{Filter::Neutral, Filter::Yellow,
                                                   Filter::Orange,  Filter::Red,
                                                   Filter::Green,   Filter::Blue};

// "Neutral", "Yellow", ...
std::string_view filter_name(Filter f);
// "neutral", "yellow", ...: the word the command line takes and the files are named with.
std::string_view filter_label(Filter f);
// The filter whose label is exactly this text (letter case matters).
std::optional<Filter> filter_from_label(std::string_view text);

// One look: a label that names its file, and the weights of red, green and blue.
struct Mix {
    std::string label;
    std::array<float, 3> weights{};

    bool operator==(const Mix&) const = default;
};

// Reads a --mix value such as "0.6,0.4,0": three finite numbers of magnitude at most
// 100, normalised to sum 1, labelled "mix_60_40_0" by their shares in percent.
Result<Mix> parse_mix(std::string_view text);

// The look's description: "neutral (red 0.25, green 0.70, blue 0.05)".
std::string mix_label(const Mix& mix);

}  // namespace quirn
