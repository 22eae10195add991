// Monochrome conversion: the weights of the filters, the clip level of a look, the mono
// value of a colour pixel and the writing of one monochrome DNG per look.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "dng/dng.hpp"
#include "grid/grid.hpp"
#include "mono/lineup.hpp"
#include "mono/looks.hpp"
#include "raw/raw.hpp"

namespace quirn {

// The look of a filter for a colour DNG; the neutral one from its colour matrix.
Mix filter_weights(Filter filter, const DngMeta& meta);
std::vector<Mix> weights_for_filters(std::span<const Filter> filters, const DngMeta& meta);

// The looks that came from --mix (label "mix..."), in order.
std::vector<Mix> mix_entries(std::span<const Mix> looks);

// The mono value a white pixel reaches under these weights and balance, at least 1.
float clip_level(const std::array<float, 3>& weights, const std::array<float, 3>& wb);

// What the conversion of one look needs.
struct MonoParams {
    std::array<float, 3> weights{};
    std::array<float, 3> wb{};
    float clip = 1;
};

// The mono value of one linear camera pixel (not divided by the clip level).
float mono_value(const MonoParams& params, float r, float g, float b);
std::vector<float> mono_from_rgb(const MonoParams& params, std::span<const std::array<float, 3>> pixels);

// The stored code of a mono value: the clip level maps to white.
uint16_t mono_code(float m, float clip);

// Channel c (0 red, 1 green, 2 blue) of the picture's window at (left, top) as linear
// values; the window must lie inside the picture.
Plane channel_window(const ColorDng& dng, size_t channel, size_t left, size_t top, size_t width, size_t height);

// (tile row, tile column) of every 512 x 512 tile, rows outer.
std::vector<std::pair<size_t, size_t>> chunk_work_list(size_t width, size_t height);

// Writes the monochrome DNG of one look, with the other channels moved onto the look's
// leading one when a line-up is given. `replace` as for create_dng_file.
Status write_mono_dng(const ColorDng& dng, const std::optional<LineUp>& lineup, const Mix& look,
                      const std::filesystem::path& path, bool replace = true);

}  // namespace quirn
