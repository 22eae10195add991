// Monochrome conversion: the filters' weights, clip levels, the mono value of a pixel
// against a plain version of its formula, and whole monochrome DNGs read back by the
// reference decoder and by LibRaw, exiftool, dcraw_emu and RawTherapee.
#include <gtest/gtest.h>

#include <libraw/libraw.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../dng/dng_fixture.hpp"
#include "../dng/ljpeg_reference.hpp"
#include "../dng/tiff_reader.hpp"
#include "color_dng.hpp"
#include "mono/mono.hpp"

namespace fs = std::filesystem;
using namespace quirn;
using namespace quirn::test;

namespace {

// The formula of a mono value written out plainly, in 64-bit floats.
double reference_mono(std::array<double, 3> w, std::array<double, 3> wb, double clip, double r, double g, double b) {
    // A smooth step from 0 to 1, flat at both ends: 0.25 gives 0.0625 * 2.5 = 0.15625 and 0.5
    // gives 0.5.
    auto s = [](double t) {
        t = std::min(1.0, std::max(0.0, t));
        return t * t * (3 - 2 * t);
    };
    // The smallest channel decides, so a pixel is drawn towards white only when all three near
    // clipping: at or below 0.9 nothing happens, 0.94 gives 0.5, and from 0.98 on it is 1. Both
    // ramps use the values before white balance, where every channel clips at 1.
    const double a = s((std::min({r, g, b}) - 0.9) / 0.08);
    const double h = s((g - 0.9) / 0.08);
    const double rr = r * wb[0], bb = b * wb[2], g1 = g * wb[1];
    // Green is only ever raised, and at most to the lower of balanced red and blue. For the pixel
    // 0.92, 0.95, 0.99 with balance 2, 1, 1.5, h is about 0.684 and green goes from 0.95 to 0.95 +
    // 0.684 * (1.485 - 0.95), about 1.316.
    const double gg = g1 + h * std::max(std::min(rr, bb) - g1, 0.0);
    double m = w[0] * rr + w[1] * gg + w[2] * bb;
    m += (clip - m) * a;
    // Only the upper end is limited, so a negative weight can still give a value below 0.
    return std::min(m, clip);
}

struct ToolRun {
    // Stays -1 when the command could not be started, so a check for 0 fails then as well.
    int status = -1;
    std::string out;
};

// Runs an oracle's command line and collects both streams.
ToolRun run(const std::string& cmd) {
    ToolRun r;
    std::FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // The output has been read to its end by now, so a tool that prints a lot cannot block on a
    // full pipe while pclose waits for it. The result is a wait status, not the plain exit code: 0
    // is success, but an exit code of 1 usually shows up as 256.
    r.status = pclose(p);
    return r;
}

// The shell looks the name up itself, so the tool is not started.
bool have(const std::string& tool) { return run("command -v " + tool + " >/dev/null").status == 0; }

std::string quoted(const fs::path& p) { return std::string("'").append(p.string()).append("'"); }

// A colour picture with smooth colour, detail, deep shadows and a clipped corner.
ColorDng test_picture(size_t w, size_t h) {
    // The fixed argument gives every test that calls this the same scene.
    const fixture::DetailScene scene(3);
    DngMeta meta = fixture::merged_meta(w, h);
    return fixture::make_color_dng(
        w, h,
        [&](size_t x, size_t y) -> std::array<float, 3> {
            // The white corner covers 39 columns and 30 rows, the black one below 20 columns and
            // 19 rows. The subtractions are unsigned: in a picture narrower than 40 or lower than
            // 20 they would wrap and that corner would vanish.
            if (x > w - 40 && y < 30) return {1.0f, 1.0f, 1.0f};
            if (x < 20 && y > h - 20) return {0.0f, 0.0f, 0.0f};
            const float v = scene(double(x), double(y));
            const float u = float(x) / float(w);
            // Across the picture red goes from 0.3 to nearly 1.3 times green while blue falls from
            // 1.2 to just above 0.2 times, so the channel weights make a visible difference.
            return {v * (0.3f + u), v, v * (1.2f - u)};
        },
        meta);
}

// Black is code 1024 and white 65535, 64511 steps apart. The subtraction is done in int, so codes
// below black become negative instead of wrapping. Multiplying by the reciprocal can round
// differently from a division, which matters because expected() is compared code for code.
float linear_of(uint16_t code) { return float(int(code) - 1024) * (1.0f / 64511.0f); }

}  // namespace

