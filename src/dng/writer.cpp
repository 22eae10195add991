/*
 * Writes a DNG into a temporary file and moves it to its final name once complete. create_dng_file
 * reserves an empty header, tiles are then encoded without a lock and appended under one in
 * whatever order they arrive, and finish_dng adds the preview, the directories and the real
 * header. The shared state holds the file, its end position, the place of each tile and the first
 * write error. An output dropped before it is finished deletes its temporary file. The text
 * helpers derive the camera names stored in the main directory.
 */
#include "dng/writer.hpp"

#include <cerrno>
#include <cmath>
#include <fmt/format.h>

#include "base/os.hpp"
#include "dng/ifd.hpp"
#include "dng/ljpeg.hpp"
#include "dng/tags.hpp"

namespace quirn {

namespace {

// Reads errno, so it has to be called right after the failing call, before another library call
// can change it.
Error system_error() { return Error(os_error_text(errno)); }

// Unicode lower case of the scripts camera names use (Latin, Greek, Cyrillic); other
// characters are kept.
char32_t lower(char32_t c) {
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
    // 0xD7 is the multiplication sign, which sits among the capital letters but has no lower case.
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
    if (c >= 0x100 && c <= 0x17F) {
        // In this block a capital is normally even with its small letter right after it, as 0x100
        // and 0x101. In these two ranges the capital is odd: 0x139 pairs with 0x13A.
        bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        if (c == 0x130) return 'i';
        if (c == 0x178) return 0xFF;
        if (odd_upper) return (c % 2) ? c + 1 : c;
        if (c == 0x138 || c == 0x149 || c == 0x17F) return c;
        return (c % 2) ? c : c + 1;
    }
    // 0x3A2 is an unassigned gap in the Greek capitals. The others lie 32 below their small
    // letters: 0x391 becomes 0x3B1.
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
    if (c >= 0x410 && c <= 0x42F) return c + 32;
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    return c;
}

bool is_space(char32_t c) {
    return (c >= 9 && c <= 13) || c == ' ' || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// UTF-8 to code points; a byte that does not start a valid sequence stands for itself
// (as U+DC00 + byte), which keeps the comparison byte-exact for other texts.
std::u32string decode(std::string_view s) {
    std::u32string out;
    size_t i = 0;
    while (i < s.size()) {
        unsigned char b = s[i];
        // The leading bits give the length: 110 starts two bytes, 1110 three, 11110 four. A
        // continuation byte or another lead value gives 0 and counts as invalid.
        size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        // Keeps the payload bits of the first byte; the loop adds six from each continuation byte.
        // For C3 9C that is 3, then 3 x 64 + 0x1C = 0xDC.
        char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        // A sequence cut off by the end of the text is invalid, which also keeps the loop below
        // from reading past it.
        bool ok = len > 0 && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) {
            unsigned char t = s[i + k];
            if ((t >> 6) != 2) ok = false;
            c = (c << 6) | (t & 0x3F);
        }
        if (!ok) {
            // Just the one byte is consumed, so the bytes after it get their own chance to start a
            // sequence. A lone 0xC3 becomes 0xDCC3, which differs from the code point of a real
            // character.
            out.push_back(0xDC00 + b);
            ++i;
        } else {
            out.push_back(c);
            i += len;
        }
    }
    return out;
}

std::u32string lower(std::u32string s) {
    for (auto& c : s) c = lower(c);
    return s;
}

// Folds ASCII letters by hand, independent of the locale; other bytes have to match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y) return false;
    }
    return true;
}

// Every non-overlapping `from`, scanning left to right, replaced by `to`.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    // `from` must not be empty, since an empty match would not move i forward. Inserted text is
    // not scanned again, so `to` may contain `from`, as the "MarkI" replacement needs.
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        if (s.compare(i, from.size(), from) == 0) {
            out += to;
            i += from.size();
        } else {
            out += s[i++];
        }
    }
    return out;
}

