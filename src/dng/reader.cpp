/*
 * Turns the bytes of a little-endian TIFF into 16-bit picture codes and metadata, refusing files
 * that lack the expected structure. read_bytes checks the header, finds the picture's directory
 * among the SubIFDs, has tile_grid verify sizes and tile positions, and then allocates the
 * picture. Tile rows are decoded in parallel into that one buffer, sharing a stop flag, and the
 * metadata is read last. Directories are read through TiffFile, whose reads return an error
 * instead of leaving the buffer. Two refusals are told apart: a structure that does not match, and
 * data that is cut short or impossible.
 */
#include "dng/reader.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/os.hpp"
#include "base/pool.hpp"
#include "dng/ljpeg.hpp"
#include "dng/tags.hpp"
#include "raw/text.hpp"

namespace quirn {

namespace {

constexpr const char* kNotMerged = "this is not a color DNG merged by Quirn";
constexpr const char* kDamaged = "the file is damaged or incomplete";

// However large a count the file states, no more room than this is set aside before
// its values are found to lie inside the file.
constexpr size_t kReserveLimit = 16777216;

Error not_merged() { return Error(kNotMerged); }
Error damaged() { return Error(kDamaged); }

// A number of the file as a size: negative and NaN give 0, a fraction is dropped, a
// number beyond the range gives the largest size.
size_t to_size(double v) {
    // Written as a negated comparison because comparing with NaN is false, so NaN takes this exit
    // along with zero and negatives.
    if (!(v > 0)) return 0;
    // The literal is 2 to the power 64. Converting a double that large to an integer is undefined,
    // so it is caught first. Used as an offset or length, SIZE_MAX then fails in byte_range.
    if (v >= 18446744073709551616.0) return SIZE_MAX;
    return static_cast<size_t>(v);
}

// Bytes of one value of a TIFF type.
uint64_t type_size(uint16_t type) {
    // find_entry uses this size to tell inline values from an offset, and field_value uses it as
    // the step between values, so it has to agree with the number of bytes field_value reads for
    // the type.
    switch (type) {
        case tiff_type::kShort:
        case tiff_type::kSShort:
            return 2;
        case tiff_type::kLong:
        case tiff_type::kSLong:
        case tiff_type::kFloat:
        case tiff_type::kIfd:
            return 4;
        case tiff_type::kRational:
        case tiff_type::kSRational:
        case tiff_type::kDouble:
            return 8;
        default:  // BYTE, ASCII, SBYTE, UNDEFINED and unknown types
            return 1;
    }
}

// A directory entry with its values already located: value_position counts from the start of the
// file, whether they sit inside the entry or elsewhere.
struct Entry {
    uint16_t type = 0;
    uint32_t count = 0;
    size_t value_position = 0;
};

// The file's bytes with range-checked reads: every read beyond the end fails.
class TiffFile {
public:
    // The bytes are borrowed, not copied. They must outlive this object and the spans byte_range
    // hands out, including those kept in TileGrid::tiles.
    explicit TiffFile(std::span<const uint8_t> bytes) : b_(bytes) {}

    size_t size() const { return b_.size(); }

    // The offset is tested first, so the subtraction in the second test cannot go below zero. A
    // length of 0 is accepted up to and including the end of the file.
    Result<std::span<const uint8_t>> byte_range(size_t offset, size_t length) const {
        // Compared without adding, so that no sum can wrap round.
        if (offset > b_.size() || length > b_.size() - offset) return damaged();
        return b_.subspan(offset, length);
    }

    Result<uint16_t> read_u16(size_t offset) const {
        QUIRN_TRY(auto r, byte_range(offset, 2));
        return static_cast<uint16_t>(r[0] | r[1] << 8);
    }

    Result<uint32_t> read_u32(size_t offset) const {
        QUIRN_TRY(auto r, byte_range(offset, 4));
        // The bytes are widened to unsigned 32 bits before the shift, because a top byte of 0x80
        // or more shifted left by 24 would not fit a signed int.
        return uint32_t(r[0]) | uint32_t(r[1]) << 8 | uint32_t(r[2]) << 16 | uint32_t(r[3]) << 24;
    }