TEST(FilterWeights, FixedFilters) {
    const DngMeta meta = fixture::merged_meta(8, 8);
    struct Case {
        Filter f;
        std::array<float, 3> w;
    };
    for (const Case& c : {Case{Filter::Yellow, {0.4f, 0.6f, 0.0f}}, Case{Filter::Orange, {0.7f, 0.3f, 0.0f}},
                          Case{Filter::Red, {1, 0, 0}}, Case{Filter::Green, {0, 1, 0}}, Case{Filter::Blue, {0, 0, 1}}}) {
        const Mix m = filter_weights(c.f, meta);
        EXPECT_EQ(m.label, filter_label(c.f));
        // Exact equality is right here, since the weights are fixed constants and not computed
        // from the camera's matrix.
        EXPECT_EQ(m.weights, c.w) << m.label;
    }
}

TEST(FilterWeights, NeutralIsTheLuminanceOfTheBalancedColour) {
    DngMeta meta;
    meta.xyz_to_cam = {};  // no colour matrix: the fixed weights
    Mix m = filter_weights(Filter::Neutral, meta);
    EXPECT_EQ(m.label, "neutral");
    EXPECT_EQ(m.weights, (std::array<float, 3>{0.25f, 0.7f, 0.05f}));
    EXPECT_EQ(mix_label(m), "neutral (red 0.25, green 0.70, blue 0.05)");

    // A camera that sees linear sRGB itself (its XYZ-to-camera matrix is XYZ-to-sRGB):
    // the neutral weights are the luminance row of sRGB.
    meta.xyz_to_cam = {3.2404542f, -1.5371385f, -0.4985314f, -0.9692660f, 1.8760108f,
                       0.0415560f, 0.0556434f,  -0.2040259f, 1.0572252f};
    // With this matrix camera colour is already linear sRGB, so no channel is mixed with another
    // on the way to luminance. The tolerance of 2e-4 leaves room for the rounded matrix entries.
    m = filter_weights(Filter::Neutral, meta);
    const double sum = 0.212673 + 0.715152 + 0.072175;
    EXPECT_NEAR(m.weights[0], 0.212673 / sum, 2e-4);
    EXPECT_NEAR(m.weights[1], 0.715152 / sum, 2e-4);
    EXPECT_NEAR(m.weights[2], 0.072175 / sum, 2e-4);
    EXPECT_NEAR(m.weights[0] + m.weights[1] + m.weights[2], 1.0f, 1e-6f);

    // A real camera matrix: positive weights summing to 1, green the largest.
    m = filter_weights(Filter::Neutral, fixture::merged_meta(8, 8));
    EXPECT_NEAR(m.weights[0] + m.weights[1] + m.weights[2], 1.0f, 1e-6f);
    for (float w : m.weights) EXPECT_GE(w, 0.0f);
    EXPECT_GT(m.weights[1], m.weights[0]);
    EXPECT_GT(m.weights[1], m.weights[2]);

    const std::vector<Filter> list{Filter::Red, Filter::Neutral};
    // The result follows the order of the list. meta still holds the sRGB matrix from above, so
    // the second look is compared against weights for that same camera.
    const auto looks = weights_for_filters(list, meta);
    ASSERT_EQ(looks.size(), 2u);
    EXPECT_EQ(looks[0].label, "red");
    EXPECT_EQ(looks[1], filter_weights(Filter::Neutral, meta));
}

