// Reading back the colour DNGs the writer makes, and refusing everything else with its
// exact reason, without a crash or a read outside the file (run under ASan too).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <set>

#include "base/pool.hpp"
#include "dng/dng.hpp"
#include "dng_fixture.hpp"
#include "tiff_reader.hpp"
#include "../../tools/fixture/dng_fixture.hpp"
#include "support/merged_dng.hpp"

using namespace quirn;
using namespace quirn::test;

namespace {

// Feeds the merged-DNG reader three kinds of input: files from write_dng, small files assembled
// from fixture parts, and damaged copies of both. Accepted files are compared code by code and
// field by field with what went in; refused ones must give one of the four sentences below, word
// for word. Most refusals go through reason(), which reads from memory, while read_merged_dng adds
// the path to the error. To damage a file at a chosen spot, a test parses a good one with layout()
// and overwrites bytes at the offsets found there.
const std::string kNotMerged = "this is not a color DNG merged by Quirn";
// Expected where a needed offset, count or size reaches outside the file. A structure that can be
// read but does not fit the merged format gives kNotMerged instead.
const std::string kDamaged = "the file is damaged or incomplete";
const std::string kTile = "a compressed tile is damaged";
const std::string kVariant = "a tile uses a compression variant that Quirn does not read";

std::vector<uint8_t> file_bytes(const std::filesystem::path& p) { return read_file(p.string()); }

// Replaces a file that is already there, which lets one test write several cases to the same path.
// Binary mode keeps the bytes unchanged.
void put_bytes(const std::filesystem::path& p, const std::vector<uint8_t>& b) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// The reason a file's bytes are refused for, "" when they are read. The bytes are
// copied into a buffer of exactly their size, so that ASan sees any read past the end.
std::string reason(const std::vector<uint8_t>& bytes) {
    // Empty input still gets one byte of storage, so the pointer is a real one, while the span's
    // length stays 0.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[std::max<size_t>(bytes.size(), 1)]);
    if (!bytes.empty()) std::memcpy(exact.get(), bytes.data(), bytes.size());
    auto r = quirn::test_seam::read_merged_dng_bytes(std::span<const uint8_t>(exact.get(), bytes.size()));
    if (r.ok()) return "";
    // Reading from memory has no path to name, so the error must be the bare cause, with no outer
    // message around it.
    EXPECT_EQ(r.error().chain().size(), 1u);
    return r.error().message();
}

// Stores little-endian, the byte order of these files. at() throws for a position outside the
// vector, so a wrong offset in a test fails instead of writing past the buffer.
void put_u16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b.at(at) = uint8_t(v);
    b.at(at + 1) = uint8_t(v >> 8);
}
void put_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.at(at + i) = uint8_t(v >> (8 * i));
}

// The picture the tiles of a w x h DNG make, 3 samples per pixel.
std::vector<uint16_t> picture_of(const TileMaker& tiles, size_t w, size_t h) {
    std::vector<uint16_t> pic(w * h * 3);
    // Rounds up to whole tiles: 513 x 1030 needs 2 across and 3 down.
    const size_t across = (w + 511) / 512, down = (h + 511) / 512;
    for (size_t k = 0; k < across * down; ++k) {
        const auto t = tiles(k);
        const size_t x0 = (k % across) * 512, y0 = (k / across) * 512;
        // Edge tiles are full 512 x 512 too. Their samples beyond w or h are padding and are
        // skipped, so a tile is indexed with a row length of 512 and the picture with w.
        for (size_t y = y0; y < std::min(h, y0 + 512); ++y)
            for (size_t x = x0; x < std::min(w, x0 + 512); ++x)
                for (size_t c = 0; c < 3; ++c) pic[(y * w + x) * 3 + c] = t[((y - y0) * 512 + x - x0) * 3 + c];
    }
    return pic;
}

// A small merged DNG: one 512 x 512 tile of one code (the smallest stream, 1 bit per
// sample), its metadata complete.
std::vector<uint8_t> small_dng(const TempDir& dir, uint16_t code = 30000) {
    // 500 x 400 fits one tile and leaves padding on two sides. EXPECT is used because ASSERT
    // cannot return from a function with a result.
    auto path = dir / "small.dng";
    EXPECT_TRUE(write_dng(path, 500, 400, 3, constant_tiles(3, code), full_meta(), 1, gray_image(2, 2)).ok());
    return file_bytes(path);
}

struct Layout {
    // The directories are kept with the file offsets of their entries and values, which is what
    // the tests patch.
    TiffIfd ifd0, raw, exif;
};

// Follows the header's offset at byte 4 to IFD0, then the first SubIFD (330) and the EXIF IFD
// (34665). Only for an intact file that has both; call it before damaging the bytes.
Layout layout(const std::vector<uint8_t>& b) {
    Layout l;
    l.ifd0 = read_ifd(b, le32(b, 4));
    l.raw = read_ifd(b, uints(l.ifd0.at(330))[0]);
    l.exif = read_ifd(b, uints(l.ifd0.at(34665))[0]);
    return l;
}

