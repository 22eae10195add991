/*
 * Lays labelled thumbnails out on a white sheet, compresses it in memory with TurboJPEG and stores
 * the bytes through a temporary file. Drawing and encoding finish before that file is created, so
 * their failures never touch the disk. From its creation on, a guard object owns the temporary
 * file and discards it on each early return until the move has succeeded.
 */
#include "preview/sheet.hpp"

#include <turbojpeg.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fmt/format.h>

#include "base/format.hpp"
#include "base/os.hpp"
#include "preview/label_font.hpp"

namespace quirn {

namespace {

constexpr size_t kMargin = 16;
constexpr size_t kLabelTop = 24;
// The sum 24 + 8 x 4 + 8; a larger dot or a lower label needs a larger value here, or the label
// runs into the picture.
constexpr size_t kPictureTop = 64;  // of a row: margin, label and the gap below it
constexpr size_t kDot = 4;          // sheet pixels per font pixel
constexpr size_t kAdvance = 8 * kDot;
constexpr int kQuality = 92;

// Black where the label's glyphs have dots, cut at `limit` pixels from the label's start.
void draw_label(PreviewImage& sheet, std::string_view label, size_t x0, size_t y0, size_t limit) {
    std::string text = lossy_utf8(label);
    size_t x = x0;
    for (size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) == 0x80) continue;  // inside a character begun before
        // Two cuts work together: this one ends the text at a glyph that would start past the
        // limit, and the test on px trims a glyph that straddles it. With a limit of 100, three
        // glyphs fill 96 pixels and the fourth shows one dot column of 4. Without the trim, a long
        // label would run into the next cell.
        if (x - x0 >= limit) break;
        if (byte < 0x80) {
            const auto& glyph = kLabelFont[byte];
            for (size_t r = 0; r < 8; ++r)
                for (size_t j = 0; j < 8; ++j) {
                    if (!(glyph[r] >> j & 1)) continue;
                    for (size_t dy = 0; dy < kDot; ++dy)
                        for (size_t dx = 0; dx < kDot; ++dx) {
                            size_t px = x + j * kDot + dx;
                            if (px - x0 >= limit) continue;
                            uint8_t* p = &sheet.bytes[((y0 + r * kDot + dy) * sheet.width + px) * 3];
                            p[0] = p[1] = p[2] = 0;
                        }
                }
        }
        x += kAdvance;  // also past a character the font does not have
    }
}

// Reads errno, so it must be called straight after the failing call, before anything else can
// change it.
Error system_error() { return Error(os_error_text(errno)); }

// The temporary file, removed unless the sheet was moved into place.
struct PartialFile {
    TemporaryFile t;
    bool kept = false;
    ~PartialFile() {
        // Once the sheet stands under its final name, only a file still open is closed and the
        // clean-up slot given back; discarding is for the other case.
        if (kept) {
            if (t.file) std::fclose(t.file);
            unregister_temporary(t.cleanup_slot);
        } else {
            discard_temporary(t);
        }
    }
};

// The encoder's message; its own words for memory that ran out ("Insufficient memory",
// "Memory allocation failure") become the program's.
Error encoder_error(tjhandle tj) {
    const std::string text = tjGetErrorStr2(tj);
    std::string lower = text;
    // The cast to unsigned char matters: tolower is undefined for negative values, which bytes
    // above 127 can be where char is signed.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower.find("memory") != std::string::npos) return Error("out of memory");
    return Error(text);
}