TEST(MixEntries, OnlyLooksLabelledMix) {
    const std::vector<Mix> looks{{"mi", {1, 0, 0}}, {"red", {1, 0, 0}}, {"mix_60_40_0", {0.6f, 0.4f, 0}},
                                 {"neutral", {0.25f, 0.7f, 0.05f}}, {"mix", {0, 1, 0}}};
    // A label counts when it starts with the whole word mix: "mi" is too short, while "mix" alone
    // is enough. The order of the looks is kept.
    const auto m = mix_entries(looks);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].label, "mix_60_40_0");
    EXPECT_EQ(m[1].label, "mix");
}

TEST(ClipLevel, WorkedExamples) {
    // The clip level is the mono value of a pixel with all channels at 1. Red alone reaches its
    // own balance factor.
    EXPECT_FLOAT_EQ(clip_level({1, 0, 0}, {2.1f, 1, 1.6f}), 2.1f);
    EXPECT_FLOAT_EQ(clip_level({0, 1, 0}, {2.1f, 1, 1.6f}), 1.6f);  // green rises to min(red, blue)
    EXPECT_FLOAT_EQ(clip_level({0, 0, 1}, {0.8f, 1, 0.9f}), 1.0f);   // never below 1
    // Green starts at 1 and rises to min(2, 1.5) = 1.5, so the level is 0.8 + 0.9 = 1.7.
    EXPECT_FLOAT_EQ(clip_level({0.4f, 0.6f, 0}, {2, 1, 1.5f}), 0.4f * 2 + 0.6f * 1.5f);
}

TEST(MonoValue, AgainstThePlainFormula) {
    const std::array<float, 3> wb{2.0f, 1.0f, 1.5f};
    const std::vector<std::array<float, 3>> weights{{0.4f, 0.6f, 0.0f}, {0.25f, 0.7f, 0.05f}, {0.6f, 0.5f, -0.1f},
                                                    {0, 1, 0}};
    // Shadows, mid tones, green near clipping with lower red and blue, all three near
    // clipping, over white, and negative values from a bright channel beside black.
    const std::vector<std::array<float, 3>> pixels{
        {0.0f, 0.0f, 0.0f},   {0.1f, 0.2f, 0.05f}, {0.45f, 0.5f, 0.6f}, {0.5f, 0.93f, 0.6f},
        {0.92f, 0.95f, 0.99f}, {0.95f, 0.97f, 0.91f}, {1.2f, 1.1f, 1.3f}, {0.0f, 0.0f, 0.9f}};
    for (const auto& w : weights) {
        const float clip = clip_level(w, wb);
        // The clip level has to come from the same weights and balance as the other two members,
        // or white would miss code 65535.
        const MonoParams p{w, wb, clip};
        const auto values = mono_from_rgb(p, pixels);
        ASSERT_EQ(values.size(), pixels.size());
        for (size_t i = 0; i < pixels.size(); ++i) {
            const auto& px = pixels[i];
            const double ref = reference_mono({w[0], w[1], w[2]}, {wb[0], wb[1], wb[2]}, clip, px[0], px[1], px[2]);
            // The tolerance is absolute up to a reference of 1 and relative above it, since floats
            // are compared with a 64-bit result.
            EXPECT_NEAR(values[i], ref, 2e-6 * std::max(1.0, std::fabs(ref))) << "pixel " << i << " weights " << w[0];
        }
        // White must equal the clip level exactly, not nearly, whatever the weights, so that it
        // lands on the top code in the next check.
        EXPECT_EQ(mono_from_rgb(p, std::vector<std::array<float, 3>>{{1, 1, 1}})[0], clip);
        EXPECT_EQ(mono_code(mono_value(p, 1, 1, 1), clip), 65535);
        EXPECT_EQ(mono_code(mono_value(p, 0, 0, 0), clip), 1024);
    }
    // A negative weight gives a value below 0, which passes (and codes below black clamp).
    const MonoParams neg{{1.5f, -0.5f, 0.0f}, {1, 1, 1}, 1.0f};
    EXPECT_FLOAT_EQ(mono_value(neg, 0.0f, 0.4f, 0.0f), -0.2f);
    EXPECT_EQ(mono_code(-0.01f, 1.0f), 379);  // -645.11 + 1024.5, truncated
    EXPECT_EQ(mono_code(-1.0f, 1.0f), 0);
    EXPECT_EQ(mono_code(std::nanf(""), 1.0f), 0);
    // Halfway to a clip level of 2 is the code of 0.5.
    EXPECT_EQ(mono_code(1.0f, 2.0f), code_of(0.5f));
}