using Crafted = fixture::MergedDngParts;
using fixture::merged_dng_bytes;
using fixture::merged_dng_parts;
using fixture::merged_raw_entries;
using fixture::merged_tiles;

// Offset of the SOS segment's predictor byte in a 3-component stream, and of the first
// entropy-coded byte.
size_t sos_at(const std::vector<uint8_t>& s) {
    // Starts after the two-byte SOI and hops from segment to segment: two marker bytes, then a
    // big-endian length that includes itself. The result is the offset of the SOS marker. With
    // three components the predictor lies 11 bytes further on and the coded data 14. A stream
    // without SOS ends in an exception from at().
    size_t p = 2;
    while (s.at(p + 1) != 0xDA) p += 2 + (size_t(s.at(p + 2)) << 8 | s.at(p + 3));
    return p;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Files the writer made.

struct TripCase {
    // scale is handed to write_dng and multiplies the default crop; it does not change the w x h
    // picture.
    size_t w, h, scale;
    // A permutation of the tile indices, or empty where there is a single tile.
    std::vector<size_t> order;
    int tiles;  // 0 ramp, 1 noise, 2 constant
};

class ReaderRoundTrip : public ::testing::TestWithParam<TripCase> {};

TEST_P(ReaderRoundTrip, CodesAndMetadataAsWritten) {
    const TripCase t = GetParam();
    TempDir dir;
    auto path = dir / "merged.dng";
    const DngMeta meta = full_meta();
    // The constant 1024 is the black level, so the 1 x 1 case also shows that codes come back
    // without black being subtracted.
    TileMaker tiles = t.tiles == 0 ? ramp_tiles(3) : t.tiles == 1 ? noise_tiles(3, 9) : constant_tiles(3, 1024);
    ASSERT_TRUE(write_dng(path, t.w, t.h, 3, tiles, meta, t.scale, gray_image(7, 5), t.order).ok());

    auto r = read_merged_dng(path);
    ASSERT_TRUE(r.ok()) << r.error().full();
    const ColorDng& d = *r;
    EXPECT_EQ(d.width, t.w);
    EXPECT_EQ(d.height, t.h);
    ASSERT_EQ(d.codes.size(), t.w * t.h * 3);
    // Compares the picture without the tiles' padding. The tile order given to the writer must
    // have no effect on it.
    EXPECT_TRUE(d.codes == picture_of(tiles, t.w, t.h));

    const DngMeta& m = d.meta;
    EXPECT_EQ(m.make, "Canon");
    EXPECT_EQ(m.model, "Canon EOS 5D MarkII");
    EXPECT_EQ(m.unique_model, "Canon EOS 5D Mark II");
    EXPECT_EQ(m.lens, "EF 50mm f/1.4 USM");
    EXPECT_EQ(m.serial, "0123456789");
    EXPECT_EQ(m.artist, "A. Photographer");
    EXPECT_EQ(m.captured, "2024:05:17 14:03:59");
    EXPECT_EQ(m.description, "");
    EXPECT_EQ(m.width, t.w);
    EXPECT_EQ(m.height, t.h);
    const size_t s = t.scale;
    // The crop is returned as stored, not cut to the picture: for the 1 x 1 case it is still {8,
    // 6, 980, 680}. Scale 2 gives {16, 12, 1960, 1360}.
    EXPECT_EQ(m.crop, (std::array<size_t, 4>{8 * s, 6 * s, 980 * s, 680 * s}));
    EXPECT_EQ(m.orientation, 6);
    // White balance through AsShotNeutral 1/2, 1, 666667/1000000.
    EXPECT_EQ(m.wb[0], 2.0f);
    EXPECT_EQ(m.wb[1], 1.0f);
    // The stored 0.666667 inverts to 1.49999925, about 7.5e-7 below 1.5, so equality cannot be
    // asked for here.
    EXPECT_NEAR(m.wb[2], 1.5f, 1.5e-6);
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(m.xyz_to_cam[i], meta.xyz_to_cam[i]) << i;  // 4 decimals survive
    EXPECT_EQ(m.iso, 400.0f);
    EXPECT_EQ(m.shutter, 0.004f);
    EXPECT_EQ(m.aperture, 5.6f);
    EXPECT_EQ(m.focal_length, 50.0f);
    EXPECT_EQ(m.baseline_exposure, 0.35f);
    // What a merged DNG does not carry stays zero.
    EXPECT_EQ(m.cfa, (std::array<size_t, 4>{}));
    EXPECT_EQ(m.black, (std::array<float, 4>{}));
    EXPECT_EQ(m.white, 0.0f);
    EXPECT_EQ(m.used_up_to, 0.0f);
    EXPECT_EQ(m.sensor_code, 0);
    EXPECT_EQ(m.coating_code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ReaderRoundTrip,
    ::testing::Values(TripCase{1000, 700, 1, {3, 0, 2, 1}, 0},  // edge tiles on both sides
                      TripCase{512, 512, 1, {}, 1},              // one tile of 16-bit noise
                      TripCase{513, 1030, 2, {5, 4, 3, 2, 1, 0}, 0}, TripCase{1, 1, 1, {}, 2}));

TEST(Reader, SameCodesWithOneWorkerAndMany) {
    TempDir dir;
    auto path = dir / "m.dng";
    TileMaker tiles = noise_tiles(3, 4);
    // Three tiles across and four down make 12, enough work for several workers to share.
    ASSERT_TRUE(write_dng(path, 1100, 1600, 3, tiles, full_meta(), 1, gray_image(3, 3)).ok());
    const auto expected = picture_of(tiles, 1100, 1600);
    ASSERT_TRUE(init_pool(1).ok());
    auto one = read_merged_dng(path);
    // The pool is shared by the whole process. It is set back before the results are asserted, so
    // a failed read does not leave later tests with one worker.
    ASSERT_TRUE(init_pool(0).ok());
    auto many = read_merged_dng(path);
    ASSERT_TRUE(one.ok() && many.ok());
    EXPECT_TRUE(one->codes == expected);
    EXPECT_TRUE(many->codes == expected);
}

TEST(Reader, MetadataThatIsAbsentOrEmpty) {
    TempDir dir;
    auto path = dir / "m.dng";
    DngMeta meta;
    // The one text that must be present: without a unique camera model the reader refuses the
    // file.
    meta.unique_model = "Maker M1";
    meta.lens = "unknown";  // not written
    meta.wb = {1, 1, 1};
    meta.crop = {0, 0, 600, 600};
    meta.orientation = 0;
    // Neither NaN nor the negative time below is a usable exposure value. Both are expected back
    // as 0, like the aperture that is not set here.
    meta.iso = std::nanf("");
    meta.shutter = -1;
    ASSERT_TRUE(write_dng(path, 600, 600, 3, ramp_tiles(3), meta, 1, gray_image(1, 1)).ok());
    auto r = read_merged_dng(path);
    ASSERT_TRUE(r.ok()) << r.error().full();
    const DngMeta& m = r->meta;
    EXPECT_EQ(m.make, "");
    EXPECT_EQ(m.model, "");
    EXPECT_EQ(m.unique_model, "Maker M1");
    EXPECT_EQ(m.lens, "");
    EXPECT_EQ(m.serial, "");
    EXPECT_EQ(m.captured, "");
    EXPECT_EQ(m.orientation, 1);  // Orientation 0 read as 1
    EXPECT_EQ(m.iso, 0.0f);
    EXPECT_EQ(m.shutter, 0.0f);
    EXPECT_EQ(m.aperture, 0.0f);
    EXPECT_EQ(m.baseline_exposure, 0.0f);
    // All-zero matrix: the writer's fixed sRGB matrix is what the file holds.
    EXPECT_EQ(m.xyz_to_cam[0], 3.2406f);
    EXPECT_EQ(m.xyz_to_cam[8], 1.057f);
}

// ---------------------------------------------------------------------------------------
// Hand-made files for the rules of the structure.

TEST(Reader, TileSizeComesFromTheFile) {
    std::vector<uint16_t> picture;
    // 600 x 300 in tiles of 256 makes a grid of 3 x 2, so a reader that assumed 512 would look for
    // the wrong number of tiles.
    Crafted c = merged_dng_parts(600, 300, 256, 256, &picture);
    auto r = quirn::test_seam::read_merged_dng_bytes(merged_dng_bytes(c));
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_TRUE(r->codes == picture);
    // Every SOF3 must say so.
    std::vector<uint16_t> other;
    Crafted wrong = merged_dng_parts(600, 300, 256, 256, &other);
    // A valid stream, but for a 512 x 256 frame in the place of a 256 x 256 tile. Its frame header
    // disagrees with the directory, and one such tile among six is enough to refuse the file.
    wrong.tiles[4] = merged_tiles(512, 256, 512, 256, &other)[0];
    EXPECT_EQ(reason(merged_dng_bytes(wrong)), kTile);
}

TEST(Reader, TheLaterOfTwoQualifyingSubIfdsIsUsed) {
    std::vector<uint16_t> picture;
    Crafted c = merged_dng_parts(300, 200, 300, 200, &picture);
    std::vector<uint16_t> first_picture;
    // Seed 99 makes a different picture of the same size, so the result tells which SubIFD was
    // used.
    auto first = merged_tiles(300, 200, 300, 200, &first_picture, 99);
    c.tiles.push_back(first[0]);
    // Tile 0 for the second SubIFD, tile 1 for the first.
    std::vector<IfdEntry> earlier = merged_raw_entries(300, 200, 300, 200);
    // Tiles are laid out from byte 8, each padded to an even length. If tile 0 has 101 bytes, tile
    // 1 starts at 8 + 102 = 110.
    const uint32_t second_tile = 8 + uint32_t(c.tiles[0].size() + c.tiles[0].size() % 2);
    earlier.push_back(IfdEntry::longs(324, {second_tile}));
    earlier.push_back(IfdEntry::longs(325, {uint32_t(c.tiles[1].size())}));
    std::vector<IfdEntry> later = merged_raw_entries(300, 200, 300, 200);
    later.push_back(IfdEntry::longs(324, {8}));
    later.push_back(IfdEntry::longs(325, {uint32_t(c.tiles[0].size())}));
    // A reduced-resolution RGB directory, which does not qualify. It stands once between the two
    // candidates and once after them, and must be passed over both times.
    std::vector<IfdEntry> preview = {IfdEntry::longs(254, {1}), IfdEntry::shorts(262, {2})};
    c.subifds = {earlier, preview, later};
    auto r = quirn::test_seam::read_merged_dng_bytes(merged_dng_bytes(c));
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_TRUE(r->codes == picture);
    // Swapping the two directories, with the tiles left in place, flips the result: the position
    // in the SubIFD list decides, not the position of the tile data.
    c.subifds = {later, earlier, preview};
    r = quirn::test_seam::read_merged_dng_bytes(merged_dng_bytes(c));
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_TRUE(r->codes == first_picture);
}

TEST(Reader, NumbersOfOtherTypesAndTheirEdges) {
    std::vector<uint16_t> picture;
    Crafted c = merged_dng_parts(40, 30, 40, 30, &picture);
    c.subifds[0].push_back(IfdEntry::shorts(50719, {2, 3}));
    c.subifds[0].push_back(IfdEntry::rationals(50720, {30.75, 20}));  // a fraction is dropped
    // A positive neutral is inverted, 0.5 to 2. Zero and negative values have no usable inverse
    // and give a balance of 1.
    c.ifd0.push_back(IfdEntry::srationals(50728, {0.5, 0, -1}));
    // The three given values fill the start of the matrix and the other six stay 0; a short matrix
    // is no reason for refusal.
    c.ifd0.push_back(IfdEntry::srationals(50721, {1, 2, 3}));  // fewer than nine values
    // Too large for 16 bits: it is held at 65535 and does not wrap to 70000 - 65536 = 4464.
    c.ifd0.push_back(IfdEntry::longs(274, {70000}));
    c.ifd0.push_back(IfdEntry::ascii(271, "  \t Maker \xff\x01"));
    c.ifd0.push_back(IfdEntry::bytes(272, {'M', '1', 0, 0, 0}));
    auto r = quirn::test_seam::read_merged_dng_bytes(merged_dng_bytes(c));
    ASSERT_TRUE(r.ok()) << r.error().full();
    const DngMeta& m = r->meta;
    EXPECT_EQ(m.crop, (std::array<size_t, 4>{2, 3, 30, 20}));
    EXPECT_EQ(m.wb, (std::array<float, 3>{2, 1, 1}));
    EXPECT_EQ(m.xyz_to_cam, (std::array<float, 9>{1, 2, 3, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(m.orientation, 65535);
    EXPECT_EQ(m.make, "Maker \xef\xbf\xbd\x01");  // invalid UTF-8 replaced, white space trimmed
    EXPECT_EQ(m.model, "M1");                     // trailing NULs removed
    EXPECT_EQ(m.iso, 0.0f);                       // no EXIF IFD

    // A crop of one value, or of three, is not a crop: the whole picture.
    c.subifds[0].push_back(IfdEntry::longs(50719, {1}));
    // The list now ends with the old origin, the size and the new one-value origin. Removing the
    // third from the end leaves the short one as the only origin.
    c.subifds[0].erase(c.subifds[0].end() - 3);  // the first DefaultCropOrigin
    r = quirn::test_seam::read_merged_dng_bytes(merged_dng_bytes(c));
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->meta.crop, (std::array<size_t, 4>{0, 0, 40, 30}));
}

TEST(Reader, WidthUpTo65000) {
    TempDir dir;
    auto path = dir / "wide.dng";
    DngMeta meta = full_meta();
    ASSERT_TRUE(write_dng(path, 65000, 1, 3, constant_tiles(3, 2000), meta, 1, gray_image(1, 1)).ok());
    auto r = read_merged_dng(path);
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->width, 65000u);
    EXPECT_TRUE(r->codes == std::vector<uint16_t>(65000 * 3, 2000));
    auto b = file_bytes(path);
    // 127 tiles of 512 reach 65024 pixels, so the tile count still fits and it is the width limit
    // that refuses.
    put_u32(b, layout(b).raw.at(256).value_at, 65001);  // the same 127 tiles across
    EXPECT_EQ(reason(b), kNotMerged);
}

TEST(Reader, WhatIsNotAMergedColourDng) {
    TempDir dir;
    const auto good = small_dng(dir);
    // The cases below mean something only if the unchanged file is accepted.
    ASSERT_EQ(reason(good), "");
    const Layout l = layout(good);
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> change;
    };
    // Holds the directory by reference, so l must outlive the cases. It overwrites two bytes,
    // enough for values that fit in a SHORT.
    auto set16 = [&](const TiffIfd& ifd, uint16_t tag, uint16_t v) {
        return [&ifd, tag, v](std::vector<uint8_t>& b) { put_u16(b, ifd.at(tag).value_at, v); };
    };
    // Each case changes one thing. An IFD entry has its tag at byte 0, its count at 4 and its
    // value or offset at 8. Writing at entry_at therefore renames the tag, which makes it absent;
    // entry_at + 4 changes the count; value_at changes the value itself. Width 513 asks for two
    // tiles where the file lists one.
    const std::vector<Case> cases = {
        {"big-endian", [](auto& b) { b[0] = b[1] = 'M'; }},
        {"not 42", [](auto& b) { b[2] = 43; }},
        {"photometric", set16(l.raw, 262, 32803)},
        {"reduced resolution", [&](auto& b) { put_u32(b, l.raw.at(254).value_at, 1); }},
        {"samples", set16(l.raw, 277, 4)},
        {"compression", set16(l.raw, 259, 1)},
        {"black level", [&](auto& b) { put_u16(b, l.raw.at(50714).value_at + 4, 1023); }},
        {"white level", [&](auto& b) { put_u16(b, l.raw.at(50717).value_at, 65534); }},
        {"white level count", [&](auto& b) { put_u32(b, l.raw.at(50717).entry_at + 4, 2); }},
        {"no unique camera model", [&](auto& b) { put_u16(b, l.ifd0.at(50708).entry_at, 50707); }},
        {"no SubIFDs", [&](auto& b) { put_u16(b, l.ifd0.at(330).entry_at, 329); }},
        {"SubIFDs without values", [&](auto& b) { put_u32(b, l.ifd0.at(330).entry_at + 4, 0); }},
        {"width 0", [&](auto& b) { put_u32(b, l.raw.at(256).value_at, 0); }},
        {"height 65001", [&](auto& b) { put_u32(b, l.raw.at(257).value_at, 65001); }},
        {"tile width 0", [&](auto& b) { put_u32(b, l.raw.at(322).value_at, 0); }},
        {"another tile count", [&](auto& b) { put_u32(b, l.raw.at(256).value_at, 513); }},
        {"fewer byte counts", [&](auto& b) { put_u32(b, l.raw.at(325).entry_at + 4, 0); }},
    };
    for (const Case& c : cases) {
        // Starts again from the good bytes, so the changes do not add up and the offsets in l stay
        // right.
        auto b = good;
        c.change(b);
        EXPECT_EQ(reason(b), kNotMerged) << c.what;
    }
}

TEST(Reader, UniqueCameraModelNeedsALetterOrDigit) {
    struct Case {
        const char* text;
        bool accepted;
    };
    // Letters and digits outside ASCII count as well, while punctuation, symbols, blanks and bytes
    // that are not valid UTF-8 do not.
    for (Case t : {Case{" -_./ ()\t", false}, Case{"", false}, Case{"\xe2\x80\x94\xc2\xa9", false},
                   Case{"\xff\xfe", false}, Case{"  7 ", true}, Case{"\xc3\xa9", true},
                   Case{"\xe5\x86\x99\xe7\x9c\x9f", true}, Case{"\xd9\xa3", true}}) {
        std::vector<uint16_t> picture;
        Crafted c = merged_dng_parts(16, 16, 16, 16, &picture);
        // IFD0 keeps no other text, so the accepted cases also show that make and model may be
        // missing.
        c.ifd0 = {IfdEntry::ascii(50708, t.text)};
        EXPECT_EQ(reason(merged_dng_bytes(c)), t.accepted ? "" : kNotMerged) << t.text;
    }
}

TEST(Reader, OtherFilesAreRefused) {
    TempDir dir;
    // The program's own monochrome DNG.
    auto mono = dir / "mono.dng";
    DngMeta meta = full_meta();
    // Everything but the single sample per pixel resembles a merged file, including a unique
    // camera model in the metadata.
    meta.description = "red filter";
    ASSERT_TRUE(write_dng(mono, 600, 500, 1, ramp_tiles(1), meta, 1, gray_image(2, 2)).ok());
    EXPECT_EQ(reason(file_bytes(mono)), kNotMerged);
    // A colour DNG whose texts are all empty carries no UniqueCameraModel.
    auto nameless = dir / "nameless.dng";
    DngMeta empty;
    empty.wb = {1, 1, 1};
    ASSERT_TRUE(write_dng(nameless, 512, 512, 3, ramp_tiles(3), empty, 1, gray_image(1, 1)).ok());
    EXPECT_EQ(reason(file_bytes(nameless)), kNotMerged);
    // A camera's CFA DNG, with a unique camera model, and a LinearRaw DNG that is not tiled.
    fixture::CfaDngOptions o;
    // With the model name present, its absence cannot be what refuses the file; the CFA picture
    // has to be.
    o.unique_model = "Quirn Fixture";
    auto cfa = fixture::cfa_dng_bytes(o);
    ASSERT_TRUE(cfa.ok());
    EXPECT_EQ(reason(*cfa), kNotMerged);
    EXPECT_EQ(reason(fixture::linear_raw_dng_bytes()), kNotMerged);
    // A plain TIFF (one IFD, no DNG tags), a JPEG, random bytes.
    Crafted tiff;
    tiff.ifd0 = {IfdEntry::longs(256, {1}), IfdEntry::longs(257, {1}), IfdEntry::shorts(262, {1}),
                 IfdEntry::longs(273, {8}), IfdEntry::longs(279, {1})};
    EXPECT_EQ(reason(merged_dng_bytes(tiff)), kNotMerged);
    EXPECT_EQ(reason({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0, 0xFF,
                      0xD9}),
              kNotMerged);
    EXPECT_EQ(reason(fixture::random_bytes(5000, 7)), kNotMerged);
}

TEST(Reader, ErrorsNameTheFile) {
    TempDir dir;
    struct Case {
        std::vector<uint8_t> bytes;
        std::string cause;
    };
    // Three bytes are too few to recognize the header. From four on, "II" and 42 mark a TIFF, so a
    // header cut inside its offset, or an offset of 8 in a file of 8 bytes, counts as damage.
    for (const Case& c : {Case{{}, kNotMerged}, Case{{'I', 'I', 42}, kNotMerged},
                          Case{{'I', 'I', 42, 0, 8}, kDamaged}, Case{{'I', 'I', 42, 0, 8, 0, 0, 0}, kDamaged}}) {
        auto path = dir / "x.dng";
        put_bytes(path, c.bytes);
        auto r = read_merged_dng(path);
        ASSERT_FALSE(r.ok());
        // The chain runs from the outside in: first what was attempted on which file, then the
        // cause.
        EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"cannot use " + path.string(), c.cause}));
    }
    // A file that cannot be read at all is not "used".
    auto missing = dir / "missing.dng";
    auto r = read_merged_dng(missing);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(),
              (std::vector<std::string>{"cannot read " + missing.string(), "No such file or directory (os error 2)"}));
    // A folder exists but has no bytes to read, so it also gets "cannot read". Only the outer
    // message is compared.
    r = read_merged_dng(dir.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "cannot read " + dir.path().string());
}

