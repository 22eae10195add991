/*
 * Checks the steps that turn linear picture values into 8-bit sRGB previews, first each step alone
 * and then whole previews. Exposure gain, camera matrix and sRGB encoding are compared with worked
 * numbers or with references recomputed here. The whole-picture tests then redo single pixels by
 * hand in the order balance, gain, limit, matrix, encoding. Block means of 16-bit codes feed the
 * gray preview, which takes a caller's function to reduce three channels to one. Random input
 * comes from fixed seeds, so the engine's sequence repeats from run to run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "preview/preview.hpp"

using namespace quirn;

namespace {
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// sRGB in double precision, straight from the standard's formula.
double srgb_reference(double v) {
    // The limit comes before the power, so the reference stays within 0 to 255. The result is not
    // yet rounded.
    v = std::clamp(v, 0.0, 1.0);
    double e = v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
    return e * 255.0;
}
}  // namespace

TEST(SrgbByte, WorkedValues) {
    // Values outside 0 to 1 are limited, infinities included, and NaN becomes 0. For 0.5 the curve
    // gives 0.7354, times 255 is 187.52, which rounds to 188.
    const std::pair<float, int> cases[] = {
        {0.0f, 0}, {1.0f, 255}, {0.0031308f, 10}, {0.5f, 188}, {-0.25f, 0}, {-kInf, 0},
        {1.5f, 255}, {kInf, 255}, {kNaN, 0}, {0.18f, 118}, {0.001f, 3},
    };
    for (auto [v, b] : cases) EXPECT_EQ(srgb_byte(v), b) << v;
}

TEST(SrgbByte, AgreesWithTheFormulaInDoubles) {
    for (int i = 0; i <= 100000; ++i) {
        float v = i / 100000.0f;
        // With the half added, floor rounds to nearest. For v = 0.5 this is 188.02, which is 0.02
        // away from a whole number, so the byte must match exactly.
        double ref = srgb_reference(v) + 0.5;
        int b = srgb_byte(v);
        // Only where the double result lies within float error of a rounding edge may they differ.
        if (std::fabs(ref - std::round(ref)) > 1e-3) EXPECT_EQ(b, int(std::floor(ref))) << v;
        else EXPECT_LE(std::abs(b - int(std::floor(ref))), 1) << v;
    }
}

TEST(ExposureGain, WorkedValues) {
    EXPECT_FLOAT_EQ(exposure_gain({0.4f}), 2.0f);
    std::vector<float> hundred;
    // The values are 0.00 to 0.99, and index 98 * 100 / 100 = 98 holds 0.98, so the gain is 0.8 /
    // 0.98 = 0.8163. Shuffling shows that the input need not be sorted.
    for (int i = 0; i < 100; ++i) hundred.push_back(i / 100.0f);
    std::shuffle(hundred.begin(), hundred.end(), std::mt19937(3));
    EXPECT_NEAR(exposure_gain(hundred), 0.8163, 1e-4);
    EXPECT_FLOAT_EQ(exposure_gain_of(hundred), 0.8f / 0.98f);
    // The level is never taken below 0.01, which limits the gain to 0.8 / 0.01 = 80 and avoids a
    // division by zero for a black picture.
    EXPECT_FLOAT_EQ(exposure_gain(std::vector<float>(30, 0.0f)), 80.0f);
    EXPECT_FLOAT_EQ(exposure_gain({0.005f, 0.001f, -3.0f}), 80.0f);
    // n <= 50: the largest value in total order; a positive NaN sorts past +infinity.
    EXPECT_FLOAT_EQ(exposure_gain({0.2f, kNaN, 0.4f}), 80.0f);
    // A negative NaN sorts before every number, so the largest value is still 0.4 and the gain 2.
    EXPECT_FLOAT_EQ(exposure_gain({0.2f, -kNaN, 0.4f}), 2.0f);
    // Infinity is the level here, and 0.8 divided by it is 0.
    EXPECT_FLOAT_EQ(exposure_gain({0.2f, kInf, 0.4f}), 0.0f);
    // n = 200: index 196 of the sorted list.
    std::vector<float> two_hundred;
    for (int i = 0; i < 200; ++i) two_hundred.push_back(float(i));
    std::reverse(two_hundred.begin(), two_hundred.end());
    EXPECT_FLOAT_EQ(exposure_gain_of(two_hundred), 0.8f / 196.0f);
}

// The suite name ends in DeathTest so that GoogleTest runs it before the other suites. The text is
// matched against what the dying process prints to stderr.
TEST(ExposureGainDeathTest, NoValuesIsAFault) {
    EXPECT_DEATH(exposure_gain({}), "no values");
}

namespace {
// XYZ to linear sRGB (D65): a "camera" whose native colour is sRGB.
const std::array<float, 9> kXyzToSrgb = {3.2404542f, -1.5371385f, -0.4985314f, -0.9692660f, 1.8760108f,
                                         0.0415560f, 0.0556434f,  -0.2040259f, 1.0572252f};
// A real camera's matrix (scaled by 10000 as many raw files store them).
const std::array<float, 9> kCamera = {6844, -996, -856, -3876, 11761, 2396, -593, 1772, 6198};

// Sets only the matrix and the white balance; the other fields keep their defaults. The default
// balance of ones leaves the channels as they are.
DngMeta meta_with(std::array<float, 9> m, std::array<float, 3> wb = {1, 1, 1}) {
    DngMeta meta;
    meta.xyz_to_cam = m;
    meta.wb = wb;
    return meta;
}
}  // namespace

TEST(CameraToSrgb, UnusableMatrices) {
    // A matrix of zeros has no inverse, so the result is empty and the caller has to choose a
    // fallback.
    EXPECT_FALSE(camera_to_srgb(meta_with({})).has_value());
    EXPECT_FALSE(camera_to_srgb(meta_with({1, 2, 3, 2, 4, 6, 0, 1, 5})).has_value());  // proportional rows
    EXPECT_FALSE(camera_to_srgb(meta_with({kNaN, 0, 0, 0, 1, 0, 0, 0, 1})).has_value());
}

TEST(CameraToSrgb, SrgbCameraGivesTheIdentity) {
    auto m = camera_to_srgb(meta_with(kXyzToSrgb));
    ASSERT_TRUE(m.has_value());
    // The matrix is stored row by row, so indices 0, 4 and 8 are the diagonal. The tolerance
    // covers the rounded constants of the two matrices.
    for (int i = 0; i < 9; ++i) EXPECT_NEAR((*m)[i], i % 4 == 0 ? 1.0f : 0.0f, 2e-4) << i;
}

TEST(CameraToSrgb, InvertsTheNormalisedCameraResponse) {
    auto m = camera_to_srgb(meta_with(kCamera));
    ASSERT_TRUE(m.has_value());
    // Reference in doubles: C = camera * sRGB-to-XYZ with unit row sums, then M * C = I.
    double c[9];
    for (int r = 0; r < 3; ++r) {
        double sum = 0;
        for (int k = 0; k < 3; ++k) {
            c[r * 3 + k] = 0;
            for (int j = 0; j < 3; ++j) c[r * 3 + k] += double(kCamera[r * 3 + j]) * kSrgbToXyz[j * 3 + k];
            sum += c[r * 3 + k];
        }
        // With each row summing to 1, white (1, 1, 1) gives the camera response (1, 1, 1). The
        // inverse therefore keeps white white as well.
        for (int k = 0; k < 3; ++k) c[r * 3 + k] /= sum;
    }
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) {
            double s = 0;
            for (int j = 0; j < 3; ++j) s += (*m)[r * 3 + j] * c[j * 3 + k];
            EXPECT_NEAR(s, r == k ? 1.0 : 0.0, 1e-4);
        }
    // The scale of the camera matrix does not matter.
    std::array<float, 9> doubled, third;
    for (int i = 0; i < 9; ++i) {
        // Doubling a float is exact, so this result must be equal bit for bit. Dividing by 3
        // rounds, which is why the other one is compared with a tolerance.
        doubled[i] = kCamera[i] * 2;
        third[i] = kCamera[i] / 3;
    }
    EXPECT_EQ(*camera_to_srgb(meta_with(doubled)), *m);
    auto t = camera_to_srgb(meta_with(third));
    ASSERT_TRUE(t.has_value());
    for (int i = 0; i < 9; ++i) EXPECT_NEAR((*t)[i], (*m)[i], 1e-5);
}

TEST(PreviewRgb, SinglePixelByHand) {
    // Identity matrix (no usable colour matrix); gain = 0.8 / green = 2.
    Rgb p = {0.2f, 0.4f, 0.1f};
    PreviewImage img = preview_rgb(std::span(&p, 1), 1, 1, meta_with({}, {2, 1, 1.5f}));
    EXPECT_EQ(img.width, 1u);
    EXPECT_EQ(img.height, 1u);
    // 0.2 * 2 * 2 = 0.8, 0.4 * 2 = 0.8, 0.1 * 1.5 * 2 = 0.3 in sRGB.
    EXPECT_EQ(img.bytes, (std::vector<uint8_t>{231, 231, 149}));
}

TEST(PreviewRgb, WhiteIsLimitedBeforeTheMatrix) {
    auto m = *camera_to_srgb(meta_with(kCamera));
    Rgb white = {1, 1, 1};
    // Balance alone would make this pixel (2, 1, 1.5). Without the limit to 1 before the matrix,
    // the excess red and blue would tint a blown highlight.
    auto bytes = preview_rgb_bytes(std::span(&white, 1), 1.0f, m, {2, 1, 1.5f});
    // (1, 1, 1) after the limit, whatever the balance; the matrix keeps white white.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(bytes[k], srgb_byte(m[k * 3] + m[k * 3 + 1] + m[k * 3 + 2]));
    EXPECT_EQ(bytes, (std::vector<uint8_t>{255, 255, 255}));
}

TEST(PreviewRgb, WholePictureAgainstOnePixelByHand) {
    DngMeta meta = meta_with(kCamera, {2.1f, 1, 1.4f});
    std::vector<Rgb> px;
    std::mt19937 rng(5);
    // Greens reach almost 0.5, so the gain is near 1.6. Bright reds times 2.1 then pass 1, and the
    // limit is exercised too.
    std::uniform_real_distribution<float> u(0, 0.5f);
    for (int i = 0; i < 60 * 40; ++i) px.push_back({u(rng), u(rng), u(rng)});
    PreviewImage img = preview_rgb(px, 60, 40, meta);
    ASSERT_EQ(img.bytes.size(), 60u * 40 * 3);
    std::vector<float> greens;
    for (auto& p : px) greens.push_back(p[1]);
    std::sort(greens.begin(), greens.end());
    // For 2400 pixels this is index 98 * 2400 / 100 = 2352. The multiplication has to come first,
    // since 98 / 100 is 0 in integers. The greens are used without a balance factor, which is 1
    // for green here.
    float gain = 0.8f / std::max(greens[98 * greens.size() / 100], 0.01f);
    auto m = *camera_to_srgb(meta);
    // The first and last pixels are included to catch an error at either end of the buffer.
    for (size_t i : {size_t(0), size_t(1234), px.size() - 1}) {
        float c[3];
        for (int k = 0; k < 3; ++k) c[k] = std::min(px[i][k] * meta.wb[k] * gain, 1.0f);
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(img.bytes[i * 3 + k], srgb_byte(m[k * 3] * c[0] + m[k * 3 + 1] * c[1] + m[k * 3 + 2] * c[2]));
    }
}

TEST(SrgbGrayBytes, ThreeEqualBytesPerValue) {
    std::vector<float> v = {0.0f, 0.25f, 0.5f, kNaN};
    // The gain is applied before encoding: 0.25 * 2 = 0.5 gives 188, and 0.5 * 2 = 1 gives 255.
    // NaN ends as black.
    EXPECT_EQ(srgb_gray_bytes(v, 2.0f), (std::vector<uint8_t>{0, 0, 0, 188, 188, 188, 255, 255, 255, 0, 0, 0}));
}

namespace {
// Three interleaved codes a pixel, between 1024 and 61023, so the cast to 16 bits loses nothing.
// The different steps in x, y and channel make swapped indices show up.
std::vector<uint16_t> coded_picture(size_t w, size_t h) {
    std::vector<uint16_t> codes(w * h * 3);
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x)
            for (size_t c = 0; c < 3; ++c) codes[(y * w + x) * 3 + c] = uint16_t(1024 + (x * 7 + y * 13 + c * 1000) % 60000);
    return codes;
}
}  // namespace

TEST(BlockMeans, DropPartialBlocks) {
    size_t w = 1000, h = 999;
    auto codes = coded_picture(w, h);
    auto means = thumbnail_pixels(codes, w, h, 2);
    // 999 rows in blocks of 2 give 499 whole ones, and row 998 belongs to none.
    ASSERT_EQ(means.size(), 500u * 499);
    // Spoiling the last row of photosites changes nothing.
    for (size_t x = 0; x < w; ++x)
        for (size_t c = 0; c < 3; ++c) codes[((h - 1) * w + x) * 3 + c] = 65535;
    EXPECT_EQ(thumbnail_pixels(codes, w, h, 2), means);
    // Block 500 * 3 + 7 by hand.
    size_t k = 500 * 3 + 7, x0 = 14, y0 = 6;
    for (size_t c = 0; c < 3; ++c) {
        double sum = 0;
        for (size_t y = y0; y < y0 + 2; ++y)
            for (size_t x = x0; x < x0 + 2; ++x) sum += codes[(y * w + x) * 3 + c];
        // Code 1024 stands for 0 and 65535 for 1, hence the span of 64511.
        EXPECT_FLOAT_EQ(means[k][c], float((sum / 4 - 1024) / 64511));
    }
    // The single-block function must agree exactly with the whole-picture one; its fourth argument
    // is the number of blocks in a row.
    EXPECT_EQ(thumbnail_pixel(codes, w, 2, 500, k), means[k]);
}

TEST(BlockMeans, WhiteAndBlackCodes) {
    std::vector<uint16_t> codes = {1024, 65535, 1024, 1024, 65535, 1024, 1024, 65535, 1024, 1024, 65535, 1024};
    // The whole 2 x 2 picture is one block, and both ends of the code range must come out as
    // exactly 0 and 1.
    Rgb m = thumbnail_pixel(codes, 2, 2, 1, 0);
    EXPECT_EQ(m, (Rgb{0.0f, 1.0f, 0.0f}));
}

TEST(GrayPreview, SizeAndOnePixelByHand) {
    size_t w = 2500, h = 1300;  // f = 3: 833 x 433
    auto codes = coded_picture(w, h);
    auto mono = [](const Rgb& p) { return 0.5f * p[0] + 0.25f * p[1] + 0.25f * p[2]; };
    PreviewImage img = gray_preview(codes, w, h, mono);
    ASSERT_EQ(img.width, 833u);
    ASSERT_EQ(img.height, 433u);
    ASSERT_EQ(img.bytes.size(), 833u * 433 * 3);
    std::vector<float> values;
    for (auto& p : thumbnail_pixels(codes, w, h, 3)) values.push_back(mono(p));
    // The gain comes from the reduced gray values of all blocks, not from the green channel.
    float gain = exposure_gain_of(values);
    // This is the block in row 100, column 400, away from the edges.
    size_t k = 833 * 100 + 400;
    uint8_t b = srgb_byte(mono(thumbnail_pixel(codes, w, 3, 833, k)) * gain);
    EXPECT_EQ(img.bytes[k * 3], b);
    EXPECT_EQ(img.bytes[k * 3 + 1], b);
    EXPECT_EQ(img.bytes[k * 3 + 2], b);
}

TEST(GrayPreview, TooThinPictureGetsOnePixel) {
    size_t w = 3000, h = 2;  // f = 3 leaves no whole row of blocks
    std::vector<uint16_t> codes(w * h * 3, 1024 + 64511 / 2);
    PreviewImage img = gray_preview(codes, w, h, [](const Rgb& p) { return p[1]; });
    EXPECT_EQ(img.width, 1u);
    EXPECT_EQ(img.height, 1u);
    EXPECT_EQ(img.bytes.size(), 3u);
    // Every code is the same, so whichever photosites are averaged, the gain lifts their value of
    // about 0.5 to 0.8.
    EXPECT_EQ(img.bytes[0], srgb_byte(0.8f));
}