    // Scans a directory from its start: a 2-byte count, then 12-byte entries of tag, type, count
    // and value or offset. The first entry with the tag wins. A missing tag gives an empty
    // optional, while a directory that runs off the end of the file gives an error.
    Result<std::optional<Entry>> find_entry(size_t ifd, uint16_t tag) const {
        QUIRN_TRY(uint16_t n, read_u16(ifd));
        for (size_t i = 0; i < n; ++i) {
            const size_t at = ifd + 2 + 12 * i;  // ifd lies inside the file: no wrap
            QUIRN_TRY(auto e, byte_range(at, 12));
            if (uint16_t(e[0] | e[1] << 8) != tag) continue;
            Entry entry;
            entry.type = static_cast<uint16_t>(e[2] | e[3] << 8);
            entry.count = uint32_t(e[4]) | uint32_t(e[5]) << 8 | uint32_t(e[6]) << 16 | uint32_t(e[7]) << 24;
            // Up to 4 bytes of values are stored in the entry itself, more behind an offset. Two
            // SHORTs take 4 bytes and are read at `at + 8`; three take 6 and are read where the
            // entry's last four bytes point. The product is formed in 64 bits, as a large count
            // times 8 would wrap in 32.
            if (uint64_t(entry.count) * type_size(entry.type) <= 4) {
                entry.value_position = at + 8;
            } else {
                entry.value_position = uint32_t(e[8]) | uint32_t(e[9]) << 8 | uint32_t(e[10]) << 16 |
                                       uint32_t(e[11]) << 24;
            }
            return std::optional<Entry>(entry);
        }
        return std::optional<Entry>();
    }

    // Value i of an entry as a 64-bit float.
    Result<double> field_value(uint16_t type, size_t position, size_t i) const {
        const size_t at = position + i * type_size(type);  // position < 2^32, i < 2^32
        switch (type) {
            case tiff_type::kShort: {
                QUIRN_TRY(uint16_t v, read_u16(at));
                return double(v);
            }
            case tiff_type::kSShort: {
                QUIRN_TRY(uint16_t v, read_u16(at));
                // The cast restores the sign: 0xFFFF becomes -1, not 65535.
                return double(int16_t(v));
            }
            case tiff_type::kLong:
            case tiff_type::kIfd: {
                QUIRN_TRY(uint32_t v, read_u32(at));
                return double(v);
            }
            case tiff_type::kSLong: {
                QUIRN_TRY(uint32_t v, read_u32(at));
                return double(int32_t(v));
            }
            case tiff_type::kFloat: {
                QUIRN_TRY(uint32_t v, read_u32(at));
                float f;
                std::memcpy(&f, &v, 4);
                return double(f);
            }
            case tiff_type::kRational:
            case tiff_type::kSRational: {
                QUIRN_TRY(uint32_t n, read_u32(at));
                QUIRN_TRY(uint32_t d, read_u32(at + 4));
                // A zero denominator is no error here: IEEE division gives infinity, or NaN for
                // 0/0. Where such a value becomes a size, to_size turns positive infinity into
                // SIZE_MAX and NaN into 0.
                if (type == tiff_type::kRational) return double(n) / double(d);
                return double(int32_t(n)) / double(int32_t(d));
            }
            case tiff_type::kDouble: {
                QUIRN_TRY(auto r, byte_range(at, 8));
                double v;
                std::memcpy(&v, r.data(), 8);  // little-endian like the machines we run on
                return v;
            }
            case tiff_type::kSByte: {
                QUIRN_TRY(auto r, byte_range(at, 1));
                return double(int8_t(r[0]));
            }
            default: {
                QUIRN_TRY(auto r, byte_range(at, 1));
                return double(r[0]);
            }
        }
    }

    Result<std::vector<double>> tiff_field_values(const Entry& e) const {
        std::vector<double> v;
        // The reserve is a head start of at most 16777216 doubles, or 128 MiB; a longer list grows
        // as its values are read. A count that reaches beyond the file ends the loop with an error
        // at the first value outside it.
        v.reserve(std::min<size_t>(e.count, kReserveLimit));
        for (size_t i = 0; i < e.count; ++i) {
            QUIRN_TRY(double x, field_value(e.type, e.value_position, i));
            v.push_back(x);
        }
        return v;
    }