// Works in double to shed the noise of a float: 0.1f is about 0.1000000015, and with a scale of
// 1e6 it becomes 0.1.
double round_to(float x, double scale) { return std::round(double(x) * scale) / scale; }

// Also rejects NaN and infinity, which have no meaning as a stored fraction.
bool positive(float x) { return std::isfinite(x) && x > 0; }

std::vector<IfdEntry> raw_entries(const DngOutput& out, const std::vector<DngTile>& tiles,
                                  const DngMeta& meta, size_t scale) {
    // Offsets and counts keep the order of the tile list, row by row, which is how a reader
    // matches them to positions.
    std::vector<uint32_t> offsets, counts;
    for (const auto& t : tiles) {
        offsets.push_back(t.offset);
        counts.push_back(t.bytes);
    }
    const uint16_t n = static_cast<uint16_t>(out.samples);
    // The crop in the metadata is multiplied by this factor: an origin of 10, 20 with scale 2 is
    // written as 20, 40. The image size comes from the output and is not scaled here.
    const uint32_t s = static_cast<uint32_t>(scale);
    return {
        IfdEntry::longs(tiff_tag::kNewSubfileType, {0}),
        IfdEntry::longs(tiff_tag::kImageWidth, {static_cast<uint32_t>(out.width)}),
        IfdEntry::longs(tiff_tag::kImageLength, {static_cast<uint32_t>(out.height)}),
        IfdEntry::shorts(tiff_tag::kBitsPerSample, std::vector<uint16_t>(n, 16)),
        IfdEntry::shorts(tiff_tag::kCompression, {kCompressionJpeg}),
        IfdEntry::shorts(tiff_tag::kPhotometricInterpretation, {kPhotometricLinearRaw}),
        IfdEntry::shorts(tiff_tag::kSamplesPerPixel, {n}),
        IfdEntry::shorts(tiff_tag::kPlanarConfiguration, {kPlanarChunky}),
        IfdEntry::longs(tiff_tag::kTileWidth, {uint32_t(kDngTile)}),
        IfdEntry::longs(tiff_tag::kTileLength, {uint32_t(kDngTile)}),
        IfdEntry::longs(tiff_tag::kTileOffsets, std::move(offsets)),
        IfdEntry::longs(tiff_tag::kTileByteCounts, std::move(counts)),
        IfdEntry::shorts(tiff_tag::kBlackLevel, std::vector<uint16_t>(n, kDngBlack)),
        IfdEntry::shorts(tiff_tag::kWhiteLevel, std::vector<uint16_t>(n, kDngWhite)),
        IfdEntry::rationals(tiff_tag::kDefaultScale, {1, 1}),
        IfdEntry::longs(tiff_tag::kDefaultCropOrigin, {uint32_t(meta.crop[0]) * s, uint32_t(meta.crop[1]) * s}),
        IfdEntry::longs(tiff_tag::kDefaultCropSize, {uint32_t(meta.crop[2]) * s, uint32_t(meta.crop[3]) * s}),
    };
}

std::vector<IfdEntry> exif_entries(const DngMeta& meta) {
    // Unknown values are left out instead of being written as 0. The version entry has no
    // condition, so the directory holds at least one entry.
    std::vector<IfdEntry> e;
    if (positive(meta.shutter)) e.push_back(IfdEntry::rationals(tiff_tag::kExposureTime, {round_to(meta.shutter, 1e6)}));
    if (positive(meta.aperture)) e.push_back(IfdEntry::rationals(tiff_tag::kFNumber, {round_to(meta.aperture, 1e6)}));
    // The value is stored in 16 bits, so it is capped first: 102400 is written as 65535.
    if (meta.iso > 0)
        e.push_back(IfdEntry::shorts(tiff_tag::kIsoSpeed, {static_cast<uint16_t>(std::min(double(meta.iso), 65535.0))}));
    e.push_back(IfdEntry::undefined(tiff_tag::kExifVersion, {'0', '2', '3', '0'}));
    if (!meta.captured.empty()) e.push_back(IfdEntry::ascii(tiff_tag::kDateTimeOriginal, meta.captured));
    if (positive(meta.focal_length)) e.push_back(IfdEntry::rationals(tiff_tag::kFocalLength, {round_to(meta.focal_length, 1e6)}));
    if (!meta.serial.empty()) e.push_back(IfdEntry::ascii(tiff_tag::kBodySerialNumber, meta.serial));
    // A lens named "unknown", in upper or lower case, is treated like a missing one.
    if (!meta.lens.empty() && !ascii_iequals(meta.lens, "unknown")) e.push_back(IfdEntry::ascii(tiff_tag::kLensModel, meta.lens));
    return e;
}

