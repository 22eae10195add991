/*
 * Writes small DNG files into temporary folders, reads them back and compares tags, offsets and
 * decoded samples with worked-out values. The calls under test run in a fixed order:
 * create_dng_file opens a temporary file beside the target, append_tile adds encoded tiles in
 * whatever order they come, and finish_dng adds the preview and the IFDs and moves the file to its
 * final name. write_dng covers that whole path in one call. The later tests take the failing
 * paths, where the target must keep its old content and no ".part" file may stay behind. Checks
 * that need lowered rights or limits run in a child process, which reports through its exit code
 * and stderr.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <fstream>
#include <limits>
#include <random>
#include <regex>
#include <sys/resource.h>
#include <unistd.h>

#include "dng/dng.hpp"
#include "dng_fixture.hpp"
#include "ljpeg_reference.hpp"
#include "tiff_reader.hpp"

using namespace quirn;
using namespace quirn::test;

namespace {

// A parsed file together with its raw bytes. Offsets found in the IFDs count from the start of the
// file, so they index straight into bytes.
struct Dng {
    std::vector<uint8_t> bytes;
    TiffIfd ifd0, raw, exif;
};

// Follows the pointers as a TIFF reader would: header bytes 4 to 7 give IFD0, whose tags 330 and
// 34665 give the raw SubIFD and the EXIF IFD. The checks are EXPECT because ASSERT needs a
// function that returns void; a wrong header is therefore reported but parsing still goes on.
Dng read_dng(const std::filesystem::path& p) {
    Dng d;
    d.bytes = read_file(p.string());
    EXPECT_GE(d.bytes.size(), 8u);
    EXPECT_EQ(d.bytes[0], 'I');
    EXPECT_EQ(d.bytes[1], 'I');
    EXPECT_EQ(le16(d.bytes, 2), 42);
    d.ifd0 = read_ifd(d.bytes, le32(d.bytes, 4));
    d.raw = read_ifd(d.bytes, uints(d.ifd0.at(330))[0]);
    d.exif = read_ifd(d.bytes, uints(d.ifd0.at(34665))[0]);
    return d;
}

// A file that cannot be opened gives an empty string, not an error, so a comparison with known
// text also shows that the file is there.
std::string file_text(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Truncates an existing file. The stream closes on return, so the text is on hand for the next
// reader.
void put_file(const std::filesystem::path& p, const std::string& s) {
    std::ofstream f(p, std::ios::binary);
    f << s;
}

// The names of the temporary files in a folder.
std::vector<std::string> part_files(const std::filesystem::path& dir) {
    // Looks at this one folder without descending. The order of directory entries is unspecified,
    // so compare the result with an empty list, as the tests do, or sort it first.
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".part") out.push_back(e.path().filename().string());
    return out;
}

// A pattern for the temporary file of `final`: "<final>.<pid>.<8 hex digits>.part" (any
// pid: a death test's child has its own).
std::string temporary_pattern(const std::filesystem::path& final) {
    // Characters special to a regex get a backslash, so "x.dng" becomes "x\.dng" and its dot
    // cannot match another character. The result goes both to std::regex and to the death tests'
    // matcher, so keep to syntax that both accept.
    std::string out;
    for (char c : final.string()) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out + "\\.[0-9]+\\.[0-9a-f]{8}\\.part";
}

}  // namespace

TEST(DngWriter, LayoutOfAColourFile) {
    TempDir dir;
    auto path = dir / "out.dng";
    DngMeta meta = full_meta();
    PreviewImage preview = gray_image(5, 3);  // 45 bytes: 3 zero bytes before the raw SubIFD
    auto tiles = ramp_tiles(3);
    // 1000 x 700 needs 2 x 2 tiles of 512. The last argument is the order of appending, chosen to
    // differ from the tile numbers so that a table filled in order of arrival would be caught.
    ASSERT_TRUE(write_dng(path, 1000, 700, 3, tiles, meta, 1, preview, {3, 0, 2, 1}).ok());
    EXPECT_EQ(part_files(dir.path()), std::vector<std::string>{});
    Dng d = read_dng(path);

    // Tiles lie in the order appended; the table lists them by tile number.
    auto offsets = uints(d.raw.at(324)), counts = uints(d.raw.at(325));
    // ASSERT, since the lines below index four entries in both tables.
    ASSERT_EQ(offsets.size(), 4u);
    ASSERT_EQ(counts.size(), 4u);
    EXPECT_EQ(offsets[3], 8u);
    // Where the next item starts: a tile of odd length is followed by one pad byte, which its byte
    // count leaves out. A 101-byte tile at 8 ends at 110.
    auto end_of = [&](size_t k) { return offsets[k] + counts[k] + counts[k] % 2; };
    EXPECT_EQ(offsets[0], end_of(3));
    EXPECT_EQ(offsets[2], end_of(0));
    EXPECT_EQ(offsets[1], end_of(2));
    for (size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(offsets[k] % 2, 0u);
        if (counts[k] % 2) {
            EXPECT_EQ(d.bytes[offsets[k] + counts[k]], 0);
        }
        // Cut by the table's count alone, so the stream must decode without the pad byte.
        std::vector<uint8_t> stream(d.bytes.begin() + offsets[k], d.bytes.begin() + offsets[k] + counts[k]);
        auto dec = reference_decode(stream);
        ASSERT_EQ(dec.error, "");
        // Edge tiles are stored at full size too: tile 3 holds only 488 columns and 188 rows of
        // the image, yet decodes to 512 x 512.
        EXPECT_EQ(dec.width, 512u);
        EXPECT_EQ(dec.height, 512u);
        EXPECT_TRUE(dec.samples == tiles(k));
    }

    // The trailing block: preview at P, then the IFDs on 4-byte steps counted from P.
    uint32_t p = end_of(1);
    EXPECT_EQ(uints(d.ifd0.at(273)), std::vector<uint32_t>{p});
    EXPECT_EQ(uints(d.ifd0.at(279)), std::vector<uint32_t>{45});
    EXPECT_TRUE(std::equal(preview.bytes.begin(), preview.bytes.end(), d.bytes.begin() + p));
    // 45 preview bytes round up to 48. The steps count from P because P itself is only sure to be
    // even, which is also why the checks below subtract p before taking the remainder.
    EXPECT_EQ(d.raw.offset, p + 48);
    EXPECT_EQ((d.raw.offset - p) % 4, 0u);
    EXPECT_EQ((d.exif.offset - p) % 4, 0u);
    EXPECT_EQ((d.ifd0.offset - p) % 4, 0u);
    // IFD0 stores the offsets of the other two, and it comes last, after both of their places are
    // known.
    EXPECT_LT(d.raw.offset, d.exif.offset);
    EXPECT_LT(d.exif.offset, d.ifd0.offset);
    EXPECT_EQ(d.ifd0.end, d.bytes.size());  // the file ends with IFD0's value area
    // None of the three is chained to a further IFD, and TIFF requires the entries of an IFD in
    // ascending tag order, starting on an even offset.
    for (const TiffIfd* ifd : {&d.ifd0, &d.raw, &d.exif}) {
        EXPECT_EQ(ifd->next, 0u);
        EXPECT_TRUE(std::is_sorted(ifd->order.begin(), ifd->order.end()));
        EXPECT_EQ(ifd->offset % 2, 0u);
    }

    // The raw SubIFD.
    EXPECT_EQ(d.raw.order, (std::vector<uint16_t>{254, 256, 257, 258, 259, 262, 277, 284, 322, 323, 324, 325, 50714,
                                                  50717, 50718, 50719, 50720}));
    EXPECT_EQ(uints(d.raw.at(254)), std::vector<uint32_t>{0});
    EXPECT_EQ(uints(d.raw.at(256)), std::vector<uint32_t>{1000});
    EXPECT_EQ(uints(d.raw.at(257)), std::vector<uint32_t>{700});
    EXPECT_EQ(uints(d.raw.at(258)), (std::vector<uint32_t>{16, 16, 16}));
    // Type 3 is SHORT. Three of them take 6 bytes, more than the 4 that fit in an entry, so the
    // values go to the value area.
    EXPECT_EQ(d.raw.at(258).type, 3);
    EXPECT_EQ(uints(d.raw.at(259)), std::vector<uint32_t>{7});
    EXPECT_EQ(uints(d.raw.at(262)), std::vector<uint32_t>{34892});
    EXPECT_EQ(uints(d.raw.at(277)), std::vector<uint32_t>{3});
    EXPECT_EQ(uints(d.raw.at(322)), std::vector<uint32_t>{512});
    EXPECT_EQ(uints(d.raw.at(323)), std::vector<uint32_t>{512});
    EXPECT_EQ(uints(d.raw.at(50714)), (std::vector<uint32_t>{1024, 1024, 1024}));
    EXPECT_EQ(uints(d.raw.at(50717)), (std::vector<uint32_t>{65535, 65535, 65535}));
    // 6-byte values in the value area, with no pad byte after them.
    EXPECT_EQ(d.raw.at(50717).value_at, d.raw.at(50714).value_at + 6);
    EXPECT_EQ(rationals(d.raw.at(50718)), (std::vector<std::pair<int64_t, int64_t>>{{1, 1}, {1, 1}}));
    // The crop origin and size are multiplied by the scale, which is 1 here; the "crop at scale 2"
    // case shows the doubling.
    EXPECT_EQ(uints(d.raw.at(50719)), (std::vector<uint32_t>{8, 6}));
    EXPECT_EQ(uints(d.raw.at(50720)), (std::vector<uint32_t>{980, 680}));

    // IFD0.
    EXPECT_EQ(d.ifd0.order.size(), 19u + 8 - 1 + 3);  // no description
    EXPECT_EQ(uints(d.ifd0.at(254)), std::vector<uint32_t>{1});
    EXPECT_EQ(uints(d.ifd0.at(256)), std::vector<uint32_t>{5});
    EXPECT_EQ(uints(d.ifd0.at(257)), std::vector<uint32_t>{3});
    EXPECT_EQ(uints(d.ifd0.at(258)), (std::vector<uint32_t>{8, 8, 8}));
    EXPECT_EQ(uints(d.ifd0.at(259)), std::vector<uint32_t>{1});
    EXPECT_EQ(uints(d.ifd0.at(262)), std::vector<uint32_t>{2});
    EXPECT_FALSE(d.ifd0.has(270));
    EXPECT_EQ(text(d.ifd0.at(271)), "Canon");
    EXPECT_EQ(text(d.ifd0.at(272)), "Canon EOS 5D MarkII");
    EXPECT_EQ(uints(d.ifd0.at(274)), std::vector<uint32_t>{6});
    EXPECT_EQ(uints(d.ifd0.at(277)), std::vector<uint32_t>{3});
    EXPECT_EQ(uints(d.ifd0.at(278)), std::vector<uint32_t>{3});
    EXPECT_EQ(uints(d.ifd0.at(284)), std::vector<uint32_t>{1});
    EXPECT_EQ(text(d.ifd0.at(305)), "Quirn " QUIRN_VERSION);
    // The count includes the closing NUL: 6 characters of "Quirn ", 5 of version and 1 NUL. A
    // version string of another length needs a new number here.
    EXPECT_EQ(d.ifd0.at(305).count, 12u);
    EXPECT_EQ(text(d.ifd0.at(306)), "2024:05:17 14:03:59");
    EXPECT_EQ(text(d.ifd0.at(315)), "A. Photographer");
    EXPECT_EQ(uints(d.ifd0.at(50706)), (std::vector<uint32_t>{1, 4, 0, 0}));
    EXPECT_EQ(uints(d.ifd0.at(50707)), (std::vector<uint32_t>{1, 1, 0, 0}));
    // 50708 carries the spaced "Mark II" while 50709 and 272 keep the camera's own spelling, so
    // the names must not be merged.
    EXPECT_EQ(text(d.ifd0.at(50708)), "Canon EOS 5D Mark II");
    EXPECT_EQ(text(d.ifd0.at(50709)), "Canon EOS 5D MarkII");
    using R = std::vector<std::pair<int64_t, int64_t>>;
    // Fractions are written over 1000000 and whole numbers over 1, so 0.6844 is 684400/1000000
    // while 1 is 1/1.
    EXPECT_EQ(rationals(d.ifd0.at(50721)), (R{{684400, 1000000}, {-99600, 1000000}, {-85600, 1000000},
                                              {-387600, 1000000}, {1176100, 1000000}, {239600, 1000000},
                                              {-59300, 1000000}, {177200, 1000000}, {619800, 1000000}}));
    // These are reciprocals of the white balance multipliers: a multiplier of 1.5 gives 0.666667,
    // rounded to six places.
    EXPECT_EQ(rationals(d.ifd0.at(50728)), (R{{500000, 1000000}, {1, 1}, {666667, 1000000}}));
    EXPECT_EQ(rationals(d.ifd0.at(50730)), (R{{350000, 1000000}}));
    EXPECT_EQ(text(d.ifd0.at(50735)), "0123456789");
    EXPECT_EQ(uints(d.ifd0.at(50778)), std::vector<uint32_t>{21});
    EXPECT_EQ(uints(d.ifd0.at(50970)), std::vector<uint32_t>{2});

    // EXIF.
    EXPECT_EQ(d.exif.order, (std::vector<uint16_t>{33434, 33437, 34855, 36864, 36867, 37386, 42033, 42036}));
    EXPECT_EQ(rationals(d.exif.at(33434)), (R{{4000, 1000000}}));
    EXPECT_EQ(rationals(d.exif.at(33437)), (R{{5600000, 1000000}}));
    EXPECT_EQ(uints(d.exif.at(34855)), std::vector<uint32_t>{400});
    EXPECT_EQ(d.exif.at(36864).type, 7);
    EXPECT_EQ(text(d.exif.at(36864)), "0230");
    EXPECT_EQ(text(d.exif.at(36867)), "2024:05:17 14:03:59");
    EXPECT_EQ(rationals(d.exif.at(37386)), (R{{50, 1}}));
    EXPECT_EQ(text(d.exif.at(42033)), "0123456789");
    EXPECT_EQ(text(d.exif.at(42036)), "EF 50mm f/1.4 USM");
}

TEST(DngWriter, TileGridSizes) {
    struct Case {
        size_t w, h, tiles;
    };
    // The sizes probe the rounding up: 512 fits one tile exactly, 513 needs a second one across,
    // and 1025 x 1 needs three across for a single row of pixels.
    for (Case c : {Case{512, 512, 1}, Case{513, 512, 2}, Case{1000, 700, 4}, Case{1025, 1, 3}}) {
        SCOPED_TRACE(c.w);
        TempDir dir;
        auto r = create_dng_file(dir / "x.dng", c.w, c.h, 1);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->tiles_across() * r->tiles_down(), c.tiles);
        EXPECT_EQ(r->state->tiles.size(), c.tiles);
        // Tiles start after the 8-byte header. Until the file is finished the header is all zeros,
        // as the last check shows, because the offset of IFD0 is not known yet; an unfinished file
        // therefore cannot pass for a TIFF.
        EXPECT_EQ(r->state->position, 8u);
        EXPECT_TRUE(std::regex_match(r->temp_path.string(), std::regex(temporary_pattern(dir / "x.dng"))))
            << r->temp_path;
        EXPECT_EQ(file_text(r->temp_path), std::string(8, '\0'));
    }
}

TEST(DngWriter, MonochromeFileWithOneTile) {
    TempDir dir;
    auto path = dir / "mono.dng";
    DngMeta meta = full_meta();
    meta.description = "red filter";
    ASSERT_TRUE(write_dng(path, 512, 512, 1, ramp_tiles(1), meta, 1, gray_image(4, 4)).ok());
    Dng d = read_dng(path);
    // One tile: its offset and byte count stand in their entries.
    EXPECT_EQ(d.raw.at(324).value_at, d.raw.at(324).entry_at + 8);
    EXPECT_EQ(uints(d.raw.at(324)), std::vector<uint32_t>{8});
    EXPECT_EQ(d.raw.at(325).value_at, d.raw.at(325).entry_at + 8);
    for (uint16_t tag : {258, 50714, 50717}) {
        EXPECT_EQ(d.raw.at(tag).count, 1u);
        EXPECT_EQ(d.raw.at(tag).value_at, d.raw.at(tag).entry_at + 8);
    }
    EXPECT_EQ(uints(d.raw.at(258)), std::vector<uint32_t>{16});
    EXPECT_EQ(uints(d.raw.at(277)), std::vector<uint32_t>{1});
    EXPECT_EQ(text(d.ifd0.at(270)), "red filter");
    // One component marks the file as monochrome: the unique name gets a suffix, and the three
    // colour tags checked below are left out.
    EXPECT_EQ(text(d.ifd0.at(50708)), "Canon EOS 5D MarkII Monochrome (Quirn)");
    EXPECT_EQ(text(d.ifd0.at(50709)), "Canon EOS 5D MarkII");
    EXPECT_FALSE(d.ifd0.has(50721));
    EXPECT_FALSE(d.ifd0.has(50728));
    EXPECT_FALSE(d.ifd0.has(50778));
    // All 8 optional texts are present this time and no colour tags: 27.
    EXPECT_EQ(d.ifd0.order.size(), 19u + 8);
    std::vector<uint8_t> stream(d.bytes.begin() + 8, d.bytes.begin() + 8 + uints(d.raw.at(325))[0]);
    auto dec = reference_decode(stream);
    ASSERT_EQ(dec.error, "");
    EXPECT_EQ(dec.components, 1u);
    EXPECT_TRUE(dec.samples == ramp_tiles(1)(0));
}

TEST(DngWriter, EmptyTextsAreLeftOut) {
    TempDir dir;
    DngMeta meta;  // all texts empty, all numbers 0
    meta.wb = {1, 1, 1};
    ASSERT_TRUE(write_dng(dir / "e.dng", 600, 600, 3, constant_tiles(3, 1024), meta, 2, gray_image(2, 2)).ok());
    Dng d = read_dng(dir / "e.dng");
    // These are the 8 optional texts that the entry counts add or leave out. An empty one has no
    // entry at all, not an entry with an empty string.
    for (uint16_t tag : {270, 271, 272, 306, 315, 50708, 50709, 50735}) EXPECT_FALSE(d.ifd0.has(tag)) << tag;
    EXPECT_EQ(d.ifd0.order.size(), 19u + 3);
    EXPECT_EQ(text(d.ifd0.at(305)), "Quirn " QUIRN_VERSION);
    // With zero exposure values and no date, lens or serial, only the version tag is left in the
    // EXIF IFD, which is still written.
    EXPECT_EQ(d.exif.order, std::vector<uint16_t>{36864});
    // The fixed matrix when all nine entries are 0.
    using R = std::vector<std::pair<int64_t, int64_t>>;
    EXPECT_EQ(rationals(d.ifd0.at(50721)), (R{{3240600, 1000000}, {-1537200, 1000000}, {-498600, 1000000},
                                              {-968900, 1000000}, {1875800, 1000000}, {41500, 1000000},
                                              {55700, 1000000}, {-204000, 1000000}, {1057000, 1000000}}));
    EXPECT_EQ(rationals(d.ifd0.at(50730)), (R{{0, 1}}));
    // An orientation of 0 is not written as such but becomes 1, the upright default of TIFF.
    EXPECT_EQ(uints(d.ifd0.at(274)), std::vector<uint32_t>{1});
}

TEST(DngWriter, MetadataCases) {
    using R = std::vector<std::pair<int64_t, int64_t>>;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // One change to the full metadata and the check for what it affects. Using lambdas lets a row
    // touch any field and look in any of the three IFDs.
    struct Case {
        const char* name;
        std::function<void(DngMeta&)> set;
        std::function<void(const Dng&)> check;
    };
    // The rows mark out the edges of the conversions. A lens is dropped only if the whole text is
    // "unknown" in some mix of case; ISO is cut to a whole number (100.9 gives 100) and capped at
    // 65535; zero, negative or non-finite exposure values leave their tag out. The matrix entry
    // 1e-5 would be 10/1000000, but comes out as 0/1, so entries are rounded more coarsely first,
    // and the fixed matrix does not step in because the input was not all zero.
    const Case cases[] = {
        {"lens Unknown", [](DngMeta& m) { m.lens = "Unknown"; }, [](const Dng& d) { EXPECT_FALSE(d.exif.has(42036)); }},
        {"lens UNKNOWN", [](DngMeta& m) { m.lens = "UNKNOWN"; }, [](const Dng& d) { EXPECT_FALSE(d.exif.has(42036)); }},
        {"lens unknown lens", [](DngMeta& m) { m.lens = "unknown lens"; },
         [](const Dng& d) { EXPECT_EQ(text(d.exif.at(42036)), "unknown lens"); }},
        {"iso 0", [](DngMeta& m) { m.iso = 0; }, [](const Dng& d) { EXPECT_FALSE(d.exif.has(34855)); }},
        {"iso NaN", [&](DngMeta& m) { m.iso = nan; }, [](const Dng& d) { EXPECT_FALSE(d.exif.has(34855)); }},
        {"iso 100.9", [](DngMeta& m) { m.iso = 100.9f; },
         [](const Dng& d) { EXPECT_EQ(uints(d.exif.at(34855)), std::vector<uint32_t>{100}); }},
        {"iso 80000", [](DngMeta& m) { m.iso = 80000; },
         [](const Dng& d) { EXPECT_EQ(uints(d.exif.at(34855)), std::vector<uint32_t>{65535}); }},
        {"shutter 0", [](DngMeta& m) { m.shutter = 0; }, [](const Dng& d) { EXPECT_FALSE(d.exif.has(33434)); }},
        {"shutter negative", [](DngMeta& m) { m.shutter = -1; }, [](const Dng& d) { EXPECT_FALSE(d.exif.has(33434)); }},
        {"shutter infinite", [&](DngMeta& m) { m.shutter = inf; }, [](const Dng& d) { EXPECT_FALSE(d.exif.has(33434)); }},
        {"shutter NaN", [&](DngMeta& m) { m.shutter = nan; }, [](const Dng& d) { EXPECT_FALSE(d.exif.has(33434)); }},
        {"shutter 1/8000", [](DngMeta& m) { m.shutter = 1.0f / 8000; },
         [](const Dng& d) { EXPECT_EQ(rationals(d.exif.at(33434)), (R{{125, 1000000}})); }},
        {"shutter 30", [](DngMeta& m) { m.shutter = 30; },
         [](const Dng& d) { EXPECT_EQ(rationals(d.exif.at(33434)), (R{{30, 1}})); }},
        {"f 2.8", [](DngMeta& m) { m.aperture = 2.8f; },
         [](const Dng& d) { EXPECT_EQ(rationals(d.exif.at(33437)), (R{{2800000, 1000000}})); }},
        {"no aperture or focal length", [&](DngMeta& m) { m.aperture = 0; m.focal_length = nan; },
         [](const Dng& d) { EXPECT_FALSE(d.exif.has(33437)); EXPECT_FALSE(d.exif.has(37386)); }},
        {"baseline 0", [](DngMeta& m) { m.baseline_exposure = 0; },
         [](const Dng& d) { EXPECT_EQ(rationals(d.ifd0.at(50730)), (R{{0, 1}})); }},
        {"coated sensor", [](DngMeta& m) { m.sensor_code = 20; m.coating_code = 6; m.baseline_exposure = 1; },
         [](const Dng& d) { EXPECT_EQ(rationals(d.ifd0.at(50730)), (R{{-250000, 1000000}})); }},
        {"matrix 1e-5", [](DngMeta& m) { m.xyz_to_cam = {1e-5f, 0, 0, 0, 0, 0, 0, 0, 0}; },
         [](const Dng& d) { EXPECT_EQ(rationals(d.ifd0.at(50721)), R(9, {0, 1})); }},
        {"matrix NaN", [&](DngMeta& m) { m.xyz_to_cam = {nan, 0, 0, 0, 0, 0, 0, 0, 0}; },
         [](const Dng& d) {
             R want(9, {0, 1});
             // A NaN entry also reads as zero, but keeps the denominator of a fraction, unlike the
             // true zeros after it, which are 0/1.
             want[0] = {0, 1000000};
             EXPECT_EQ(rationals(d.ifd0.at(50721)), want);
         }},
        {"white balance", [](DngMeta& m) { m.wb = {0.5f, 1, 0.25f}; },
         [](const Dng& d) { EXPECT_EQ(rationals(d.ifd0.at(50728)), (R{{2, 1}, {1, 1}, {4, 1}})); }},
        {"crop at scale 2", [](DngMeta& m) { m.crop = {1, 2, 300, 200}; },
         [](const Dng& d) {
             EXPECT_EQ(uints(d.raw.at(50719)), (std::vector<uint32_t>{2, 4}));
             EXPECT_EQ(uints(d.raw.at(50720)), (std::vector<uint32_t>{600, 400}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Fresh metadata for each row, so no change carries over to the next.
        DngMeta meta = full_meta();
        c.set(meta);
        ASSERT_TRUE(write_dng(dir / "m.dng", 700, 500, 3, constant_tiles(3, 2000), meta, 2, gray_image(3, 2)).ok());
        c.check(read_dng(dir / "m.dng"));
    }
}

TEST(DngWriter, OddTilesArePaddedToEvenOffsets) {
    TempDir dir;
    // Noise tiles of varied lengths: look for tiles of both parities.
    auto tiles = [](size_t k) {
        std::mt19937 rng(unsigned(k) * 7 + 1);
        std::vector<uint16_t> v(512 * 512);
        // Tile k draws from k + 2 neighbouring values, 2 for tile 0 and 9 for tile 7, so the
        // encoded lengths differ. The seed depends on k alone and the standard fixes the output of
        // mt19937, which makes the tiles repeatable.
        for (auto& x : v) x = uint16_t(30000 + rng() % (k + 2));
        return v;
    };
    ASSERT_TRUE(write_dng(dir / "o.dng", 2048, 1024, 1, tiles, DngMeta{}, 1, gray_image(1, 1)).ok());
    Dng d = read_dng(dir / "o.dng");
    auto offsets = uints(d.raw.at(324)), counts = uints(d.raw.at(325));
    size_t odd = 0;
    for (size_t k = 0; k < offsets.size(); ++k) {
        EXPECT_EQ(offsets[k] % 2, 0u) << k;
        if (counts[k] % 2) {
            ++odd;
            EXPECT_EQ(d.bytes[offsets[k] + counts[k]], 0);
            EXPECT_EQ(d.bytes[offsets[k] + counts[k] - 1], 0xD9);  // the count ends at EOI
        }
        if (k + 1 < offsets.size()) {
            EXPECT_EQ(offsets[k + 1], offsets[k] + counts[k] + counts[k] % 2);
        }
    }
    // Both parities must turn up among the 8 tiles, or the padding checks above would pass without
    // testing anything. An encoder change that shifts the lengths may call for other seeds.
    EXPECT_GT(odd, 0u);
    EXPECT_LT(odd, offsets.size());
}

TEST(DngWriter, TilesFromManyThreads) {
    TempDir dir;
    const size_t w = 4096, h = 2048;  // 8 x 4 tiles
    auto tiles = noise_tiles(3, 11);
    auto out = create_dng_file(dir / "p.dng", w, h, 3);
    ASSERT_TRUE(out.ok());
    // Refers into out, so it must not be used after finish_dng has taken the output by move; the
    // threads are joined before that.
    DngOutput& o = *out;
    // Plain threads, so that a race checker sees every hand-over.
    std::atomic<size_t> next{0}, failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 6; ++t)
        workers.emplace_back([&] {
            for (size_t k; (k = next.fetch_add(1)) < 32;)
                if (!append_tile(o, k / 8, k % 8, tiles(k)).ok()) ++failures;
        });
    for (auto& t : workers) t.join();
    ASSERT_EQ(failures.load(), 0u);
    ASSERT_TRUE(finish_dng(std::move(*out), DngMeta{}, 1, gray_image(8, 4)).ok());
    Dng d = read_dng(dir / "p.dng");
    auto offsets = uints(d.raw.at(324)), counts = uints(d.raw.at(325));
    // No gaps or overlaps: sorted by offset, every tile starts where the one before ends.
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    for (size_t k = 0; k < 32; ++k) spans.push_back({offsets[k], counts[k]});
    std::sort(spans.begin(), spans.end());
    uint32_t at = 8;
    for (auto [off, n] : spans) {
        EXPECT_EQ(off, at);
        at = off + n + n % 2;
    }
    // The preview starts right where the last tile ends, so no space was reserved and left unused.
    EXPECT_EQ(uints(d.ifd0.at(273))[0], at);
    // Decoding every fifth tile keeps the test quick and still shows that the table entry of a
    // tile points at its own data, whichever thread wrote it and when.
    for (size_t k = 0; k < 32; k += 5) {
        std::vector<uint8_t> stream(d.bytes.begin() + offsets[k], d.bytes.begin() + offsets[k] + counts[k]);
        auto dec = reference_decode(stream);
        ASSERT_EQ(dec.error, "");
        EXPECT_TRUE(dec.samples == tiles(k)) << k;
    }
}

TEST(DngWriter, ReplacesAnExistingFileOnlyWhenFinished) {
    TempDir dir;
    auto path = dir / "keep.dng";
    put_file(path, "old picture");
    {
        auto out = create_dng_file(path, 600, 600, 3);
        ASSERT_TRUE(out.ok());
        ASSERT_TRUE(append_tile(*out, 0, 1, constant_tiles(3, 5)(0)).ok());
        EXPECT_TRUE(std::filesystem::exists(out->temp_path));
        // Dropped unfinished, as after a failed region.
    }
    // Leaving the block destroyed the output, which removed its temporary file; the target was
    // never opened for writing.
    EXPECT_EQ(part_files(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(file_text(path), "old picture");
    ASSERT_TRUE(write_dng(path, 600, 600, 3, constant_tiles(3, 5), DngMeta{}, 1, gray_image(1, 1)).ok());
    // The length is given because the fourth byte of the header is NUL, where a plain C string
    // would stop.
    EXPECT_EQ(file_text(path).substr(0, 4), std::string("II*\0", 4));
    EXPECT_EQ(part_files(dir.path()), std::vector<std::string>{});
}

TEST(DngWriter, TwoOutputsForOneNameWithoutReplacing) {
    // Two writers of one name, as two runs would be: each has a temporary file of its own;
    // the first to finish is kept whole, the second fails and leaves it alone.
    TempDir dir;
    auto path = dir / "both.dng";
    // The last argument forbids replacing. Both calls succeed, since the target is tested again
    // when the file is finished and not merely here.
    auto first = create_dng_file(path, 512, 512, 1, false);
    auto second = create_dng_file(path, 512, 512, 1, false);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_NE(first->temp_path, second->temp_path);
    ASSERT_TRUE(append_tile(*first, 0, 0, constant_tiles(1, 2000)(0)).ok());
    ASSERT_TRUE(append_tile(*second, 0, 0, constant_tiles(1, 3000)(0)).ok());
    ASSERT_TRUE(finish_dng(std::move(*first), DngMeta{}, 1, gray_image(1, 1)).ok());
    const std::string kept = file_text(path);
    Status late = finish_dng(std::move(*second), DngMeta{}, 1, gray_image(1, 1));
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().full(), path.string() + " exists already; use --force to replace it");
    EXPECT_EQ(file_text(path), kept);
    EXPECT_EQ(part_files(dir.path()), std::vector<std::string>{});

    // A file that appeared after the names were tested is kept too; with replacing allowed
    // the finished file takes its place.
    put_file(dir / "new.dng", "appeared");
    auto keep = create_dng_file(dir / "new.dng", 512, 512, 1, false);
    ASSERT_TRUE(keep.ok());
    ASSERT_TRUE(append_tile(*keep, 0, 0, constant_tiles(1, 2000)(0)).ok());
    EXPECT_FALSE(finish_dng(std::move(*keep), DngMeta{}, 1, gray_image(1, 1)).ok());
    EXPECT_EQ(file_text(dir / "new.dng"), "appeared");
    ASSERT_TRUE(write_dng(dir / "new.dng", 512, 512, 1, constant_tiles(1, 2000), DngMeta{}, 1, gray_image(1, 1)).ok());
    // Equal to the first file byte for byte: the same tiles and metadata give the same output,
    // with no file name or time of writing in it.
    EXPECT_EQ(file_text(dir / "new.dng"), kept);
    EXPECT_EQ(part_files(dir.path()), std::vector<std::string>{});
}

TEST(DngWriter, CreateErrors) {
    TempDir dir;
    // Three ways to have no usable name: a path ending in a slash, an empty path, and "..", whose
    // last part is not a file.
    auto no_name = create_dng_file(dir.path() / "", 512, 512, 3);
    ASSERT_FALSE(no_name.ok());
    EXPECT_EQ(no_name.error().full(), "the output needs a file name");
    EXPECT_EQ(create_dng_file("", 512, 512, 3).error().full(), "the output needs a file name");
    EXPECT_EQ(create_dng_file(dir / "..", 512, 512, 3).error().full(), "the output needs a file name");

    // The writer does not create missing folders. The message names the temporary file, the one
    // that could not be opened.
    auto missing = dir / "no such folder" / "x.dng";
    auto r = create_dng_file(missing, 512, 512, 3);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(std::regex_match(r.error().full(),
                                 std::regex("cannot write " + temporary_pattern(missing) +
                                            ": No such file or directory \\(os error 2\\)")))
        << r.error().full();
}

TEST(DngWriter, FolderNotWritable) {
    TempDir dir;
    auto locked = dir / "locked";
    std::filesystem::create_directory(locked);
    // Write permission is missing for all. Group and others keep read and search rights, because
    // the child may run as another user and still has to list the folder.
    std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                                             std::filesystem::perms::group_read | std::filesystem::perms::others_read |
                                             std::filesystem::perms::group_exec | std::filesystem::perms::others_exec);
    std::string want = "cannot write " + temporary_pattern(locked / "x.dng") + ": Permission denied \\(os error 13\\)";
    // Root passes every permission check: the child gives up its rights first.
    auto child = [&] {
            // A failed EXPECT in the child would not reach the parent, so each step that goes
            // wrong has its own exit code. _exit also skips destructors, which would otherwise
            // delete the folder that the parent still uses.
            if (geteuid() == 0 && setuid(65534) != 0) _exit(3);
            auto r = create_dng_file(locked / "x.dng", 512, 512, 3);
            if (r.ok()) _exit(4);
            fprintf(stderr, "%s\n", r.error().full().c_str());
            _exit(part_files(locked).empty() ? 0 : 5);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), want);
}

TEST(DngWriter, DiskFullWhileAppending) {
    TempDir dir;
    auto path = dir / "full.dng";
    put_file(path, "old picture");
    std::string want = "cannot write " + temporary_pattern(path) + ": File too large \\(os error 27\\)";
    // A file-size limit in a child stands in for a full disk.
    auto child = [&] {
            // Going over the limit raises SIGXFSZ, which would kill the process; with the signal
            // ignored, the write fails with error 27 instead, as the test expects.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit lim = {1500000, 1500000};
            if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(3);
            auto out = create_dng_file(path, 2048, 512, 3);
            if (!out.ok()) _exit(4);
            auto tiles = noise_tiles(3, 5);  // about 1.5 MB each: the first one fails
            Status s;
            for (size_t k = 0; k < 4 && s.ok(); ++k) s = append_tile(*out, 0, k, tiles(k));
            if (s.ok()) _exit(5);
            fprintf(stderr, "%s\n", s.error().full().c_str());
            // Later calls do not pretend that the file is whole.
            Status again = append_tile(*out, 0, 3, constant_tiles(3, 1024)(0));
            // The first error stays with the output and is repeated word for word, even for a
            // different tile.
            if (again.ok() || again.error().full() != s.error().full()) _exit(6);
            Status fin = finish_dng(std::move(*out), DngMeta{}, 1, gray_image(1, 1));
            if (fin.ok()) _exit(7);
            // The failed finish_dng must have removed the temporary file by itself, as no
            // destructor of this scope runs before _exit.
            if (!part_files(dir.path()).empty()) _exit(8);
            _exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), want);
    EXPECT_EQ(part_files(dir.path()), std::vector<std::string>{});
    EXPECT_EQ(file_text(path), "old picture");
}

TEST(DngWriter, SizeLimitOf32BitOffsets) {
    TempDir dir;
    auto tile = noise_tiles(3, 9)(0);
    // Encoding the tile beforehand gives its exact length, so that the end of the file can be set
    // to the byte. This relies on append_tile producing the same stream.
    size_t len = encode_tile(tile, 512, 512, 3).size();
    {
        auto out = create_dng_file(dir / "big.dng", 1024, 512, 3);
        ASSERT_TRUE(out.ok());
        // A hole up to just where this tile would make the file reach the limit.
        ASSERT_TRUE(test_seam::move_end_for_test(*out, kDngSizeLimit - len).ok());
        Status s = append_tile(*out, 0, 0, tile);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().full(), "the DNG would exceed 4 GB");
        EXPECT_EQ(std::filesystem::file_size(out->temp_path), 8u);  // nothing written
        // A refused tile leaves the position alone. Reaching the limit exactly is already too
        // much, so the largest allowed end is one byte lower.
        EXPECT_EQ(out->state->position, kDngSizeLimit - len);
    }
    EXPECT_EQ(part_files(dir.path()), std::vector<std::string>{});

    // Two bytes lower it fits; then the next tile does not, and the finished file's
    // offsets lie just below 4 GiB.
    auto out = create_dng_file(dir / "big.dng", 1024, 512, 3);
    ASSERT_TRUE(out.ok());
    uint64_t at = kDngSizeLimit - len - 2;
    ASSERT_TRUE(test_seam::move_end_for_test(*out, at).ok());
    ASSERT_TRUE(append_tile(*out, 0, 0, tile).ok());
    EXPECT_EQ(out->state->tiles[0].offset, at);
    uint64_t end = at + len + len % 2;
    Status s = append_tile(*out, 0, 1, constant_tiles(3, 1024)(0));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().full(), "the DNG would exceed 4 GB");
    EXPECT_EQ(std::filesystem::file_size(out->temp_path), end);
    // Unlike a failed write, a tile refused for its size does not spoil the output, which can
    // still be finished. It also shows that the limit leaves room for the preview and the IFDs
    // within 32-bit offsets.
    ASSERT_TRUE(finish_dng(std::move(*out), DngMeta{}, 1, gray_image(1, 1)).ok());
    std::ifstream f(dir / "big.dng", std::ios::binary);
    // Only the header is read, since the file has an apparent size of nearly 4 GB. IFD0 must start
    // after the tiles, but within 1000 bytes of them.
    std::vector<uint8_t> head(8);
    f.read(reinterpret_cast<char*>(head.data()), 8);
    EXPECT_GT(le32(head, 4), end);
    EXPECT_LT(le32(head, 4), end + 1000);
    std::filesystem::remove(dir / "big.dng");
}

TEST(DngWriter, MoveOntoAFolderFails) {
    TempDir dir;
    std::filesystem::create_directory(dir / "taken.dng");
    // The inner folder lets the last check show that the failed move did not clear the target.
    std::filesystem::create_directory(dir / "taken.dng" / "inside");
    Status s = write_dng(dir / "taken.dng", 512, 512, 1, constant_tiles(1, 1024), DngMeta{}, 1, gray_image(1, 1));
    ASSERT_FALSE(s.ok());
    // Here the error names the final file, not the temporary one, because it is the move that
    // fails; the second link of the chain is the cause beneath it.
    EXPECT_EQ(s.error().message(), "cannot write " + (dir / "taken.dng").string());
    EXPECT_EQ(s.error().chain().size(), 2u);
    EXPECT_EQ(part_files(dir.path()), std::vector<std::string>{});
    EXPECT_TRUE(std::filesystem::is_directory(dir / "taken.dng" / "inside"));
}

// GoogleTest runs suites whose names end in DeathTest before the others, so these children are
// forked before the threaded test has run.
TEST(DngWriterDeathTest, TileOutsideTheGridIsAFault) {
    TempDir dir;
    auto out = create_dng_file(dir / "f.dng", 1000, 700, 1);
    ASSERT_TRUE(out.ok());
    auto codes = constant_tiles(1, 0)(0);
    // Rows and columns count from 0 and the grid is 2 x 2, so 2 is the first index outside in each
    // direction. Such a call ends the process instead of returning a Status, as does a tile of the
    // wrong size.
    EXPECT_DEATH((void)append_tile(*out, 2, 0, codes), "outside");
    EXPECT_DEATH((void)append_tile(*out, 0, 2, codes), "outside");
    EXPECT_DEATH((void)append_tile(*out, 0, 0, std::span(codes).first(100)), "512 x 512");
}
