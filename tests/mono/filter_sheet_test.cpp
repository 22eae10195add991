// The contact sheet of a colour DNG: thumbnail sizes, the order of the looks, the common
// gain of the gray thumbnails, and the written JPEG.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "../preview/sheet_oracle.hpp"
#include "color_dng.hpp"
#include "mono/mono.hpp"

using namespace quirn;
using namespace quirn::test;

namespace {

// A flat mid-gray picture, made without a colour function (the large sizes).
ColorDng flat(size_t w, size_t h) {
    ColorDng dng;
    dng.width = w;
    dng.height = h;
    dng.meta = fixture::merged_meta(w, h);
    dng.codes.assign(w * h * 3, 20000);
    return dng;
}

std::vector<std::string> labels(const std::vector<Thumbnail>& t) {
    std::vector<std::string> out;
    for (const auto& x : t) out.push_back(x.label);
    return out;
}

double value_of(uint16_t code) { return (double(code) - 1024.0) / 64511.0; }

int gray_at(const Thumbnail& t, size_t x, size_t y) {
    const uint8_t* p = &t.picture.bytes[(y * t.picture.width + x) * 3];
    EXPECT_TRUE(p[0] == p[1] && p[1] == p[2]);
    return p[0];
}

}  // namespace

TEST(FilterSheet, ThumbnailSizes) {
    struct Case {
        size_t w, h, c, d;
    };
    // 6000 x 4000: blocks of 7; 900 x 600: the full size; 901 wide: blocks of 2.
    for (Case k : {Case{6000, 4000, 857, 571}, Case{900, 600, 900, 600}, Case{901, 10, 450, 5},
                   Case{2000, 3, 666, 1}, Case{4000, 6000, 571, 857}}) {
        SCOPED_TRACE(testing::Message() << k.w << " x " << k.h);
        auto t = filter_thumbnails(flat(k.w, k.h), {});
        ASSERT_TRUE(t);
        ASSERT_EQ(t->size(), 7u);
        for (const auto& x : *t) {
            EXPECT_EQ(x.picture.width, k.c);
            EXPECT_EQ(x.picture.height, k.d);
            EXPECT_EQ(x.picture.bytes.size(), k.c * k.d * 3);
        }
    }
    const Mix mix = parse_mix("0.6,0.4,0").value();
    auto t = filter_thumbnails(flat(6000, 4000), std::vector<Mix>{mix});
    ASSERT_TRUE(t);
    PreviewImage sheet = draw_contact_sheet(*t, kSheetColumns);
    EXPECT_EQ(sheet.width, 3508u);
    EXPECT_EQ(sheet.height, 1286u);
}

TEST(FilterSheet, ColorFirstThenTheSixFiltersThenTheMix) {
    const std::vector<Mix> extra{{"red", {1, 0, 0}}, {"mi", {1, 0, 0}}, parse_mix("0.6,0.4,0").value()};
    auto t = filter_thumbnails(flat(90, 60), extra);
    ASSERT_TRUE(t);
    EXPECT_EQ(labels(*t), (std::vector<std::string>{"color", "neutral", "yellow", "orange", "red", "green",
                                                    "blue", "mix_60_40_0"}));
    auto plain = filter_thumbnails(flat(90, 60), {});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->size(), 7u);
}