std::vector<IfdEntry> ifd0_entries(const DngOutput& out, const DngMeta& meta, const PreviewImage& preview,
                                   uint32_t strip, uint32_t raw_ifd, uint32_t exif_ifd) {
    // This main directory describes the small preview, so its size and strip are the preview's;
    // the picture itself is reached through the SubIFD entry. BaselineExposure comes from the
    // metadata except for sensor code 20 with coating code 6, which gets -0.25.
    std::vector<IfdEntry> e = {
        IfdEntry::longs(tiff_tag::kNewSubfileType, {1}),
        IfdEntry::longs(tiff_tag::kImageWidth, {static_cast<uint32_t>(preview.width)}),
        IfdEntry::longs(tiff_tag::kImageLength, {static_cast<uint32_t>(preview.height)}),
        IfdEntry::shorts(tiff_tag::kBitsPerSample, {8, 8, 8}),
        IfdEntry::shorts(tiff_tag::kCompression, {kCompressionNone}),
        IfdEntry::shorts(tiff_tag::kPhotometricInterpretation, {kPhotometricRgb}),
        IfdEntry::longs(tiff_tag::kStripOffsets, {strip}),
        IfdEntry::shorts(tiff_tag::kOrientation, {meta.orientation}),
        IfdEntry::shorts(tiff_tag::kSamplesPerPixel, {3}),
        IfdEntry::longs(tiff_tag::kRowsPerStrip, {static_cast<uint32_t>(preview.height)}),
        IfdEntry::longs(tiff_tag::kStripByteCounts, {static_cast<uint32_t>(preview.bytes.size())}),
        IfdEntry::shorts(tiff_tag::kPlanarConfiguration, {kPlanarChunky}),
        IfdEntry::ascii(tiff_tag::kSoftware, "Quirn " QUIRN_VERSION),
        IfdEntry::longs(tiff_tag::kSubIfds, {raw_ifd}),
        IfdEntry::longs(tiff_tag::kExifIfd, {exif_ifd}),
        IfdEntry::bytes(tiff_tag::kDngVersion, {1, 4, 0, 0}),
        IfdEntry::bytes(tiff_tag::kDngBackwardVersion, {1, 1, 0, 0}),
        IfdEntry::srationals(tiff_tag::kBaselineExposure, {meta.sensor_code == 20 && meta.coating_code == 6
                                         ? -0.25
                                         : double(meta.baseline_exposure)}),
        IfdEntry::longs(tiff_tag::kPreviewColorSpace, {kPreviewSrgb}),
    };
    // An empty text leaves its tag out of the directory.
    auto text = [&](uint16_t tag, const std::string& s) {
        if (!s.empty()) e.push_back(IfdEntry::ascii(tag, s));
    };
    text(tiff_tag::kImageDescription, meta.description);
    text(tiff_tag::kMake, meta.make);
    text(tiff_tag::kModel, meta.model);
    text(tiff_tag::kDateTime, meta.captured);
    text(tiff_tag::kArtist, meta.artist);
    text(tiff_tag::kUniqueCameraModel, unique_camera_text(meta, out.samples));
    text(tiff_tag::kLocalizedCameraModel, camera_text(meta));
    text(tiff_tag::kCameraSerialNumber, meta.serial);
    if (out.samples != 1) {
        // A matrix of nothing but zeros means none is known. It is replaced by the standard
        // conversion from XYZ to linear sRGB, so a colour file still carries a usable matrix.
        bool zero = true;
        for (float v : meta.xyz_to_cam) zero = zero && v == 0.0f;
        std::vector<double> m;
        if (zero) {
            m = {3.2406, -1.5372, -0.4986, -0.9689, 1.8758, 0.0415, 0.0557, -0.204, 1.057};
        } else {
            for (float v : meta.xyz_to_cam) m.push_back(round_to(v, 1e4));
        }
        e.push_back(IfdEntry::srationals(tiff_tag::kColorMatrix1, std::move(m)));
    }
    if (out.samples == 3) {
        std::vector<double> neutral;
        // The neutral is the reciprocal of the multiplier: 2 is stored as 0.5. The reader of
        // merged files inverts it again.
        for (float w : meta.wb) neutral.push_back(1.0 / double(w));
        e.push_back(IfdEntry::rationals(tiff_tag::kAsShotNeutral, std::move(neutral)));
        e.push_back(IfdEntry::shorts(tiff_tag::kCalibrationIlluminant1, {kIlluminantD65}));
    }
    return e;
}

}  // namespace