// ---------------------------------------------------------------------------------------
// Damaged files.

TEST(Reader, TruncatedAtEveryLength) {
    TempDir dir;
    const auto good = small_dng(dir);
    ASSERT_EQ(reason(good), "");
    // The end of the last value the reader needs; only a pad byte may follow it.
    const Layout l = layout(good);
    // Becomes the largest end of any value in the three directories. Every shorter cut loses
    // something the reader needs.
    size_t used = 0;
    for (const TiffIfd* ifd : {&l.ifd0, &l.raw, &l.exif})
        for (const auto& [tag, f] : ifd->fields) used = std::max<size_t>(used, f.value_at + f.raw.size());
    // At most one byte may follow the last value; otherwise the expectation below would treat
    // other data as optional.
    ASSERT_GE(used + 1, good.size());
    for (size_t n = 0; n < good.size(); ++n) {
        const std::string why = reason(std::vector<uint8_t>(good.begin(), good.begin() + n));
        // Below 4 bytes the header cannot be recognized; from there up to used the file is
        // damaged. If used is 1001 and the file has 1002 bytes, a cut at 1001 loses only the pad
        // byte and still reads.
        const std::string expected = n < 4 ? kNotMerged : n < used ? kDamaged : "";
        if (why != expected) {
            ADD_FAILURE() << "cut at " << n << " of " << good.size() << ": " << why;
            break;
        }
    }
}