    Result<double> entry_number(size_t ifd, uint16_t tag) const {
        QUIRN_TRY(auto e, find_entry(ifd, tag));
        // An absent or empty entry reads as 0, just like a stored 0. Callers build on this: a
        // missing NewSubfileType counts as full resolution, and a missing EXIF pointer as no EXIF
        // directory.
        if (!e || e->count == 0) return 0.0;
        return field_value(e->type, e->value_position, 0);
    }

    Result<std::vector<double>> entry_values(size_t ifd, uint16_t tag) const {
        QUIRN_TRY(auto e, find_entry(ifd, tag));
        if (!e) return std::vector<double>();
        return tiff_field_values(*e);
    }

    // The text of an entry, or nothing when it is absent.
    Result<std::optional<std::string>> text_entry(size_t ifd, uint16_t tag) const {
        QUIRN_TRY(auto e, find_entry(ifd, tag));
        if (!e) return std::optional<std::string>();
        // The count is taken as a number of bytes whatever the entry's type. Trailing NULs are
        // dropped below, so "ABC" followed by two NULs gives three characters.
        QUIRN_TRY(auto r, byte_range(e->value_position, e->count));
        size_t n = r.size();
        while (n > 0 && r[n - 1] == 0) --n;
        return std::optional<std::string>(clean_text(std::string_view(reinterpret_cast<const char*>(r.data()), n)));
    }