DngOutput::~DngOutput() {
    // A moved-from output has no state left and must not touch the file that its new owner holds.
    if (!state) return;
    unregister_temporary(state->cleanup_slot);
    // Closed before the removal below, as some systems refuse to delete an open file. The pointer
    // is already null when finish_dng has closed the file.
    if (state->file) std::fclose(state->file);
    state->file = nullptr;
    if (!finished) {
        std::error_code ec;
        std::filesystem::remove(temp_path, ec);  // nothing more can be done about a failure
    }
}

// Joins make and model unless the model already begins with the make's first word, ignoring case.
// Make "Acme Corp" with model "ACME 5" gives "ACME 5", while model "Z5" gives "Acme Corp Z5". An
// empty make gives the model alone, because an empty word matches at once.
std::string camera_text(const DngMeta& meta) {
    std::u32string make = decode(meta.make);
    size_t b = 0;
    while (b < make.size() && is_space(make[b])) ++b;
    size_t e = b;
    while (e < make.size() && !is_space(make[e])) ++e;
    // The comparison uses lower-cased code points, but the returned text is built from the
    // original strings.
    std::u32string word = lower(make.substr(b, e - b));
    std::u32string model = lower(decode(meta.model));
    if (model.compare(0, word.size(), word) == 0 && model.size() >= word.size()) return meta.model;
    return meta.make + " " + meta.model;
}

std::string unique_camera_text(const DngMeta& meta, size_t samples) {
    // The cases run from the most specific to the most general and the first that applies wins, so
    // their order matters. One-sample files get their own name before the camera is looked at.
    if (samples == 1) return camera_text(meta) + " Monochrome (Quirn)";
    bool hasselblad = ascii_iequals(meta.make, "hasselblad");
    if (hasselblad && meta.model.starts_with("X1D")) return "Hasselblad X1D-50";
    if (hasselblad && meta.coating_code >= 1) {
        // 0 means the sensor code has no class here, and the name falls through to the general
        // cases. Sensor code 17 with coating code 5 gives class 100 and a name ending in
        // "100-17-Coated5".
        int cls = 0;
        switch (meta.sensor_code) {
            case 15: cls = 50; break;
            case 17:
            case 20:
            case 22: cls = 100; break;
            default: break;
        }
        if (cls) return fmt::format("Hasselblad {}-{}-Coated{}", cls, meta.sensor_code, meta.coating_code);
    }
    if (!meta.unique_model.empty()) return meta.unique_model;
    // Spaces out the mark number in three passes: "A5MarkII" becomes "A5 MarkII" and then "A5 Mark
    // II". A name that already had the space gains a second one in the first pass, which the last
    // pass reduces to one.
    std::string t = replace_all(camera_text(meta), "MarkI", " MarkI");
    t = replace_all(t, "MarkI", "Mark I");
    return replace_all(t, "  ", " ");
}

