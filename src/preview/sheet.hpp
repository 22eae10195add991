// The contact sheet: labelled thumbnails side by side, written as one JPEG.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>

#include "base/error.hpp"
#include "preview/preview.hpp"

namespace quirn {

struct Thumbnail {
    std::string label;
    PreviewImage picture;
};

inline constexpr size_t kSheetColumns = 4;

// The sheet of n >= 1 thumbnails of one size c x d, white where nothing is drawn:
// 16 pixels of margin around and between the cells, each cell a 32-pixel label (the font
// at 4 x 4 pixels per dot, cut at c pixels) 24 pixels below the top of its row, the picture
// 8 pixels below the label.
PreviewImage draw_contact_sheet(std::span<const Thumbnail> thumbnails, size_t columns);

// Draws the sheet and writes it as a baseline JPEG of quality 92 without chroma
// subsampling. The file is written under a temporary name (base/os.hpp) and moved into
// place only when complete; a failure leaves nothing of it behind. Without `replace`, a
// file that stands under the name by then is left alone and the write fails.
Status write_contact_sheet(const std::filesystem::path& path, std::span<const Thumbnail> thumbnails,
                           size_t columns, bool replace = true);

}  // namespace quirn