    Result<std::string> read_text_entry(size_t ifd, uint16_t tag) const {
        QUIRN_TRY(auto t, text_entry(ifd, tag));
        return t ? std::move(*t) : std::string();
    }

private:
    std::span<const uint8_t> b_;
};

// Any letter or digit of any script (Unicode Alphabetic or a numeric category).
bool has_letter_or_digit(const std::string& text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    // ICU indexes text with int32_t, so a longer text is examined up to INT32_MAX bytes.
    const int32_t n = static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
    for (int32_t i = 0; i < n;) {
        UChar32 c;
        // U8_NEXT moves i past the sequence and gives a negative c for ill-formed bytes. Skipping
        // those lets a letter later in a damaged text still count.
        U8_NEXT(s, i, n, c);
        if (c < 0) continue;
        if (u_isUAlphabetic(c)) return true;
        const int8_t t = u_charType(c);
        if (t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER) return true;
    }
    return false;
}

bool all_equal(const std::vector<double>& v, size_t n, double value) {
    // The length has to match as well: a single BlackLevel shared by three samples is refused even
    // if its value is right.
    if (v.size() != n) return false;
    return std::all_of(v.begin(), v.end(), [&](double x) { return x == value; });
}

// True when the IFD describes the picture of a merge: linear raw, full resolution,
// three lossless-JPEG samples with the program's levels.
Result<bool> is_merged_raw_ifd(const TiffFile& f, size_t ifd) {
    // The single numbers are compared before the lists of levels are read, and the first mismatch
    // ends the test. A mismatch is an ordinary false; an entry that cannot be read is passed on as
    // an error and ends the whole read.
    QUIRN_TRY(double photometric, f.entry_number(ifd, tiff_tag::kPhotometricInterpretation));
    if (photometric != kPhotometricLinearRaw) return false;
    QUIRN_TRY(double subfile, f.entry_number(ifd, tiff_tag::kNewSubfileType));
    if (subfile != 0) return false;
    QUIRN_TRY(double samples, f.entry_number(ifd, tiff_tag::kSamplesPerPixel));
    if (samples != 3) return false;
    QUIRN_TRY(double compression, f.entry_number(ifd, tiff_tag::kCompression));
    if (compression != kCompressionJpeg) return false;
    QUIRN_TRY(auto black, f.entry_values(ifd, tiff_tag::kBlackLevel));
    if (!all_equal(black, 3, kDngBlack)) return false;
    QUIRN_TRY(auto white, f.entry_values(ifd, tiff_tag::kWhiteLevel));
    return all_equal(white, 3, kDngWhite);
}

// Rounds up without forming a + b - 1, which could wrap for a huge tile size. 6000 / 512 is 11
// with 368 left over, so the result is 12. b must not be 0.
size_t ceil_div(size_t a, size_t b) { return a / b + (a % b != 0); }

struct TileGrid {
    size_t width = 0, height = 0;              // the picture
    size_t tile_width = 0, tile_length = 0;
    size_t across = 0, down = 0;
    std::vector<std::span<const uint8_t>> tiles;  // index row * across + column
};

// Every tile's bytes lie inside the file, and the file is large enough for all of them,
// before any room for the picture is taken: each tile spends at least one bit per sample.
Result<TileGrid> tile_grid(const TiffFile& f, size_t ifd) {
    TileGrid g;
    QUIRN_TRY(double width, f.entry_number(ifd, tiff_tag::kImageWidth));
    QUIRN_TRY(double height, f.entry_number(ifd, tiff_tag::kImageLength));
    QUIRN_TRY(double tile_width, f.entry_number(ifd, tiff_tag::kTileWidth));
    QUIRN_TRY(double tile_length, f.entry_number(ifd, tiff_tag::kTileLength));
    QUIRN_TRY(auto offsets, f.entry_values(ifd, tiff_tag::kTileOffsets));
    QUIRN_TRY(auto counts, f.entry_values(ifd, tiff_tag::kTileByteCounts));
    g.width = to_size(width);
    g.height = to_size(height);
    g.tile_width = to_size(tile_width);
    g.tile_length = to_size(tile_length);
    // Zero tile sizes have to be refused before the divisions below. The upper limit keeps width x
    // height x 3 far inside 64 bits.
    if (g.width < 1 || g.width > 65000 || g.height < 1 || g.height > 65000 || g.tile_width == 0 ||
        g.tile_length == 0)
        return not_merged();
    g.across = ceil_div(g.width, g.tile_width);
    g.down = ceil_div(g.height, g.tile_length);
    const size_t n = g.across * g.down;  // at most 65000 x 65000
    // A 1000 x 700 picture in 512 x 512 tiles needs 2 x 2 tiles, so exactly 4 offsets and 4 byte
    // counts.
    if (offsets.size() != n || counts.size() != n) return not_merged();

    g.tiles.reserve(n);
    for (size_t k = 0; k < n; ++k) {
        QUIRN_TRY(auto bytes, f.byte_range(to_size(offsets[k]), to_size(counts[k])));
        g.tiles.push_back(bytes);
    }
    // In floating point, as the product can exceed 64 bits; exact wherever it matters.
    const double bits = double(n) * double(g.tile_width) * double(g.tile_length) * 3.0;
    // One 512 x 512 tile has 786432 samples and so asks for a file of at least 98304 bytes. Since
    // the tiles cover the picture, this also bounds the allocation in read_bytes: the 2-byte codes
    // take at most 16 times the file's size.
    if (bits > double(f.size()) * 8.0) return damaged();
    return g;
}

// Decodes the tiles of one tile row into its band of the picture.
Status decode_tile(const TileGrid& g, size_t r, uint16_t* codes, const std::atomic<bool>& stop) {
    // Bands of different r do not overlap, so calls can run at the same time on one picture
    // without a lock. Decoder and scratch belong to the call and are reused along the row.
    TileDecoder decoder;
    std::vector<uint16_t> scratch;
    const size_t stride = g.width * 3;
    const size_t y0 = r * g.tile_length;
    // With a height of 1000 and tiles 512 long, row 1 starts at 512 and keeps 488 lines.
    const size_t rows = std::min(g.tile_length, g.height - y0);
    for (size_t c = 0; c < g.across; ++c) {
        // Stopping early counts as success here; the row that raised the flag returns the actual
        // error.
        if (stop.load(std::memory_order_relaxed)) return {};
        const auto bytes = g.tiles[r * g.across + c];
        const size_t x0 = c * g.tile_width;
        const size_t columns = std::min(g.tile_width, g.width - x0);
        uint16_t* at = codes + y0 * stride + x0 * 3;
        // A tile wholly inside the picture is decoded straight into place, using the picture's
        // stride to step from line to line.
        if (rows == g.tile_length && columns == g.tile_width) {
            QUIRN_CHECK(decoder.decode(bytes, g.tile_width, g.tile_length, 3, at, stride));
            continue;
        }
        // A tile reaching past the picture: decoded whole, its inside part copied.
        scratch.resize(g.tile_width * g.tile_length * 3);
        QUIRN_CHECK(decoder.decode(bytes, g.tile_width, g.tile_length, 3, scratch.data(), g.tile_width * 3));
        for (size_t y = 0; y < rows; ++y)
            std::copy_n(scratch.data() + y * g.tile_width * 3, columns * 3, at + y * stride);
    }
    return {};
}

// Undoes the reciprocal the writer stores: a neutral of 0.5 gives the multiplier 2. Missing, zero,
// negative and NaN values leave the multiplier at 1.
std::array<float, 3> neutral_to_multipliers(const std::vector<double>& values) {
    std::array<float, 3> wb{1, 1, 1};
    for (size_t c = 0; c < 3 && c < values.size(); ++c) {
        const float v = static_cast<float>(values[c]);
        if (v > 0) wb[c] = 1.0f / v;
    }
    return wb;
}

std::array<float, 9> colour_matrix_from_values(const std::vector<double>& values) {
    // Starts as zeros, so a missing or short matrix leaves zeros in the remaining places; values
    // past the ninth are ignored.
    std::array<float, 9> m{};
    for (size_t i = 0; i < 9 && i < values.size(); ++i) m[i] = static_cast<float>(values[i]);
    return m;
}

Result<DngMeta> read_meta(const TiffFile& f, size_t ifd0, size_t raw, size_t width, size_t height) {
    DngMeta m;
    QUIRN_TRY(double exif_at, f.entry_number(ifd0, tiff_tag::kExifIfd));
    // 0 stands for no EXIF directory, which is a valid case and not an error.
    const size_t exif = to_size(exif_at);
    QUIRN_TRY(auto matrix, f.entry_values(ifd0, tiff_tag::kColorMatrix1));
    m.xyz_to_cam = colour_matrix_from_values(matrix);
    QUIRN_TRY(auto neutral, f.entry_values(ifd0, tiff_tag::kAsShotNeutral));
    m.wb = neutral_to_multipliers(neutral);

    m.width = width;
    m.height = height;
    QUIRN_TRY(auto origin, f.entry_values(raw, tiff_tag::kDefaultCropOrigin));
    QUIRN_TRY(auto size, f.entry_values(raw, tiff_tag::kDefaultCropSize));
    // Both entries must hold exactly two values; otherwise the crop falls back to the full
    // picture, so origin and size are not mixed from two sources.
    if (origin.size() == 2 && size.size() == 2)
        m.crop = {to_size(origin[0]), to_size(origin[1]), to_size(size[0]), to_size(size[1])};
    else
        m.crop = {0, 0, width, height};

    QUIRN_TRY(double orientation, f.entry_number(ifd0, tiff_tag::kOrientation));
    // An absent orientation reads as 0 and becomes 1, as does NaN. The cap keeps the conversion to
    // 16 bits in range.
    m.orientation = static_cast<uint16_t>(orientation >= 1 ? std::min(orientation, 65535.0) : 1.0);
    QUIRN_TRY(m.make, f.read_text_entry(ifd0, tiff_tag::kMake));
    QUIRN_TRY(m.model, f.read_text_entry(ifd0, tiff_tag::kModel));
    QUIRN_TRY(m.unique_model, f.read_text_entry(ifd0, tiff_tag::kUniqueCameraModel));
    QUIRN_TRY(m.artist, f.read_text_entry(ifd0, tiff_tag::kArtist));
    QUIRN_TRY(m.captured, f.read_text_entry(ifd0, tiff_tag::kDateTime));
    QUIRN_TRY(m.serial, f.read_text_entry(ifd0, tiff_tag::kCameraSerialNumber));
    // Without an EXIF directory the lens and the four exposure fields keep the values DngMeta
    // starts with.
    if (exif != 0) {
        QUIRN_TRY(m.lens, f.read_text_entry(exif, tiff_tag::kLensModel));
        QUIRN_TRY(double iso, f.entry_number(exif, tiff_tag::kIsoSpeed));
        QUIRN_TRY(double shutter, f.entry_number(exif, tiff_tag::kExposureTime));
        QUIRN_TRY(double aperture, f.entry_number(exif, tiff_tag::kFNumber));
        QUIRN_TRY(double focal, f.entry_number(exif, tiff_tag::kFocalLength));
        m.iso = static_cast<float>(iso);
        m.shutter = static_cast<float>(shutter);
        m.aperture = static_cast<float>(aperture);
        m.focal_length = static_cast<float>(focal);
    }
    QUIRN_TRY(double baseline, f.entry_number(ifd0, tiff_tag::kBaselineExposure));
    m.baseline_exposure = static_cast<float>(baseline);
    return m;
}

Result<ColorDng> read_bytes(std::span<const uint8_t> bytes) {
    // "II" and 42 mark a little-endian TIFF. A big-endian one is refused as well, since the reads
    // in TiffFile put the lowest byte first.
    if (bytes.size() < 4 || bytes[0] != 'I' || bytes[1] != 'I' || bytes[2] != 0x2A || bytes[3] != 0)
        return not_merged();
    const TiffFile f(bytes);
    // The signature matched but the offset of the first directory is cut off, so this is damage
    // and not a foreign file.
    if (bytes.size() < 8) return damaged();
    QUIRN_TRY(uint32_t ifd0, f.read_u32(4));

    QUIRN_TRY(auto unique, f.text_entry(ifd0, tiff_tag::kUniqueCameraModel));
    if (!unique || !has_letter_or_digit(*unique)) return not_merged();
    QUIRN_TRY(auto subifds, f.entry_values(ifd0, tiff_tag::kSubIfds));
    if (subifds.empty()) return not_merged();
    std::optional<size_t> raw;
    // A damaged list can name one directory many times; it is examined once.
    std::map<size_t, bool> seen;
    for (double v : subifds) {
        const size_t at = to_size(v);
        auto known = seen.find(at);
        if (known == seen.end()) {
            QUIRN_TRY(bool merged, is_merged_raw_ifd(f, at));
            known = seen.emplace(at, merged).first;
        }
        // With several matching directories the last one in the list is used.
        if (known->second) raw = at;
    }
    if (!raw) return not_merged();

    QUIRN_TRY(TileGrid grid, tile_grid(f, *raw));
    ColorDng dng;
    dng.width = grid.width;
    dng.height = grid.height;
    // Full size is set before the rows start, because they write through a raw pointer that a
    // later resize would invalidate.
    dng.codes.assign(grid.width * grid.height * 3, 0);
    std::atomic<bool> stop{false};
    // A failing row raises the flag before returning its error, so rows still running quit at
    // their next tile. Relaxed order is enough, as the flag guards no data.
    QUIRN_CHECK(try_parallel_for(grid.down, [&](size_t r) -> Status {
        Status s = decode_tile(grid, r, dng.codes.data(), stop);
        if (!s) stop.store(true, std::memory_order_relaxed);
        return s;
    }));
    QUIRN_TRY(dng.meta, read_meta(f, ifd0, *raw, grid.width, grid.height));
    return dng;
}

}  // namespace

Result<ColorDng> read_merged_dng(const std::filesystem::path& path) {
    QUIRN_TRY(FileBytes file, read_file(path));
    // The file's bytes stay alive until read_bytes has returned, which the tile spans inside it
    // depend on.
    return read_bytes(std::span<const uint8_t>(file.data.get(), file.size)).context("cannot use " + path_text(path));
}

namespace test_seam {
Result<ColorDng> read_merged_dng_bytes(std::span<const uint8_t> bytes) { return read_bytes(bytes); }
}  // namespace test_seam

}  // namespace quirn