TEST(Reader, FlippedBytesOfTheHeaderAndIfds) {
    TempDir dir;
    const auto good = small_dng(dir);
    const Layout l = layout(good);
    // The bytes between the header and this offset are the compressed tile, which this test leaves
    // alone.
    const size_t tail = uints(l.ifd0.at(273))[0];  // the preview and the IFDs
    // An empty reason is allowed because many bytes, such as those of the preview or a text, can
    // change without making the file unreadable. What matters is that nothing else comes out: no
    // crash and no other message.
    const std::set<std::string> allowed = {"", kNotMerged, kDamaged, kTile, kVariant};
    auto flip = [&](size_t i, uint8_t mask) {
        auto b = good;
        b[i] ^= mask;
        const std::string why = reason(b);
        EXPECT_TRUE(allowed.count(why)) << i << ": " << why;
    };
    // The 8 header bytes get all 64 single-bit flips; the far longer tail has each byte inverted
    // once.
    for (size_t i = 0; i < 8; ++i)
        for (int bit = 0; bit < 8; ++bit) flip(i, uint8_t(1 << bit));
    for (size_t i = tail; i < good.size(); ++i) flip(i, 0xFF);
}

TEST(Reader, OffsetsPastTheEnd) {
    TempDir dir;
    const auto good = small_dng(dir);
    const Layout l = layout(good);
    const uint32_t size = uint32_t(good.size());
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> change;
        std::string why;
    };
    // Offsets near 4 GB are there for the arithmetic: in 32 bits 0xFFFFFFFF + 2 would wrap to 1
    // and look like a place inside the file. An EXIF offset of 0 means that there is none, so that
    // file is still read.
    const std::vector<Case> cases = {
        {"IFD0", [&](auto& b) { put_u32(b, 4, size); }, kDamaged},
        {"IFD0 at the last byte", [&](auto& b) { put_u32(b, 4, size - 1); }, kDamaged},
        {"IFD0 near 4 GB", [&](auto& b) { put_u32(b, 4, 0xFFFFFFFF); }, kDamaged},
        {"SubIFD", [&](auto& b) { put_u32(b, l.ifd0.at(330).value_at, size + 100); }, kDamaged},
        {"EXIF IFD", [&](auto& b) { put_u32(b, l.ifd0.at(34665).value_at, 0xFFFFFFF0); }, kDamaged},
        {"no EXIF IFD", [&](auto& b) { put_u32(b, l.ifd0.at(34665).value_at, 0); }, ""},
        {"entries past the end",
         [&](auto& b) {
             // Claims 65535 entries, 786420 bytes at 12 each. A count that is too high is noticed
             // only by a search that passes the real entries, hence the missing Make below.
             put_u16(b, l.ifd0.offset, 0xFFFF);
             put_u16(b, l.ifd0.at(271).entry_at, 270);  // no Make: the search runs on
         },
         kDamaged},
        {"text past the end", [&](auto& b) { put_u32(b, l.ifd0.at(271).entry_at + 4, 0x7FFFFFFF); }, kDamaged},
        {"text offset past the end", [&](auto& b) { put_u32(b, l.ifd0.at(50708).entry_at + 8, 0xFFFFFFFE); }, kDamaged},
        {"black levels past the end", [&](auto& b) { put_u32(b, l.raw.at(50714).entry_at + 8, size - 4); }, kDamaged},
        {"tile past the end", [&](auto& b) { put_u32(b, l.raw.at(324).value_at, size - 10); }, kDamaged},
        {"tile longer than the file", [&](auto& b) { put_u32(b, l.raw.at(325).value_at, 0xFFFFFFFF); }, kDamaged},
        {"tile counts without values", [&](auto& b) {
             put_u32(b, l.raw.at(324).entry_at + 4, 0xFFFFFFFF);  // 16 GB of offsets claimed
         }, kDamaged},
    };
    for (const Case& c : cases) {
        auto b = good;
        c.change(b);
        EXPECT_EQ(reason(b), c.why) << c.what;
    }
}