Result<DngOutput> create_dng_file(const std::filesystem::path& path, size_t width, size_t height,
                                  size_t samples, bool replace) {
    QUIRN_ASSERT(samples == 1 || samples == 3, "a DNG has 1 or 3 samples per pixel");
    QUIRN_ASSERT(width > 0 && height > 0 && width <= UINT32_MAX && height <= UINT32_MAX,
                 "a DNG needs a size that fits 32 bits");
    auto name = path.filename();
    if (name.empty() || name == "." || name == "..") return Error("the output needs a file name");
    DngOutput out;
    out.final_path = path;
    out.width = width;
    out.height = height;
    out.samples = samples;
    out.replace = replace;
    // The output owns its temporary file (and deletes it when unfinished) from its creation.
    Result<TemporaryFile> created = create_temporary(path, &out.temp_path);
    if (!created) return std::move(created).error().context("cannot write " + path_text(out.temp_path));
    std::FILE* f = created->file;
    out.state = std::make_unique<DngOutput::File>();
    out.state->cleanup_slot = created->cleanup_slot;
    // Unbuffered: every tile is one write, and a failure shows at the call that caused it.
    std::setvbuf(f, nullptr, _IONBF, 0);
    out.state->file = f;
    // Eight zero bytes hold the header's place. Until finish_dng fills them in, the file lacks the
    // TIFF signature and is not accepted as a DNG.
    const uint8_t header[8] = {};
    QUIRN_CHECK(write_all(f, header, sizeof header));
    out.state->tiles.assign(out.tiles_across() * out.tiles_down(), DngTile{});
    return out;
}

// Changes nothing in the output, so several threads can encode at once and take the lock just for
// the append.
EncodedTile encode_dng_tile(const DngOutput& output, size_t tile_row, size_t tile_column,
                            std::span<const uint16_t> codes) {
    QUIRN_ASSERT(tile_row < output.tiles_down() && tile_column < output.tiles_across(),
                 "tile outside the DNG's tile grid");
    // Tiles at the right and bottom edge must be passed at full size too; with three samples that
    // is 786432 codes.
    QUIRN_ASSERT(codes.size() == kDngTile * kDngTile * output.samples, "a DNG tile holds 512 x 512 pixels");
    return {tile_row, tile_column, encode_tile(codes, kDngTile, kDngTile, output.samples)};
}

Status append_tile(DngOutput& output, size_t tile_row, size_t tile_column, std::span<const uint16_t> codes) {
    QUIRN_ASSERT(output.state != nullptr, "append to a DNG that is not open");
    return append_encoded_tile(output, encode_dng_tile(output, tile_row, tile_column, codes));
}

Status append_encoded_tile(DngOutput& output, const EncodedTile& tile) {
    QUIRN_ASSERT(output.state != nullptr, "append to a DNG that is not open");
    QUIRN_ASSERT(tile.row < output.tiles_down() && tile.column < output.tiles_across(),
                 "tile outside the DNG's tile grid");
    const size_t tile_row = tile.row, tile_column = tile.column;
    const std::vector<uint8_t>& bytes = tile.bytes;

    auto& s = *output.state;
    // Held across the write and the bookkeeping, so the recorded offset is where the bytes really
    // went.
    std::lock_guard<std::mutex> lock(s.lock);
    // The first write error is kept and returned to later callers, because a partial write leaves
    // the file's end out of step with position.
    if (s.failed) return *s.failed;
    // Checked before writing, so a refused tile leaves file and position as they were and is not
    // recorded as a failure.
    if (s.position + bytes.size() >= kDngSizeLimit) return Error("the DNG would exceed 4 GB");
    Status w = write_all(s.file, bytes.data(), bytes.size());
    if (!w) {
        s.failed = std::move(w).error().context("cannot write " + path_text(output.temp_path));
        return *s.failed;
    }
    // Recorded after the write has succeeded. The index depends on the tile's place in the grid,
    // not on the order of arrival.
    s.tiles[tile_row * output.tiles_across() + tile_column] = {static_cast<uint32_t>(s.position),
                                                                static_cast<uint32_t>(bytes.size())};
    s.position += bytes.size();
    // Keeps the next offset even, as TIFF expects. A tile of 1001 bytes at offset 8 ends at 1009,
    // so the next starts at 1010; the recorded size stays 1001, without the padding.
    if (bytes.size() % 2) {
        const uint8_t pad = 0;
        Status p = write_all(s.file, &pad, 1);
        if (!p) {
            s.failed = std::move(p).error();
            return *s.failed;
        }
        s.position += 1;
    }
    return {};
}

