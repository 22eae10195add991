// The small 8-bit RGB pictures of the program: previews and the contact sheet.
//
// sRGB encoding, automatic exposure, the camera-to-sRGB matrix, the colour preview of a
// merged picture, gray previews and the block means that reduce a colour DNG's codes to a
// small picture; the contact sheet of labelled thumbnails is in preview/sheet.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "raw/raw.hpp"

namespace quirn {

// Three bytes (red, green, blue) per pixel, rows top to bottom, nothing between rows.
struct PreviewImage {
    std::vector<uint8_t> bytes;
    size_t width = 0;
    size_t height = 0;
};

using Rgb = std::array<float, 3>;
// Row-major; row k gives output channel k from white-balanced camera values.
using Matrix3 = std::array<float, 9>;

// sRGB-to-XYZ (D65); its middle row is the luminance of linear sRGB.
inline constexpr Matrix3 kSrgbToXyz = {0.412456f, 0.357576f, 0.180437f,  //
                                       0.212673f, 0.715152f, 0.072175f,  //
                                       0.019334f, 0.119192f, 0.950304f};

// The 8-bit sRGB code of a linear value; out of [0, 1] is clamped, NaN gives 0.
uint8_t srgb_byte(float value);

// 0.8 / max(v, 0.01) with v the value at index floor(98 n / 100) in IEEE total order,
// so the 98th percentile shows at 0.8 of white. At least one value (else a fault).
float exposure_gain(std::vector<float> values);
float exposure_gain_of(std::span<const float> values);

// White-balanced camera colour to linear sRGB, from the XYZ-to-camera matrix alone;
// absent when that matrix cannot be inverted.
std::optional<Matrix3> camera_to_srgb(const DngMeta& meta);

// The colour preview of width x height linear camera pixels (at least one).
PreviewImage preview_rgb(std::span<const Rgb> pixels, size_t width, size_t height, const DngMeta& meta);

// The bytes of preview_rgb for a given gain, matrix and white balance.
std::vector<uint8_t> preview_rgb_bytes(std::span<const Rgb> pixels, float gain, const Matrix3& matrix,
                                       const std::array<float, 3>& wb);

// Three equal bytes per value: the gray RGB of a monochrome picture.
std::vector<uint8_t> srgb_gray_bytes(std::span<const float> values, float gain);

// Mean colour, linear, of block k (row by row, `columns` blocks across) of b x b pixels
// of interleaved red, green, blue codes of a picture `width` pixels wide.
Rgb thumbnail_pixel(std::span<const uint16_t> codes, size_t width, size_t block, size_t columns,
                    size_t k);

// Every whole b x b block's mean (floor(width / b) x floor(height / b), row by row),
// computed on the worker pool.
std::vector<Rgb> thumbnail_pixels(std::span<const uint16_t> codes, size_t width, size_t height, size_t block);

// The gray preview of a monochrome picture made from interleaved colour codes: blocks of
// f = ceil(max(width, height) / 1024) pixels, each turned into one value by `mono`.
PreviewImage gray_preview(std::span<const uint16_t> codes, size_t width, size_t height,
                          const std::function<float(const Rgb&)>& mono);

}  // namespace quirn