TEST(Reader, SizesTooLargeForTheFile) {
    std::vector<uint16_t> picture;
    // A TileOffsets rational with denominator 0 reads as the largest size: no sum may
    // wrap round to a range inside the file.
    Crafted c = merged_dng_parts(16, 16, 16, 16, &picture);
    c.subifds[0].push_back(IfdEntry::rationals(324, {1}));
    auto b = merged_dng_bytes(c);
    // Put together by hand because layout() needs an EXIF IFD, which these parts do not have.
    const Layout l{read_ifd(b, le32(b, 4)), read_ifd(b, uints(read_ifd(b, le32(b, 4)).at(330))[0]), {}};
    // A rational is a numerator followed by a denominator, 4 bytes each; this clears the
    // denominator.
    put_u32(b, l.raw.at(324).value_at + 4, 0);
    EXPECT_EQ(reason(b), kDamaged);

    // 65000 x 65000 claimed by a file of some hundred bytes, with one tile, or 16129
    // tiles all in the same place: refused before room for 25 GB is asked for.
    Crafted huge = merged_dng_parts(16, 16, 16, 16, &picture);
    // One tile as large as the picture, so the tile count is consistent and only the size can give
    // the file away.
    huge.subifds[0] = merged_raw_entries(65000, 65000, 65000, 65000);
    EXPECT_EQ(reason(merged_dng_bytes(huge)), kDamaged);
    huge.subifds[0] = merged_raw_entries(65000, 65000, 512, 512);
    // 65000 / 512 rounds up to 127 each way. All 16129 tiles point at byte 8, so each range alone
    // lies inside the file and the ranges cannot be the reason for refusal.
    huge.subifds[0].push_back(IfdEntry::longs(324, std::vector<uint32_t>(127 * 127, 8)));
    huge.subifds[0].push_back(IfdEntry::longs(325, std::vector<uint32_t>(127 * 127, uint32_t(huge.tiles[0].size()))));
    EXPECT_EQ(reason(merged_dng_bytes(huge)), kDamaged);
    // Tiles as large as a size can be.
    huge.subifds[0] = merged_raw_entries(100, 100, 0xFFFFFFFF, 0xFFFFFFFF);
    EXPECT_EQ(reason(merged_dng_bytes(huge)), kDamaged);
}