TEST(ChannelWindow, LinearValuesOfOneChannel) {
    ColorDng dng;
    dng.width = 5;
    dng.height = 4;
    dng.codes.resize(5 * 4 * 3);
    // Every code is different, so a wrong channel, row or column shows up. The last one is 1000 +
    // 37 * 59 = 3183, well inside 16 bits.
    for (size_t i = 0; i < dng.codes.size(); ++i) dng.codes[i] = uint16_t(1000 + 37 * i);
    // The arguments are the channel, the left column, the top row, the width and the height.
    const Plane p = channel_window(dng, 2, 1, 2, 3, 2);
    ASSERT_EQ(p.width, 3u);
    ASSERT_EQ(p.height, 2u);
    for (size_t y = 0; y < 2; ++y)
        for (size_t x = 0; x < 3; ++x) {
            // Pixels hold three codes side by side. The window's first value is at ((2 + 0) * 5 +
            // 1 + 0) * 3 + 2 = 35, code 2295, which is 1271 steps above black.
            const uint16_t code = dng.codes[((2 + y) * 5 + 1 + x) * 3 + 2];
            EXPECT_EQ(p.at(x, y), float(int(code) - 1024) * 1.5501233e-5f) << x << "," << y;
        }
    EXPECT_LT(channel_window(dng, 0, 0, 0, 1, 1).at(0, 0), 0.0f);  // 1000 is below black
}

TEST(ChunkWorkList, RowsOuter) {
    using P = std::pair<size_t, size_t>;
    // Pairs are row, then column, of chunks 512 on a side, with both counts rounded up. One column
    // beyond 512 already adds a chunk, as the last line shows.
    EXPECT_EQ(chunk_work_list(1000, 700), (std::vector<P>{{0, 0}, {0, 1}, {1, 0}, {1, 1}}));
    EXPECT_EQ(chunk_work_list(512, 512), (std::vector<P>{{0, 0}}));
    EXPECT_EQ(chunk_work_list(513, 512), (std::vector<P>{{0, 0}, {0, 1}}));
}

// One monochrome DNG of a 612 x 549 picture (its last tile 100 x 37), without line-up.
class MonoDng : public ::testing::Test {
protected:
    void SetUp() override {
        dng_ = test_picture(612, 549);
        look_ = Mix{"orange", {0.7f, 0.3f, 0.0f}};
        path_ = dir_ / "a_orange.dng";
        // When this assertion fails, GoogleTest does not run the test body, so the tests below can
        // rely on the file being there.
        ASSERT_TRUE(write_mono_dng(dng_, std::nullopt, look_, path_).ok());
    }
    // Computes the code one pixel at a time from the stored colour codes, using mono_value in
    // floats. The 64-bit formula above could round to a neighbouring code, and the tests here want
    // exact matches.
    uint16_t expected(size_t x, size_t y) const {
        const float clip = clip_level(look_.weights, dng_.meta.wb);
        const MonoParams p{look_.weights, dng_.meta.wb, clip};
        const uint16_t* c = &dng_.codes[(y * dng_.width + x) * 3];
        return mono_code(mono_value(p, linear_of(c[0]), linear_of(c[1]), linear_of(c[2])), clip);
    }
    TempDir dir_;
    ColorDng dng_;
    Mix look_;
    fs::path path_;
};

