/*
 * Draws contact sheets from small synthetic thumbnails and checks pixels and rectangles of them,
 * then writes sheets as JPEG files and decodes them again for comparison. The layout tests
 * recompute each position from the thumbnail size and compare colours exactly, without any file.
 * The file tests work in a scratch folder and also look at what is left there after success and
 * after failure. The numbers follow from one cell, which is the thumbnail plus 16 pixels across
 * and 64 down, with 16 more closing the sheet at the right and at the bottom.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "preview/sheet.hpp"
#include "sheet_oracle.hpp"

using namespace quirn;
using namespace quirn::test;

namespace {

PreviewImage solid(size_t w, size_t h, uint8_t r, uint8_t g, uint8_t b) {
    PreviewImage p{{}, w, h};
    for (size_t i = 0; i < w * h; ++i) p.bytes.insert(p.bytes.end(), {r, g, b});
    return p;
}

struct Px {
    uint8_t r, g, b;
    bool operator==(const Px&) const = default;
};

// Rows are packed without padding, three bytes a pixel: pixel (2, 1) of a picture 10 wide starts
// at byte 36. x must stay below the width, since a larger one would read from the next row.
Px at(const PreviewImage& s, size_t x, size_t y) {
    const uint8_t* p = &s.bytes[(y * s.width + x) * 3];
    return {p[0], p[1], p[2]};
}

const Px kWhite{255, 255, 255};
const Px kBlack{0, 0, 0};

// The end coordinates are exclusive, so neighbouring rectangles can share an edge value. An empty
// rectangle passes.
bool all_of(const PreviewImage& s, size_t x0, size_t y0, size_t x1, size_t y1, Px want) {
    for (size_t y = y0; y < y1; ++y)
        for (size_t x = x0; x < x1; ++x)
            if (!(at(s, x, y) == want)) return false;
    return true;
}

size_t black_in(const PreviewImage& s, size_t x0, size_t y0, size_t x1, size_t y1) {
    size_t n = 0;
    for (size_t y = y0; y < y1; ++y)
        for (size_t x = x0; x < x1; ++x) n += at(s, x, y) == kBlack;
    return n;
}

// Thumbnail k gets its own colour, so one drawn in the wrong cell is noticed: k = 0 is (5, 200,
// 77) and k = 16 is (165, 40, 77). The constant blue keeps them apart from white ground and black
// dots. Green would wrap below zero from k = 21.
std::vector<Thumbnail> colored(size_t n, size_t c, size_t d) {
    std::vector<Thumbnail> t;
    for (size_t k = 0; k < n; ++k)
        t.push_back({"", solid(c, d, uint8_t(10 * k + 5), uint8_t(200 - 10 * k), 77)});
    return t;
}

}  // namespace

TEST(ContactSheet, LayoutOfTheWorkedExample) {
    // 857 x 571 thumbnails (a 6000 x 4000 picture), seven and eight of them: two rows.
    for (size_t n : {7u, 8u}) {
        auto thumbs = colored(n, 857, 571);
        PreviewImage s = draw_contact_sheet(thumbs, 4);
        // Four cells of 857 + 16 and the closing 16 make 3508; two rows of 571 + 64 and the
        // closing 16 make 1286.
        ASSERT_EQ(s.width, 3508u);
        ASSERT_EQ(s.height, 1286u);
        ASSERT_EQ(s.bytes.size(), 3508u * 1286 * 3);
        for (size_t k = 0; k < n; ++k) {
            SCOPED_TRACE(k);
            // For k = 5, column 1 of row 1, this gives x = 16 + 873 = 889 and y = 635 + 64 = 699.
            size_t x = 16 + (k % 4) * 873, y = (k / 4) * 635 + 64;
            Px want{uint8_t(10 * k + 5), uint8_t(200 - 10 * k), 77};
            EXPECT_TRUE(all_of(s, x, y, x + 857, y + 571, want));
            EXPECT_EQ(at(s, x - 1, y), kWhite);
            EXPECT_EQ(at(s, x + 857, y + 570), kWhite);
            EXPECT_TRUE(all_of(s, x, y - 8, x + 857, y, kWhite));  // the gap under the label
            // Under the first row 24 white pixels (635 to 659) lead to the next label. Under the
            // second only the closing 16 (1270 to 1286) exist, and 24 would run past the picture.
            EXPECT_TRUE(all_of(s, x, y + 571, x + 857, y + 571 + (k / 4 ? 16 : 24), kWhite));
        }
        EXPECT_TRUE(all_of(s, 0, 0, 3508, 24, kWhite));
        EXPECT_TRUE(all_of(s, 3492, 0, 3508, 1286, kWhite));
        EXPECT_TRUE(all_of(s, 0, 1270, 3508, 1286, kWhite));
        if (n == 7) {
            // Seven thumbnails leave the eighth cell empty, and it must be filled with white like
            // the margins.
            EXPECT_TRUE(all_of(s, 16 + 3 * 873, 635, 3508, 1286, kWhite));
        }
    }
}

TEST(ContactSheet, OneThumbnailAndFiveRows) {
    PreviewImage one = draw_contact_sheet(colored(1, 3, 2), 4);
    // A single thumbnail still gets a sheet of four columns, 92 pixels wide.
    EXPECT_EQ(one.width, 4u * 19 + 16);
    EXPECT_EQ(one.height, 2u + 64 + 16);
    PreviewImage many = draw_contact_sheet(colored(17, 3, 2), 4);
    // 17 thumbnails need a fifth row that holds only index 16, whose colour is looked up next.
    EXPECT_EQ(many.height, 5u * 66 + 16);
    EXPECT_EQ(at(many, 16, 4 * 66 + 64), (Px{165, 40, 77}));
}

TEST(ContactSheet, LabelsAreTheFontAtFourPixelsADotAndCutAtThePicture) {
    const size_t c = 100, x0 = 16, top = 24;
    // Four characters of 32 pixels need 128, but the picture is 100 wide, so the last character
    // keeps only its first 4 columns.
    std::vector<Thumbnail> t{{"__ _", solid(c, 10, 9, 9, 9)}, {"L", solid(c, 10, 9, 9, 9)}};
    PreviewImage s = draw_contact_sheet(t, 4);
    // The underscore is the glyph's bottom row: 4 rows of black, 32 pixels a character.
    EXPECT_TRUE(all_of(s, x0, top, x0 + 64, top + 28, kWhite));
    EXPECT_TRUE(all_of(s, x0, top + 28, x0 + 64, top + 32, kBlack));
    // The space advances without drawing; the fourth character is cut at 100 pixels.
    EXPECT_TRUE(all_of(s, x0 + 64, top, x0 + 96, top + 32, kWhite));
    EXPECT_TRUE(all_of(s, x0 + 96, top + 28, x0 + c, top + 32, kBlack));
    // The 16 pixels between the two cells stay white over the full height, so a long label cannot
    // run into its neighbour.
    EXPECT_TRUE(all_of(s, x0 + c, 0, x0 + c + 16, s.height, kWhite));
    // "L": its stroke on the left and its bar at the bottom, so columns run left to right.
    const size_t x1 = x0 + c + 16;
    // A mirrored glyph would fail here, and one drawn upside down would fail the next check.
    EXPECT_GT(black_in(s, x1, top, x1 + 16, top + 32), black_in(s, x1 + 16, top, x1 + 32, top + 32));
    EXPECT_GT(black_in(s, x1, top + 16, x1 + 32, top + 32), black_in(s, x1, top, x1 + 32, top + 16));
    // Every dot is a 4 x 4 block on the glyph's grid.
    for (size_t y = top; y < top + 32; y += 4)
        for (size_t x = x1; x < x1 + 32; x += 4) {
            size_t n = black_in(s, x, y, x + 4, y + 4);
            EXPECT_TRUE(n == 0 || n == 16) << x << "," << y;
        }
    EXPECT_GT(black_in(s, x1, top, x1 + 32, top + 32), 0u);
}

TEST(ContactSheet, CharactersOutsideTheFontAdvanceWithoutDrawing) {
    // Each label is one character without a glyph, then an underscore. The underscore must land in
    // the second cell, 48 to 80, so a character of two or three bytes advances once and not once
    // per byte.
    for (std::string label : {"\xc3\xa9_", "\xff_", "\t_", "\xe2\x82\xac_"}) {
        SCOPED_TRACE(label);
        PreviewImage s = draw_contact_sheet(std::vector<Thumbnail>{{label, solid(200, 4, 1, 2, 3)}}, 4);
        EXPECT_TRUE(all_of(s, 16, 24, 48, 56, kWhite));
        EXPECT_TRUE(all_of(s, 48, 52, 80, 56, kBlack));
        EXPECT_TRUE(all_of(s, 80, 24, s.width, 56, kWhite));
    }
}

TEST(ContactSheet, JpegDecodesToTheDrawnSheetAtFullColorResolution) {
    ScratchDir dir("quirn-sheet-");
    // A smooth picture, and one of single columns alternating red and blue that chroma
    // subsampling would turn purple.
    PreviewImage smooth{{}, 120, 80}, stripes{{}, 120, 80};
    for (size_t y = 0; y < 80; ++y)
        for (size_t x = 0; x < 120; ++x) {
            // The largest values are 238, 237 and 198, so no channel wraps and the gradients have
            // no jumps.
            smooth.bytes.insert(smooth.bytes.end(), {uint8_t(2 * x), uint8_t(3 * y), uint8_t(x + y)});
            stripes.bytes.insert(stripes.bytes.end(), {uint8_t(x % 2 ? 0 : 255), 0, uint8_t(x % 2 ? 255 : 0)});
        }
    std::vector<Thumbnail> t{{"color", smooth}, {"red", stripes}};
    auto path = dir / "a_filters.jpg";
    ASSERT_TRUE(write_contact_sheet(path, t, 4));
    // The sheet goes through a file with this suffix, which must be gone once the final name
    // exists.
    EXPECT_FALSE(std::filesystem::exists(dir / "a_filters.jpg.part"));
    DecodedJpeg j = decode_jpeg_file(path);
    ASSERT_EQ(j.error, "");
    PreviewImage drawn = draw_contact_sheet(t, 4);
    ASSERT_EQ(size_t(j.width), drawn.width);
    ASSERT_EQ(size_t(j.height), drawn.height);
    EXPECT_EQ(j.subsampling, TJSAMP_444);
    double sum = 0;
    int worst = 0;
    for (size_t i = 0; i < j.rgb.size(); ++i) {
        int e = std::abs(int(j.rgb[i]) - int(drawn.bytes[i]));
        sum += e;
        worst = std::max(worst, e);
    }
    EXPECT_LT(sum / j.rgb.size(), 1.0);
    EXPECT_LT(worst, 64);  // ringing at the black-on-white label edges only
    // The striped picture is in the second cell, 120 + 16 = 136 pixels further right.
    const size_t x0 = 16 + 136, y0 = 64;
    for (size_t y = y0 + 10; y < y0 + 70; y += 7)
        for (size_t x = x0 + 8; x < x0 + 112; ++x) {
            const uint8_t* p = &j.rgb[(y * j.width + x) * 3];
            bool red = (x - x0) % 2 == 0;
            // Counted from the picture's left edge, even columns are red and odd ones blue.
            // Averaged chroma would pull both channels towards each other and miss these limits.
            EXPECT_GT(red ? p[0] : p[2], 200) << x << "," << y;
            EXPECT_LT(red ? p[2] : p[0], 56) << x << "," << y;
        }
}

TEST(ContactSheet, ReplacesAnEarlierSheet) {
    ScratchDir dir("quirn-sheet-");
    auto path = dir / "s.jpg";
    // The temporary stream closes at the end of the statement, so the old content is on disk
    // before the sheet is written.
    std::ofstream(path) << "an earlier sheet";
    ASSERT_TRUE(write_contact_sheet(path, colored(2, 20, 10), 4));
    EXPECT_EQ(decode_jpeg_file(path).error, "");
    EXPECT_EQ(decode_jpeg_file(path).width, 4 * 36 + 16);
}

TEST(ContactSheet, MissingFolderIsAnErrorWithItsCause) {
    ScratchDir dir("quirn-sheet-");
    auto path = dir / "gone" / "s.jpg";
    Status r = write_contact_sheet(path, colored(1, 20, 10), 4);
    ASSERT_FALSE(r);
    // The chain holds the message first and then the system's cause. The missing folder must not
    // be created on the way.
    ASSERT_EQ(r.error().chain().size(), 2u);
    EXPECT_EQ(r.error().message(), "cannot write " + path.string());
    EXPECT_EQ(r.error().chain()[1], "No such file or directory (os error 2)");
    EXPECT_FALSE(std::filesystem::exists(dir / "gone"));
}

TEST(ContactSheet, AFailedWriteLeavesNoPartialFile) {
    ScratchDir dir("quirn-sheet-");
    // The final name is a folder, so the finished file cannot be moved there.
    auto path = dir / "s.jpg";
    std::filesystem::create_directories(path / "inside");
    Status r = write_contact_sheet(path, colored(1, 20, 10), 4);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cannot write " + path.string());
    // Only the length is checked, as the wording of the cause is left to the system.
    EXPECT_GE(r.error().chain().size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(dir / "s.jpg.part"));
    EXPECT_TRUE(std::filesystem::is_directory(path / "inside"));
}

// JPEG stores each side in 16 bits, and this sheet would be 65680 wide. The thumbnail is one pixel
// high, so the drawn sheet has only 81 rows.
TEST(ContactSheet, ATooLargeSheetIsTheEncodersError) {
    ScratchDir dir("quirn-sheet-");
    auto path = dir / "s.jpg";
    std::ofstream(path) << "an earlier sheet";
    // 4 x (16400 + 16) + 16 pixels across: past what a JPEG can hold.
    Status r = write_contact_sheet(path, colored(1, 16400, 1), 4);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message(), "");
    EXPECT_FALSE(std::filesystem::exists(dir / "s.jpg.part"));
    // The earlier sheet must survive, so the final name may not be touched before encoding has
    // succeeded.
    std::ifstream f(path);
    std::string kept((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, "an earlier sheet");
}