TEST(Reader, DamagedTileStreams) {
    std::vector<uint16_t> picture;
    // Two tiles, the first one altered: the file stays large enough for its tiles.
    const Crafted base = merged_dng_parts(64, 32, 32, 32, &picture);
    ASSERT_EQ(reason(merged_dng_bytes(base)), "");
    const std::vector<uint8_t> stream = base.tiles[0];
    // Offsets are taken from the intact stream, since the cases change markers and lengths that
    // sos_at depends on.
    const size_t sos = sos_at(stream);
    // The SOF3 segment comes right before SOS. With three components it takes 2 marker bytes and a
    // length of 17, together 19.
    const size_t sof = sos - 19;
    // The SOS segment has 2 marker bytes and a length of 12; the coded data follows.
    const size_t data = sos + 2 + 12;
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> change;
        std::string why;
    };
    // kVariant is expected where the scan header asks for something the reader does not decode,
    // kTile where the stream contradicts itself. In the first table, byte 7 is the number of 1-bit
    // codes: 200 claims more symbols than the segment holds, and 3 cannot exist, as one bit has
    // two values. Clearing precision, component count or table number tests the headers against
    // each other.
    const std::vector<Case> cases = {
        {"predictor 7", [&](auto& s) { s[sos + 4 + 7] = 7; }, kVariant},
        {"predictor 0", [&](auto& s) { s[sos + 4 + 7] = 0; }, kVariant},
        {"short SOS", [&](auto& s) { s[sos + 3] = 2 + 7; }, kVariant},
        {"five bytes", [&](auto& s) { s.resize(5); }, kTile},
        {"no SOS", [&](auto& s) { s.resize(sos); }, kTile},
        {"segment runs past the end", [&](auto& s) { s[3] = 0xFF; }, kTile},
        {"segment length 1", [&](auto& s) { s[2] = 0, s[3] = 1; }, kTile},
        {"precision 12", [&](auto& s) { s[sof + 4] = 12; }, kTile},
        {"SOF3 of 2 components", [&](auto& s) { s[sof + 4 + 5] = 2; }, kTile},
        {"table 3 not defined", [&](auto& s) { s[sos + 4 + 2] = 0x30; }, kTile},
        {"DHT symbols missing", [&](auto& s) { s[4 + 2 + 1] = 200; }, kTile},
        {"codes past 16 bits", [&](auto& s) { s[4 + 2 + 1] = 3; }, kTile},
        {"category above 16",
         [&](auto& s) {
             // Every symbol of table 0 becomes 17: the first lookup finds no category.
             const size_t n = (size_t(s[4]) << 8 | s[5]) - 19;
             // The segment length covers itself (2), the table number (1) and 16 counts, so length
             // - 19 symbols follow, starting at byte 23.
             for (size_t i = 0; i < n; ++i) s[4 + 2 + 17 + i] = 17;
         },
         kTile},
        {"data of all 1-bits", [&](auto& s) { std::fill(s.begin() + data, s.end(), 0xFF); }, kTile},
        {"data cut off", [&](auto& s) { s.resize(data + 3); }, ""},  // the rest reads as 0 bits
    };
    for (const Case& c : cases) {
        // Only the first tile is altered; the second stays valid, and one bad tile must be enough
        // to refuse the file.
        Crafted bad = base;
        c.change(bad.tiles[0]);
        EXPECT_EQ(reason(merged_dng_bytes(bad)), c.why) << c.what;
    }
}

TEST(Reader, FlippedBytesOfATileStream) {
    std::vector<uint16_t> picture;
    const Crafted base = merged_dng_parts(48, 40, 48, 40, &picture);
    // kDamaged is not in the set: the directories and the tile's range are intact, so the fault
    // must be reported as the tile's. An empty reason is possible because changed coded data may
    // still decode, to other codes.
    const std::set<std::string> allowed = {"", kTile, kVariant};
    for (size_t i = 0; i < base.tiles[0].size(); ++i) {
        Crafted bad = base;
        // The mask moves with the position, 0x5A for byte 0 and 0x5B for byte 1, so different bits
        // are hit along the stream.
        bad.tiles[0][i] ^= uint8_t(0x5A + i);
        const std::string why = reason(merged_dng_bytes(bad));
        EXPECT_TRUE(allowed.count(why)) << i << ": " << why;
    }
}