TEST(FilterSheet, GrayLooksShareTheNeutralGain) {
    // A blue sky over green grass; no colour matrix, so the neutral weights are 0.25, 0.70,
    // 0.05; white balance 2, 1, 1.5.
    DngMeta meta = fixture::merged_meta(300, 200);
    meta.xyz_to_cam = {};
    meta.wb = {2.0f, 1.0f, 1.5f};
    const std::array<float, 3> sky{0.05f, 0.2f, 0.3f}, grass{0.1f, 0.5f, 0.2f};
    ColorDng dng = fixture::make_color_dng(300, 200, [&](size_t, size_t y) { return y < 100 ? sky : grass; }, meta);
    auto t = filter_thumbnails(dng, {});
    ASSERT_TRUE(t);
    const Thumbnail& neutral = (*t)[1];
    const Thumbnail& red = (*t)[4];
    ASSERT_EQ(red.label, "red");

    auto linear = [&](size_t y, size_t k) { return value_of(dng.codes[(y * 300) * 3 + k]) * meta.wb[k]; };
    auto neutral_of = [&](size_t y) { return 0.25 * linear(y, 0) + 0.7 * linear(y, 1) + 0.05 * linear(y, 2); };
    // The grass is the brighter half, so the 98th percentile of the neutral values.
    const double gain = 0.8 / neutral_of(150);
    auto expect_byte = [](int got, double v) {
        EXPECT_NEAR(got, srgb_byte(float(v)), 1) << v;
    };
    expect_byte(gray_at(neutral, 10, 10), neutral_of(10) * gain);
    expect_byte(gray_at(neutral, 10, 150), 0.8);
    expect_byte(gray_at(red, 10, 10), linear(10, 0) * gain);
    expect_byte(gray_at(red, 10, 150), linear(150, 0) * gain);
    // Under the red filter the sky is darker than in the neutral look, not re-exposed.
    EXPECT_LT(gray_at(red, 10, 10) + 20, gray_at(neutral, 10, 10));
    EXPECT_LT(gray_at(red, 10, 150) + 20, gray_at(neutral, 10, 150));
    // The colour thumbnail keeps the sky blue and the grass green.
    const uint8_t* s = &(*t)[0].picture.bytes[(10 * 300 + 10) * 3];
    const uint8_t* g = &(*t)[0].picture.bytes[(150 * 300 + 10) * 3];
    EXPECT_GT(s[2], s[0]);
    EXPECT_GT(g[1], g[0]);
    EXPECT_GT(g[1], g[2]);
}

TEST(FilterSheet, ShowsTheWholeStoredPicture) {
    // Turned and cropped: still the stored picture, a dark corner where it is stored.
    DngMeta meta = fixture::merged_meta(1800, 1000);
    meta.orientation = 6;
    meta.crop = {100, 100, 1600, 800};
    ColorDng dng = fixture::make_color_dng(
        1800, 1000, [](size_t x, size_t y) { return x < 10 && y < 10 ? std::array{0.02f, 0.02f, 0.02f} : std::array{0.1f, 0.1f, 0.1f}; }, meta);
    auto t = filter_thumbnails(dng, {});
    ASSERT_TRUE(t);
    const Thumbnail& neutral = (*t)[1];
    EXPECT_EQ(neutral.picture.width, 900u);
    EXPECT_EQ(neutral.picture.height, 500u);
    EXPECT_LT(gray_at(neutral, 0, 0) + 50, gray_at(neutral, 5, 5));
    EXPECT_EQ(gray_at(neutral, 899, 499), gray_at(neutral, 5, 5));
}

TEST(FilterSheet, TooSmallAPictureWritesNothing) {
    ScratchDir dir("quirn-filter-sheet-");
    const auto path = dir / "a_filters.jpg";
    Status r = write_filter_sheet(flat(2000, 2), {}, path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "the picture is too small");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(FilterSheet, WritesTheDrawnSheet) {
    ScratchDir dir("quirn-filter-sheet-");
    ColorDng dng = fixture::make_color_dng(
        900, 600,
        [](size_t x, size_t y) {
            return std::array{0.05f + 0.4f * x / 900.0f, 0.1f + 0.3f * y / 600.0f, 0.2f};
        },
        fixture::merged_meta(900, 600));
    const auto path = dir / "a_filters.jpg";
    ASSERT_TRUE(write_filter_sheet(dng, {}, path));
    DecodedJpeg j = decode_jpeg_file(path);
    ASSERT_EQ(j.error, "");
    EXPECT_EQ(j.width, 4 * 916 + 16);
    EXPECT_EQ(j.height, 2 * 664 + 16);
    EXPECT_EQ(j.subsampling, TJSAMP_444);
    PreviewImage drawn = draw_contact_sheet(filter_thumbnails(dng, {}).value(), kSheetColumns);
    ASSERT_EQ(j.rgb.size(), drawn.bytes.size());
    double sum = 0;
    for (size_t i = 0; i < j.rgb.size(); ++i) sum += std::abs(int(j.rgb[i]) - int(drawn.bytes[i]));
    EXPECT_LT(sum / j.rgb.size(), 1.0);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}
