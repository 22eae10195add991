// The contact sheet of a colour DNG: the picture in colour and under every filter (and the
// user's mix), side by side, so that a look can be chosen before any DNG is written.
#pragma once

#include <filesystem>
#include <span>
#include <vector>

#include "base/error.hpp"
#include "dng/dng.hpp"
#include "mono/looks.hpp"
#include "preview/sheet.hpp"

namespace quirn {

// "color" first, then the six filters in their order and the mixes among `extra_looks`:
// blocks of f = ceil(max(W, H) / 900) pixels, every gray thumbnail at the gain of the
// neutral look so that the looks keep their brightness against each other. The colours
// are not lined up; neither crop nor orientation is applied. "the picture is too small"
// when the thumbnails would have no pixels.
Result<std::vector<Thumbnail>> filter_thumbnails(const ColorDng& dng, std::span<const Mix> extra_looks);

// The thumbnails written as a contact sheet of four columns; `replace` as for
// write_contact_sheet.
Status write_filter_sheet(const ColorDng& dng, std::span<const Mix> extra_looks,
                          const std::filesystem::path& path, bool replace = true);

}  // namespace quirn