// The JPEG of an RGB picture, or the encoder's message.
Result<std::vector<uint8_t>> encode_jpeg(const PreviewImage& picture) {
    tjhandle tj = tjInitCompress();
    if (!tj) return Error(tjGetErrorStr2(nullptr));
    unsigned char* data = nullptr;
    unsigned long size = 0;
    // The pitch of 0 means rows without padding, as PreviewImage stores them. With data null,
    // TurboJPEG allocates the output itself, hence tjFree.
    int status = tjCompress2(tj, picture.bytes.data(), static_cast<int>(picture.width), 0,
                             static_cast<int>(picture.height), TJPF_RGB, &data, &size, TJSAMP_444,
                             kQuality, 0);
    // Built before the two releases below: the bytes are copied out of TurboJPEG's buffer, and the
    // error text is fetched through the handle.
    Result<std::vector<uint8_t>> out = status == 0 ? Result<std::vector<uint8_t>>(std::vector<uint8_t>(data, data + size))
                                                   : Result<std::vector<uint8_t>>(encoder_error(tj));
    tjFree(data);
    tjDestroy(tj);
    return out;
}

}  // namespace

PreviewImage draw_contact_sheet(std::span<const Thumbnail> thumbnails, size_t columns) {
    QUIRN_ASSERT(!thumbnails.empty() && columns > 0, "a contact sheet of no thumbnails");
    const size_t c = thumbnails[0].picture.width, d = thumbnails[0].picture.height;
    QUIRN_ASSERT(c > 0 && d > 0, "a contact sheet of empty thumbnails");
    const size_t n = thumbnails.size();
    PreviewImage sheet;
    // Seven thumbnails of 900 x 600 in 4 columns give a width of 4 x 916 + 16 = 3680 and, with 10
    // / 4 = 2 rows, a height of 2 x 664 + 16 = 1344.
    sheet.width = columns * (c + kMargin) + kMargin;
    sheet.height = (n + columns - 1) / columns * (d + kPictureTop) + kMargin;
    sheet.bytes.assign(sheet.width * sheet.height * 3, 255);
    for (size_t k = 0; k < n; ++k) {
        const PreviewImage& picture = thumbnails[k].picture;
        // Has to hold before the copy below, which takes its row length and count from the first
        // thumbnail.
        QUIRN_ASSERT(picture.width == c && picture.height == d && picture.bytes.size() == c * d * 3,
                     "thumbnails of one sheet have one size");
        size_t x = kMargin + (k % columns) * (c + kMargin);
        size_t row_top = k / columns * (d + kPictureTop);
        draw_label(sheet, thumbnails[k].label, x, row_top + kLabelTop, c);
        for (size_t y = 0; y < d; ++y)
            std::copy_n(picture.bytes.begin() + y * c * 3, c * 3,
                        sheet.bytes.begin() + ((row_top + kPictureTop + y) * sheet.width + x) * 3);
    }
    return sheet;
}

Status write_contact_sheet(const std::filesystem::path& path, std::span<const Thumbnail> thumbnails,
                           size_t columns, bool replace) {
    PreviewImage sheet = draw_contact_sheet(thumbnails, columns);
    auto name = path.filename();
    // A path that ends in a separator has an empty file name.
    if (name.empty() || name == "." || name == "..") return Error("the output needs a file name");
    const std::string shown = path_text(path);
    QUIRN_TRY(std::vector<uint8_t> jpeg, encode_jpeg(sheet));
    // Declared outside the inner block so that it lives until the function returns and covers
    // every step after creation.
    PartialFile part;
    {
        Result<TemporaryFile> created = create_temporary(path, nullptr);
        if (!created) return std::move(created).error().context("cannot write " + shown);
        part.t = std::move(*created);
    }
    QUIRN_CHECK(write_all(part.t.file, jpeg.data(), jpeg.size()).context("cannot write " + shown));
    // The flush comes first because syncing reaches only what has already left the stdio buffer.
    if (std::fflush(part.t.file) != 0 || !sync_to_disk(part.t.file))
        return system_error().context("cannot write " + shown);
    std::FILE* f = part.t.file;
    // Cleared before closing: fclose ends the stream even when it fails, so the destructor must
    // not find it and close it again.
    part.t.file = nullptr;
    if (std::fclose(f) != 0) return system_error().context("cannot write " + shown);
    QUIRN_CHECK(move_into_place(part.t.path, path, replace));
    part.kept = true;
    return {};
}

}  // namespace quirn
