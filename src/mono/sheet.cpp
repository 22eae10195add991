/*
 * Reduces a colour DNG once to block means and renders those same means in colour and through each
 * look, then hands the pictures to the contact sheet writer. A single gain, taken from the first
 * look, serves all the gray thumbnails, so the filters must be gathered before the user's mixes.
 */
#include "mono/sheet.hpp"

#include <algorithm>

#include "mono/convert.hpp"

namespace quirn {

Result<std::vector<Thumbnail>> filter_thumbnails(const ColorDng& dng, std::span<const Mix> extra_looks) {
    // Division rounded up: a longer side of 6000 gives f = 6899 / 900 = 7 and 857 blocks. An empty
    // picture gives f = 0, which the next line keeps from dividing.
    const size_t f = (std::max(dng.width, dng.height) + 899) / 900;
    const size_t c = f ? dng.width / f : 0, d = f ? dng.height / f : 0;
    if (c * d == 0) return Error("the picture is too small");

    const std::vector<Rgb> means = thumbnail_pixels(dng.codes, dng.width, dng.height, f);
    std::vector<Mix> looks = weights_for_filters(all_filters, dng.meta);
    for (Mix& m : mix_entries(extra_looks)) looks.push_back(std::move(m));

    auto params_of = [&](const Mix& look) {
        return MonoParams{look.weights, dng.meta.wb, clip_level(look.weights, dng.meta.wb)};
    };
    const float gain = exposure_gain(mono_from_rgb(params_of(looks.front()), means));

    std::vector<Thumbnail> thumbnails;
    thumbnails.push_back({"color", preview_rgb(means, c, d, dng.meta)});
    for (const Mix& look : looks)
        thumbnails.push_back({look.label, {srgb_gray_bytes(mono_from_rgb(params_of(look), means), gain), c, d}});
    return thumbnails;
}

Status write_filter_sheet(const ColorDng& dng, std::span<const Mix> extra_looks,
                          const std::filesystem::path& path, bool replace) {
    QUIRN_TRY(std::vector<Thumbnail> thumbnails, filter_thumbnails(dng, extra_looks));
    return write_contact_sheet(path, thumbnails, kSheetColumns, replace);
}

}  // namespace quirn
