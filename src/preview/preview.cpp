/*
 * Turns linear camera values into 8-bit sRGB pictures: block means shrink the 16-bit codes, a gain
 * taken from a high percentile sets the exposure, and one encoder makes the bytes. The gray and
 * colour paths share that gain rule; the colour path also applies white balance and a matrix
 * derived from the metadata. Codes are scaled so that 1024 is black and 65535 is 1.
 */
#include "preview/preview.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "base/error.hpp"
#include "base/pool.hpp"

namespace quirn {

uint8_t srgb_byte(float value) {
    float v = value;
    // Both comparisons are false for NaN, so it passes the clamps and the curve and is caught only
    // by the negated test below. A value of 0.5 encodes to about 0.735 and gives byte 188.
    if (v < 0.0f) v = 0.0f;
    if (v > 1.0f) v = 1.0f;
    float e = v <= 0.0031308f ? v * 12.92f : std::pow(v, 0.41666666f) * 1.055f - 0.055f;
    float b = e * 255.0f + 0.5f;
    if (!(b >= 0.0f)) return 0;  // also NaN
    if (b > 255.0f) b = 255.0f;
    return static_cast<uint8_t>(b);
}

namespace {

// IEEE 754 total order as a signed integer key.
inline int32_t total_order_key(float f) {
    int32_t i = std::bit_cast<int32_t>(f);
    // For a negative float the shift yields all ones, so every bit but the sign flips and larger
    // magnitudes sort lower; positive floats keep their bits. NaN gets a fixed place too, which
    // nth_element needs, since a plain < on floats with NaN is no valid ordering.
    return i ^ ((i >> 31) & 0x7FFFFFFF);
}

// Reorders the values it is given, which is why both public forms work on a copy of their own.
float gain_of_sorted_position(std::vector<float>& values) {
    QUIRN_ASSERT(!values.empty(), "exposure gain of no values");
    // Below the size for any list that is not empty: 50 values give 4900 / 100 = 49, the largest
    // one.
    size_t at = 98 * values.size() / 100;
    std::nth_element(values.begin(), values.begin() + at, values.end(),
                     [](float a, float b) { return total_order_key(a) < total_order_key(b); });
    float v = values[at];
    // Tested before std::max, which would return a NaN first argument unchanged. The floor of 0.01
    // limits the gain to 80 for dark or negative values.
    if (std::isnan(v)) v = 0.01f;
    return 0.8f / std::max(v, 0.01f);
}

}  // namespace

float exposure_gain(std::vector<float> values) { return gain_of_sorted_position(values); }

float exposure_gain_of(std::span<const float> values) {
    std::vector<float> copy(values.begin(), values.end());
    return gain_of_sorted_position(copy);
}

std::optional<Matrix3> camera_to_srgb(const DngMeta& meta) {
    const auto& m = meta.xyz_to_cam;
    Matrix3 c{};
    for (int r = 0; r < 3; ++r)
        for (int k = 0; k < 3; ++k) {
            float s = 0;
            for (int j = 0; j < 3; ++j) s += m[r * 3 + j] * kSrgbToXyz[j * 3 + k];
            c[r * 3 + k] = s;
        }
    // Rows scaled to sum 1 make equal sRGB channels map to equal balanced camera channels, and the
    // inverse keeps that, so grays stay gray. A row sum of zero leaves infinities or NaN, which
    // the determinant test turns into an absent result.
    for (int r = 0; r < 3; ++r) {
        float sum = c[r * 3] + c[r * 3 + 1] + c[r * 3 + 2];
        for (int k = 0; k < 3; ++k) c[r * 3 + k] /= sum;
    }
    auto at = [&](int r, int k) { return c[r * 3 + k]; };
    // The cofactors are already transposed here, so dividing them by the determinant gives the
    // inverse directly.
    float a00 = at(1, 1) * at(2, 2) - at(1, 2) * at(2, 1);
    float a01 = at(0, 2) * at(2, 1) - at(0, 1) * at(2, 2);
    float a02 = at(0, 1) * at(1, 2) - at(0, 2) * at(1, 1);
    float a10 = at(1, 2) * at(2, 0) - at(1, 0) * at(2, 2);
    float a11 = at(0, 0) * at(2, 2) - at(0, 2) * at(2, 0);
    float a12 = at(0, 2) * at(1, 0) - at(0, 0) * at(1, 2);
    float a20 = at(1, 0) * at(2, 1) - at(1, 1) * at(2, 0);
    float a21 = at(0, 1) * at(2, 0) - at(0, 0) * at(2, 1);
    float a22 = at(0, 0) * at(1, 1) - at(0, 1) * at(1, 0);
    float det = at(0, 0) * a00 + at(0, 1) * a10 + at(0, 2) * a20;
    if (!std::isfinite(det) || std::fabs(det) <= 1e-4f) return std::nullopt;
    return Matrix3{a00 / det, a01 / det, a02 / det, a10 / det, a11 / det, a12 / det,
                   a20 / det, a21 / det, a22 / det};
}

std::vector<uint8_t> preview_rgb_bytes(std::span<const Rgb> pixels, float gain, const Matrix3& m,
                                       const std::array<float, 3>& wb) {
    std::vector<uint8_t> out;
    out.reserve(pixels.size() * 3);
    for (const Rgb& p : pixels) {
        float c[3];
        // Clipped before the matrix: a pixel blown out in all three channels becomes 1, 1, 1 and
        // stays white, as each row of the matrix sums to 1.
        for (int k = 0; k < 3; ++k) c[k] = std::min(p[k] * wb[k] * gain, 1.0f);
        for (int k = 0; k < 3; ++k)
            out.push_back(srgb_byte(m[k * 3] * c[0] + m[k * 3 + 1] * c[1] + m[k * 3 + 2] * c[2]));
    }
    return out;
}

PreviewImage preview_rgb(std::span<const Rgb> pixels, size_t width, size_t height, const DngMeta& meta) {
    QUIRN_ASSERT(width * height == pixels.size(), "preview size does not match its pixels");
    // Without an invertible matrix the balanced camera values are shown as if they were linear
    // sRGB.
    Matrix3 m = camera_to_srgb(meta).value_or(Matrix3{1, 0, 0, 0, 1, 0, 0, 0, 1});
    std::vector<float> green;
    green.reserve(pixels.size());
    for (const Rgb& p : pixels) green.push_back(p[1]);
    float gain = exposure_gain(std::move(green));
    return {preview_rgb_bytes(pixels, gain, m, meta.wb), width, height};
}

std::vector<uint8_t> srgb_gray_bytes(std::span<const float> values, float gain) {
    std::vector<uint8_t> out;
    out.reserve(values.size() * 3);
    for (float v : values) {
        uint8_t b = srgb_byte(v * gain);
        out.insert(out.end(), {b, b, b});
    }
    return out;
}

Rgb thumbnail_pixel(std::span<const uint16_t> codes, size_t width, size_t block, size_t columns,
                    size_t k) {
    QUIRN_ASSERT(block > 0 && columns > 0, "block means need a block size and columns");
    size_t x0 = (k % columns) * block, y0 = (k / columns) * block;
    QUIRN_ASSERT(x0 + block <= width, "block reaches past the picture's right edge");
    QUIRN_ASSERT(((y0 + block) * width) * 3 <= codes.size(), "block reaches past the picture's bottom");
    // Wide integers keep the sum exact; 32 bits would overflow for a full-scale block of 257 x 257
    // pixels.
    uint64_t sum[3] = {0, 0, 0};
    for (size_t y = y0; y < y0 + block; ++y) {
        const uint16_t* row = codes.data() + (y * width + x0) * 3;
        for (size_t x = 0; x < block; ++x)
            for (int c = 0; c < 3; ++c) sum[c] += row[x * 3 + c];
    }
    Rgb out;
    float area = static_cast<float>(block * block);
    // A mean code of 33279.5 gives 32255.5 / 64511 = 0.5; codes below 1024 give negative values,
    // which are kept.
    for (int c = 0; c < 3; ++c) out[c] = (static_cast<float>(sum[c]) / area - 1024.0f) / 64511.0f;
    return out;
}

std::vector<Rgb> thumbnail_pixels(std::span<const uint16_t> codes, size_t width, size_t height, size_t block) {
    // Pixels beyond the last whole block are dropped: a width of 6000 in blocks of 7 gives 857
    // columns and leaves out one pixel column.
    size_t columns = width / block, rows = height / block;
    if (columns == 0 || rows == 0) return {};
    return parallel_map(columns * rows,
                        [&](size_t k) { return thumbnail_pixel(codes, width, block, columns, k); });
}

PreviewImage gray_preview(std::span<const uint16_t> codes, size_t width, size_t height,
                          const std::function<float(const Rgb&)>& mono) {
    // Rounded up, so 5000 x 3 gives f = 5 and a height of 3 / 5 = 0, which takes the branch for
    // thin pictures.
    size_t f = (std::max(width, height) + 1023) / 1024;
    std::vector<float> values;
    size_t w = f ? width / f : 0, h = f ? height / f : 0;
    if (w > 0 && h > 0) {
        for (const Rgb& p : thumbnail_pixels(codes, width, height, f)) values.push_back(mono(p));
    } else {
        // Too thin a picture for whole blocks: one pixel of the picture's mean colour.
        w = h = 1;
        uint64_t sum[3] = {0, 0, 0};
        size_t n = width * height;
        for (size_t i = 0; i < n; ++i)
            for (int c = 0; c < 3; ++c) sum[c] += codes[i * 3 + c];
        Rgb mean{0, 0, 0};
        if (n > 0)
            for (int c = 0; c < 3; ++c)
                mean[c] = (static_cast<float>(sum[c]) / static_cast<float>(n) - 1024.0f) / 64511.0f;
        // An empty picture still yields one value, since the exposure gain needs at least one; it
        // comes out as a single black pixel.
        values.push_back(n > 0 ? mono(mean) : 0.0f);
    }
    float gain = exposure_gain_of(values);
    return {srgb_gray_bytes(values, gain), w, h};
}

}  // namespace quirn