// Takes the output by value, so its destructor runs on return, and on an error it closes and
// deletes the temporary file. Tiles must have been appended before this call.
Status finish_dng(DngOutput output, const DngMeta& meta, size_t scale, const PreviewImage& preview) {
    QUIRN_ASSERT(output.state != nullptr, "finish of a DNG that is not open");
    auto& s = *output.state;
    std::vector<DngTile> tiles;
    uint32_t p = 0;
    {
        std::lock_guard<std::mutex> lock(s.lock);
        if (s.failed) return *s.failed;
        tiles = s.tiles;
        p = static_cast<uint32_t>(s.position);
    }

    // The preview comes first in the block, which is why its strip offset is p, the place in the
    // file where the block will start.
    std::vector<uint8_t> block(preview.bytes.begin(), preview.bytes.end());
    // The raw and EXIF directories are built before the main one, which has to store their
    // offsets.
    uint32_t raw_ifd = write_ifd(raw_entries(output, tiles, meta, scale), block, p);
    uint32_t exif_ifd = write_ifd(exif_entries(meta), block, p);
    uint32_t ifd0 = write_ifd(ifd0_entries(output, meta, preview, p, raw_ifd, exif_ifd), block, p);

    {
        std::lock_guard<std::mutex> lock(s.lock);
        const std::string failed = "cannot write " + path_text(output.temp_path);
        QUIRN_CHECK(write_all(s.file, block.data(), block.size()).context(failed));
        if (std::fseek(s.file, 0, SEEK_SET) != 0) return system_error().context(failed);
        // Written last, once the directories it leads to are in the file. The offset goes lowest
        // byte first: 0x00012345 becomes 45 23 01 00.
        const uint8_t header[8] = {'I', 'I', 42, 0, uint8_t(ifd0), uint8_t(ifd0 >> 8), uint8_t(ifd0 >> 16),
                                   uint8_t(ifd0 >> 24)};
        QUIRN_CHECK(write_all(s.file, header, sizeof header).context(failed));
        // Flush moves the data from the C library to the system, sync from there to the disk. Both
        // come before the move, so the final name is not given to data still waiting to be
        // written.
        if (std::fflush(s.file) != 0 || !sync_to_disk(s.file)) return system_error().context(failed);
        // Closed before the move, which some systems refuse on an open file.
        std::FILE* f = s.file;
        // Cleared before fclose, because the stream is gone even when fclose fails and the
        // destructor must not close it again.
        s.file = nullptr;
        if (std::fclose(f) != 0) return system_error().context(failed);
    }

    // Still registered during the move: an interruption before it removes the temporary
    // file, after it finds nothing left to remove.
    QUIRN_CHECK(move_into_place(output.temp_path, output.final_path, output.replace));
    unregister_temporary(s.cleanup_slot);
    s.cleanup_slot = -1;
    // Set after the move has succeeded; with an earlier error it stays false and the destructor
    // removes the temporary file.
    output.finished = true;
    return {};
}

namespace test_seam {
Status move_end_for_test(DngOutput& output, uint64_t position) {
    auto& s = *output.state;
    std::lock_guard<std::mutex> lock(s.lock);
    // File and recorded position move together, so the next append writes at the place it records.
    // This brings the size limit within reach without writing the bytes before it.
    if (!seek_file(s.file, position)) return system_error();
    s.position = position;
    return {};
}
}  // namespace test_seam

}  // namespace quirn
