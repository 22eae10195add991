/*
 * Checks how numbers, directory entries and camera names become the bytes and strings of a DNG
 * file. The number and name tests each run a table of inputs and expected outputs through one
 * function and print the input on failure. The directory test writes eight unsorted entries behind
 * a few existing bytes and compares the result byte by byte, so its expected offsets hang
 * together: changing the length of one value moves the values behind it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dng/dng.hpp"

using namespace quirn;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
// Widening a float to double exposes its rounding error, so 2.8f would arrive as 2.79999995.
// Rounding to six decimals gives back 2.8, which then encodes as 2800000/1000000.
double six(float x) { return std::round(double(x) * 1e6) / 1e6; }
}  // namespace

TEST(EncodeRational, Cases) {
    // Whole numbers take denominator 1, others 1000000 without reducing the fraction. A numerator
    // that would grow too large costs the denominator powers of ten: 12345.678 would need
    // 12345678000, so it becomes 1234567800/100000. Negative values and NaN give 0/1, and values
    // beyond 32 bits stop at 4294967295.
    const std::pair<double, std::pair<uint32_t, uint32_t>> cases[] = {
        {0.004, {4000, 1000000}},
        {5.6, {5600000, 1000000}},
        {50, {50, 1}},
        {0, {0, 1}},
        {-3, {0, 1}},
        {kNaN, {0, 1}},
        {six(0.000125f), {125, 1000000}},  // 1/8000 s
        {six(30.0f), {30, 1}},
        {six(2.8f), {2800000, 1000000}},
        {1.0 / 0.25, {4, 1}},
        {1234.5678, {1234567800, 1000000}},
        {12345.678, {1234567800, 100000}},  // scaled down to stay below 4e9
        {3999999999.0, {3999999999u, 1}},
        {3999999999.5, {4000000000u, 1}},
        {4e9, {4000000000u, 1}},
        {5e9, {4294967295u, 1}},
        {kInf, {4294967295u, 1}},
    };
    for (auto [v, want] : cases) EXPECT_EQ(encode_rational(v), want) << v;
}

TEST(EncodeSrational, Cases) {
    // The signed form scales in the same way but against the 31-bit limit. It differs for NaN,
    // which keeps the denominator 1000000, and it saturates symmetrically at plus and minus
    // 2147483647, so -2147483648 is not the result for -3e9 or minus infinity.
    const std::pair<double, std::pair<int32_t, int32_t>> cases[] = {
        {-0.25, {-250000, 1000000}},
        {1, {1, 1}},
        {0, {0, 1}},
        {-7, {-7, 1}},
        {kNaN, {0, 1000000}},
        {double(0.35f), {350000, 1000000}},
        {1.8758, {1875800, 1000000}},
        {-1234.5678, {-1234567800, 1000000}},
        {12345.678, {1234567800, 100000}},
        {3e9, {2147483647, 1}},
        {-3e9, {-2147483647, 1}},
        {-kInf, {-2147483647, 1}},
    };
    for (auto [v, want] : cases) EXPECT_EQ(encode_srational(v), want) << v;
}

TEST(CodeOf, Cases) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // The code is x * 64511 + 1024.5 cut to an integer and held within 0 to 65535. Small negative
    // inputs therefore survive below 1024: -0.0158 gives -1019.27 + 1024.5 = 5.23, so 5. NaN has
    // to land on 0.
    const std::pair<float, int> cases[] = {
        {0.0f, 1024}, {1.0f, 65535}, {0.5f, 33280}, {1.0f / 64511, 1025}, {-0.0158f, 5},
        {-1.0f, 0},   {2.0f, 65535}, {nan, 0},      {inf, 65535},        {-inf, 0},
        {0.25f, 17152},  // 16127.75 + 1024.5 = 17152.25
    };
    for (auto [x, c] : cases) EXPECT_EQ(code_of(x), c) << x;
    // Read back as (c - 1024) / 64511, every code in range returns to itself.
    for (int c = 1024; c <= 65535; ++c) ASSERT_EQ(code_of((float(c) - 1024.0f) / 64511.0f), c);
}

TEST(WriteIfd, EntriesValuesAndOffsets) {
    // Padding is counted from the start of the block, not of the file: 5 bytes grow to 8, although
    // the file offset 1010 is no multiple of 4.
    std::vector<uint8_t> block = {9, 9, 9, 9, 9};  // 5 bytes before: 3 pad bytes follow
    // The tags are deliberately out of order, since write_ifd has to sort them, and the values
    // outside the entries must follow the sorted order too.
    std::vector<IfdEntry> e = {
        IfdEntry::ascii(305, "Quirn " QUIRN_VERSION),
        IfdEntry::shorts(259, {7}),
        IfdEntry::shorts(258, {16, 16, 16}),  // 6 bytes: value area, even, no pad
        IfdEntry::ascii(271, "Sony"),         // 5 bytes with its 0: value area, padded
        IfdEntry::longs(324, {77}),           // 4 bytes stand in the entry
        IfdEntry::bytes(50706, {1, 4, 0, 0}),
        IfdEntry::undefined(36864, {'0', '2', '3', '0'}),
        IfdEntry::rationals(50718, {1, 1}),
    };
    const uint32_t base = 1002;
    uint32_t at = write_ifd(e, block, base);
    EXPECT_EQ(at, base + 8);
    ASSERT_EQ(block.size() % 2, 0u);
    auto entry = [&](size_t i) {
        // write_ifd returns a file offset, so base comes off to index the block. The 2 skips the
        // entry count; entry 1 starts at 8 + 2 + 12 = 22.
        size_t p = at - base + 2 + 12 * i;
        return std::vector<uint8_t>(block.begin() + p, block.begin() + p + 12);
    };
    EXPECT_EQ(std::vector<uint8_t>(block.begin() + 5, block.begin() + 8), (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_EQ(block[8], 8);
    EXPECT_EQ(block[9], 0);
    // Sorted: 258, 259, 271, 305, 324, 36864, 50706, 50718.
    uint32_t values = at + 2 + 12 * 8 + 4;
    auto le = [](uint32_t v) {
        return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    };
    auto with = [](std::vector<uint8_t> head, std::vector<uint8_t> tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    // An entry is tag, type, count and value, all little-endian: tag 258 is 0x0102 and so reads 02
    // 01. Three shorts need 6 bytes, more than the entry's 4, so the last field holds a file
    // offset instead.
    EXPECT_EQ(entry(0), with({0x02, 0x01, 0x03, 0x00, 3, 0, 0, 0}, le(values)));
    // A single short fits in the entry and sits in the low bytes of the value field, with zeros
    // behind it.
    EXPECT_EQ(entry(1), (std::vector<uint8_t>{0x03, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00}));
    EXPECT_EQ(entry(2), with({0x0F, 0x01, 0x02, 0x00, 5, 0, 0, 0}, le(values + 6)));
    // The count 12 is 6 characters of "Quirn ", the version and the closing 0, so it holds for a
    // version string of five characters. Another length changes this count and can also move the
    // rationals expected at values + 24.
    EXPECT_EQ(entry(3), with({0x31, 0x01, 0x02, 0x00, 0x0C, 0x00, 0x00, 0x00}, le(values + 12)));
    EXPECT_EQ(entry(4), (std::vector<uint8_t>{0x44, 0x01, 0x04, 0x00, 1, 0, 0, 0, 77, 0, 0, 0}));
    EXPECT_EQ(entry(5), (std::vector<uint8_t>{0x00, 0x90, 0x07, 0x00, 4, 0, 0, 0, '0', '2', '3', '0'}));
    EXPECT_EQ(entry(6), (std::vector<uint8_t>{0x12, 0xC6, 0x01, 0x00, 4, 0, 0, 0, 1, 4, 0, 0}));
    EXPECT_EQ(entry(7), with({0x1E, 0xC6, 0x05, 0x00, 2, 0, 0, 0}, le(values + 24)));
    // Here values is 1010 + 2 + 96 + 4 = 1112, so v is 110. The four bytes before it are the
    // offset of the next directory, and 0 ends the chain.
    size_t v = values - base;
    EXPECT_EQ(std::vector<uint8_t>(block.begin() + v - 4, block.begin() + v), (std::vector<uint8_t>{0, 0, 0, 0}));
    // The two zeros after "Sony" differ in kind: the first ends the string and is part of its
    // count of 5, the second pads the value to an even length.
    std::vector<uint8_t> area = {16, 0, 16, 0, 16, 0, 'S', 'o', 'n', 'y', 0, 0};
    for (char c : std::string("Quirn " QUIRN_VERSION)) area.push_back(uint8_t(c));
    area.push_back(0);
    for (int i = 0; i < 2; ++i) area.insert(area.end(), {1, 0, 0, 0, 1, 0, 0, 0});
    EXPECT_EQ(std::vector<uint8_t>(block.begin() + v, block.end()), area);
}

TEST(CameraText, Cases) {
    struct Case {
        const char* make;
        const char* model;
        const char* text;
    };
    // A model that already begins with the first word of the make, whatever the case, stands
    // alone; otherwise make and model are joined by a space. An empty make adds no space, but an
    // empty model leaves one at the end.
    const Case cases[] = {
        {"ABC Corporation", "ABC X1", "ABC X1"},
        {"Maker", "M10", "Maker M10"},
        {"NIKON CORPORATION", "NIKON D850", "NIKON D850"},
        {"  nikon  corp ", "Nikon Z 8", "Nikon Z 8"},
        {"", "X100", "X100"},
        {"Fujifilm", "", "Fujifilm "},
        {"ÉCLAIR Cameras", "éclair ACL", "éclair ACL"},  // lower case beyond ASCII
        {"Leica", "LEICA Q2", "LEICA Q2"},
    };
    for (auto& c : cases) {
        DngMeta m;
        m.make = c.make;
        m.model = c.model;
        EXPECT_EQ(camera_text(m), c.text) << c.make << " / " << c.model;
    }
}

TEST(UniqueCameraText, RulesInOrder) {
    struct Case {
        const char* name;
        size_t samples;
        const char* make;
        const char* model;
        const char* unique;
        int sensor, coating;
        const char* text;
    };
    // Rows are built so that several rules could apply and the earlier one must win. One sample
    // per pixel beats everything, even a given unique name and a coating. For the coated sensor,
    // 100 comes from the model, and 20 and 6 from the two codes. A coating of 0 or a sensor code
    // of 18 falls through to the unique name, or to make and model when that is empty.
    const Case cases[] = {
        {"monochrome", 1, "Hasselblad", "X1D II 50C", "Hasselblad X1D II", 20, 6, "Hasselblad X1D II 50C Monochrome (Quirn)"},
        {"X1D", 3, "HASSELBLAD", "X1D-50c", "whatever", 0, 0, "Hasselblad X1D-50"},
        {"x1d is case-sensitive", 3, "Hasselblad", "x1d", "", 0, 0, "Hasselblad x1d"},
        {"coated sensor", 3, "hasselblad", "H6D-100c", "H6D", 20, 6, "Hasselblad 100-20-Coated6"},
        {"50 class", 3, "Hasselblad", "H5D-50c", "", 15, 1, "Hasselblad 50-15-Coated1"},
        {"uncoated", 3, "Hasselblad", "H6D-100c", "Hasselblad H6D-100c", 20, 0, "Hasselblad H6D-100c"},
        {"unknown sensor", 3, "Hasselblad", "H6D-100c", "", 18, 2, "Hasselblad H6D-100c"},
        {"not hasselblad", 3, "Hasselblad AB", "H6D", "U", 20, 6, "U"},
        {"unique model", 3, "Sony", "ILCE-7RM4", "Sony ILCE-7RM4", 0, 0, "Sony ILCE-7RM4"},
        {"MarkII", 3, "Canon", "Canon EOS 5D MarkII", "", 0, 0, "Canon EOS 5D Mark II"},
        {"MarkIII", 3, "Canon", "Canon EOS 5D MarkIII", "", 0, 0, "Canon EOS 5D Mark III"},
        {"spaced MarkII", 3, "Canon", "Canon EOS 5D  MarkII", "", 0, 0, "Canon EOS 5D  Mark II"},
        {"nothing", 3, "", "", "", 0, 0, ""},
    };
    for (auto& c : cases) {
        DngMeta m;
        m.make = c.make;
        m.model = c.model;
        m.unique_model = c.unique;
        m.sensor_code = c.sensor;
        m.coating_code = c.coating;
        EXPECT_EQ(unique_camera_text(m, c.samples), c.text) << c.name;
    }
}