TEST_F(MonoDng, TilesHoldTheConversionWithEdgesRepeated) {
    const auto bytes = read_file(path_.string());
    ASSERT_GT(bytes.size(), 8u);
    const TiffIfd ifd0 = read_ifd(bytes, le32(bytes, 4));
    // Tag 330 points to the sub-directory with the raw picture, while the first directory
    // describes the preview.
    const TiffIfd raw = read_ifd(bytes, uints(ifd0.at(330))[0]);
    EXPECT_EQ(uints(raw.at(277)), std::vector<uint32_t>{1});
    EXPECT_EQ(uints(raw.at(258)), std::vector<uint32_t>{16});
    // Tags 324 and 325 hold the offset and the byte count of each tile. They must be read from the
    // raw directory, not from the first one.
    const auto offsets = uints(raw.at(324)), counts = uints(raw.at(325));
    ASSERT_EQ(offsets.size(), 4u);
    size_t mismatches = 0;
    for (size_t k = 0; k < 4; ++k) {
        const std::vector<uint8_t> stream(bytes.begin() + offsets[k], bytes.begin() + offsets[k] + counts[k]);
        const DecodedStream d = reference_decode(stream);
        ASSERT_EQ(d.error, "") << k;
        ASSERT_EQ(d.components, 1u);
        ASSERT_EQ(d.samples.size(), 512u * 512u);
        // Tiles run along the rows first: tile 1 starts at column 512 of row 0, tile 2 at column 0
        // of row 512.
        const size_t x0 = (k % 2) * 512, y0 = (k / 2) * 512;
        for (size_t y = 0; y < 512; ++y)
            for (size_t x = 0; x < 512; ++x) {
                // The last row and column of an edge tile repeat into the rest of it.
                const size_t sx = std::min(x0 + x, dng_.width - 1), sy = std::min(y0 + y, dng_.height - 1);
                // Every mismatch is counted but only the first five are reported, so a broken tile
                // does not flood the log.
                if (d.samples[y * 512 + x] != expected(sx, sy) && mismatches++ < 5)
                    ADD_FAILURE() << "tile " << k << " at " << x << "," << y;
            }
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST_F(MonoDng, CarriesTheLooksTagsAndAGrayPreview) {
    const auto bytes = read_file(path_.string());
    const TiffIfd ifd0 = read_ifd(bytes, le32(bytes, 4));
    auto text = [&](uint16_t tag) {
        std::string t(ifd0.at(tag).raw.begin(), ifd0.at(tag).raw.end());
        // TIFF text ends with a zero byte that counts as part of the value, and it would make the
        // comparisons below fail.
        if (!t.empty() && t.back() == '\0') t.pop_back();
        return t;
    };
    EXPECT_EQ(text(270), "Quirn monochrome, orange (red 0.70, green 0.30, blue 0.00)");
    EXPECT_EQ(text(50708), "Hasselblad X2D 100C Monochrome (Quirn)");
    EXPECT_FALSE(ifd0.has(50721));  // no colour matrix in a monochrome file
    EXPECT_FALSE(ifd0.has(50728));
    // BaselineExposure: the colour file's 0.5 plus log2 of the clip level 0.7 * 2 + 0.3 * 1.5.
    const auto be = rationals(ifd0.at(50730));
    ASSERT_EQ(be.size(), 1u);
    // Codes are scaled so that the clip level of 1.85 becomes white, which darkens the picture by
    // log2(1.85), about 0.89 stops. The tag gives that back, about 1.39 in all.
    EXPECT_NEAR(double(be[0].first) / double(be[0].second), 0.5 + std::log2(0.7 * 2.0 + 0.3 * 1.5), 1e-6);
    // Preview: the whole picture in blocks of 1 (it is smaller than 1024), gray.
    EXPECT_EQ(uints(ifd0.at(256)), std::vector<uint32_t>{612});
    EXPECT_EQ(uints(ifd0.at(257)), std::vector<uint32_t>{549});
    const size_t at = uints(ifd0.at(273))[0];
    // 997 shares no factor with the width of 612, so the samples wander over the columns instead
    // of staying on a few.
    for (size_t i = 0; i < 612 * 549; i += 997) {
        EXPECT_EQ(bytes[at + 3 * i], bytes[at + 3 * i + 1]);
        EXPECT_EQ(bytes[at + 3 * i], bytes[at + 3 * i + 2]);
    }
    EXPECT_FALSE(fs::exists(path_.string() + ".part"));
}

TEST_F(MonoDng, LibRawDecodesTheSameValues) {
    LibRaw lr;
    ASSERT_EQ(lr.open_file(path_.c_str()), LIBRAW_SUCCESS);
    ASSERT_EQ(lr.unpack(), LIBRAW_SUCCESS);
    EXPECT_EQ(lr.imgdata.idata.colors, 1);
    // The size must be that of the picture, not the 1024 x 1024 which the four full tiles cover.
    EXPECT_EQ(lr.imgdata.sizes.raw_width, 612);
    EXPECT_EQ(lr.imgdata.sizes.raw_height, 549);
    EXPECT_EQ(lr.imgdata.color.maximum, 65535u);
    const auto& rd = lr.imgdata.rawdata;
    ASSERT_NE(rd.raw_image, nullptr);
    // LibRaw gives the pitch in bytes and the samples are 16 bits wide. Rows may be padded, so the
    // index uses the pitch rather than 612.
    const size_t pitch = rd.sizes.raw_pitch / 2;
    size_t mismatches = 0;
    for (size_t y = 0; y < 549; ++y)
        for (size_t x = 0; x < 612; ++x)
            if (rd.raw_image[y * pitch + x] != expected(x, y) && mismatches++ < 5)
                ADD_FAILURE() << "at " << x << "," << y << ": " << rd.raw_image[y * pitch + x] << " != " << expected(x, y);
    EXPECT_EQ(mismatches, 0u);
}

TEST_F(MonoDng, OtherProgramsOpenIt) {
    // Unlike RawTherapee below, the tools in this test are not looked up first, so a missing one
    // fails the test instead of skipping it.
    const ToolRun id = run("raw-identify -v " + quoted(path_));
    ASSERT_EQ(id.status, 0) << id.out;
    EXPECT_NE(id.out.find("Monochrome (Quirn)"), std::string::npos) << id.out;
    EXPECT_NE(id.out.find("Image size:   612 x 549"), std::string::npos) << id.out;
    EXPECT_NE(id.out.find("Raw colors: 1"), std::string::npos) << id.out;

    const ToolRun conv = run("cd " + quoted(dir_.path()) + " && dcraw_emu -T -4 " + quoted(path_));
    ASSERT_EQ(conv.status, 0) << conv.out;
    // dcraw_emu puts its result beside the input, under the whole input name with .tiff added.
    EXPECT_TRUE(fs::exists(path_.string() + ".tiff"));

    const ToolRun ex = run("exiftool -validate -warning -error -a -s -G1 -SamplesPerPixel -PhotometricInterpretation " +
                             quoted(path_));
    ASSERT_EQ(ex.status, 0) << ex.out;
    // The padding inside these strings is part of the match, so they depend on the column layout
    // of exiftool's output.
    EXPECT_NE(ex.out.find("Validate                        : OK"), std::string::npos) << ex.out;
    EXPECT_NE(ex.out.find("[SubIFD]        SamplesPerPixel                 : 1"), std::string::npos) << ex.out;
    EXPECT_NE(ex.out.find("[SubIFD]        PhotometricInterpretation       : Linear Raw"), std::string::npos)
        << ex.out;
    EXPECT_EQ(ex.out.find("Warning"), std::string::npos) << ex.out;
}

TEST_F(MonoDng, RawTherapeeDevelopsIt) {
    if (!have("rawtherapee-cli")) GTEST_SKIP() << "rawtherapee-cli is not installed";
    const fs::path out = dir_ / "developed.tif";
    // The input has to come last, because -c takes everything after it as files. Reading from
    // /dev/null keeps the tool from waiting for an answer.
    const ToolRun rt = run("rawtherapee-cli -d -q -o " + quoted(out) + " -t -Y -c " + quoted(path_) +
                       " </dev/null");
    ASSERT_EQ(rt.status, 0) << rt.out;
    ASSERT_TRUE(fs::exists(out)) << rt.out;
    const auto tiff = read_file(out.string());
    ASSERT_GT(tiff.size(), 612u * 549u);
    ASSERT_EQ(tiff[0], 'I');
    const TiffIfd ifd = read_ifd(tiff, le32(tiff, 4));
    EXPECT_EQ(uints(ifd.at(256)), std::vector<uint32_t>{612});
    EXPECT_EQ(uints(ifd.at(257)), std::vector<uint32_t>{549});
    // Developed as a gray picture with the detail in it: equal channels, varying levels.
    const auto bits = uints(ifd.at(258));
    ASSERT_EQ(bits.size(), 3u);
    ASSERT_EQ(uints(ifd.at(259)), std::vector<uint32_t>{1}) << "uncompressed";
    const size_t bytes_per = bits[0] / 8, at = uints(ifd.at(273))[0];
    auto sample = [&](size_t x, size_t y, size_t c) {
        // Only the first strip's offset is used, so this relies on uncompressed data whose strips
        // follow one another without gaps, three samples to a pixel.
        const size_t i = at + ((y * 612 + x) * 3 + c) * bytes_per;
        return bytes_per == 2 ? size_t(le16(tiff, i)) : size_t(tiff.at(i));
    };
    size_t lowest = SIZE_MAX, highest = 0;
    // The grid keeps clear of the picture's borders and of the white and black corners, so the
    // spread of levels must come from the scene itself.
    for (size_t y = 40; y < 500; y += 7)
        for (size_t x = 30; x < 560; x += 7) {
            const size_t g = sample(x, y, 1);
            // The allowance is 2 percent of green plus 2 levels, so that rounding in dark pixels
            // does not count as a tint.
            EXPECT_NEAR(double(sample(x, y, 0)), double(g), 0.02 * double(g) + 2) << x << "," << y;
            EXPECT_NEAR(double(sample(x, y, 2)), double(g), 0.02 * double(g) + 2) << x << "," << y;
            lowest = std::min(lowest, g);
            highest = std::max(highest, g);
        }
    // The added 10 matters when the lowest level is 0 or close to it, where twice the lowest would
    // ask for almost nothing.
    EXPECT_GT(highest, 2 * lowest + 10);
}

TEST(WriteMonoDng, AFailureLeavesNoFile) {
    TempDir dir;
    const ColorDng dng = test_picture(600, 520);
    // The parent folder does not exist, so opening the temporary file fails. The last check of
    // this part makes sure that the writer did not create the folder.
    const fs::path path = dir / "missing" / "x.dng";
    const Status s = write_mono_dng(dng, std::nullopt, Mix{"red", {1, 0, 0}}, path);
    ASSERT_FALSE(s.ok());
    const std::string message = s.error().message(), start = "cannot write " + path.string() + ".";
    // The message names the temporary file, so only its start and its ending are checked and
    // whatever may stand between them is left open.
    EXPECT_EQ(message.substr(0, start.size()), start) << message;
    EXPECT_TRUE(message.ends_with(".part")) << message;
    EXPECT_FALSE(fs::exists(dir / "missing"));

    // The name is taken by a folder: the final move fails and the temporary file goes.
    fs::create_directories(dir / "taken.dng");
    const Status t = write_mono_dng(dng, std::nullopt, Mix{"red", {1, 0, 0}}, dir / "taken.dng");
    ASSERT_FALSE(t.ok());
    for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_NE(e.path().extension(), ".part") << e.path();
    // The folder that was in the way must survive the failed move.
    EXPECT_TRUE(fs::is_directory(dir / "taken.dng"));
}
