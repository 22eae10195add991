// Image planes of 32-bit floats (Plane, ColorImage) and the numerical operations on them.
//
// Bounds-checked access, bilinear and cubic B-spline sampling, spline coefficients,
// Gaussian blurs, enlargement, gradients, a band-pass filter and crops. ColorImage is
// three planes.
//
// Sampling operations take the row coordinate y before the column coordinate x; pixel
// centres lie at whole coordinates. A NaN under any tap or weight (even a zero weight)
// makes that output sample NaN. Nothing here keeps state between calls.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace quirn {

// A rectangle of photosites: columns [x0, x1) and rows [y0, y1). One type for a merge
// window, the photosites of a frame that can land in it and the samples read for it.
struct PhotositeRect {
    size_t x0 = 0;
    size_t y0 = 0;
    size_t x1 = 0;
    size_t y1 = 0;

    size_t width() const { return x1 > x0 ? x1 - x0 : 0; }
    size_t height() const { return y1 > y0 ? y1 - y0 : 0; }
    size_t area() const { return width() * height(); }
    bool operator==(const PhotositeRect&) const = default;
};

// One channel of samples, row by row: sample (x, y) is data[y * width + x].
struct Plane {
    std::vector<float> data;
    size_t width = 0;
    size_t height = 0;

    Plane() = default;
    // A width x height plane filled with 0 (a size whose bytes overflow is a fault).
    Plane(size_t width, size_t height);

    // A plane whose sample (x, y) is f(x, y), evaluated row by row with x fastest.
    template <class F>
    static Plane from_fn(size_t width, size_t height, F&& f) {
        Plane p(width, height);
        float* d = p.data.data();
        for (size_t y = 0; y < height; ++y)
            for (size_t x = 0; x < width; ++x) *d++ = static_cast<float>(f(x, y));
        return p;
    }

    // Checked access: x below the width and y below the height, each on its own (an x
    // past the row's end would otherwise read the next row).
    float& at(size_t x, size_t y) {
        if (x >= width || y >= height) index_fault(x, y);
        return data[y * width + x];
    }
    float at(size_t x, size_t y) const {
        if (x >= width || y >= height) index_fault(x, y);
        return data[y * width + x];
    }

    // Row y as a pointer to its width samples, checked once; for the interior paths of
    // hot loops.
    float* row(size_t y) {
        if (y >= height) index_fault(0, y);
        return data.data() + y * width;
    }
    const float* row(size_t y) const {
        if (y >= height) index_fault(0, y);
        return data.data() + y * width;
    }

    size_t size() const { return data.size(); }
    bool empty() const { return data.empty(); }

private:
    [[noreturn]] void index_fault(size_t x, size_t y) const;
};

// Three planes of equal size: red, green and blue, linear, 0 at black and 1 at white.
struct ColorImage {
    Plane red;
    Plane green;
    Plane blue;

    ColorImage() = default;
    ColorImage(size_t width, size_t height) : red(width, height), green(width, height), blue(width, height) {}
    ColorImage(Plane r, Plane g, Plane b);  // the three must be of one size

    // Channel c: 0 red, 1 green, 2 blue (anything else is a fault).
    Plane& operator[](size_t c);
    const Plane& operator[](size_t c) const;

    size_t width() const { return red.width; }
    size_t height() const { return red.height; }
};

// a - b sample by sample, with the size of a. A b with fewer samples than a is a fault.
Plane difference(const Plane& a, const Plane& b);

// Bilinear value at (x, y), coordinates clamped into the plane. NaN coordinates give NaN.
float interpolate_linear(const Plane& plane, float y, float x);

// The blend of interpolate_linear between columns x0 and x1 of rows row0 (at y0) and
// row1 (at y1), fx and fy the fractions past x0 and y0: for callers that walk a row.
inline float blend_linear(const float* row0, const float* row1, size_t x0, size_t x1, float fx, float fy) {
    return (row1[x0] * (1.0f - fx) + row1[x1] * fx) * fy + (row0[x1] * fx + (1.0f - fx) * row0[x0]) * (1.0f - fy);
}

// The cubic B-spline weights of the taps at offsets -1, 0, +1, +2 for a fraction t: the
// one formula of every cubic sampling (planes, the merge's predictions).
inline std::array<float, 4> cubic_weights(float t) {
    const float s = 1.0f - t;
    return {s * s * s / 6.0f, (3.0f * t * t * t - 6.0f * t * t + 4.0f) / 6.0f,
            (3.0f * s * s * s - 6.0f * s * s + 4.0f) / 6.0f, t * t * t / 6.0f};
}

// Turns the plane, in place, into the coefficients of the cubic B-spline through its
// samples (pole sqrt(3) - 2, causal start over at most 16 terms). Width 0 is a fault.
Plane spline_coefficients(Plane plane);

// Cubic B-spline value at (x, y) of a coefficient plane from spline_coefficients.
// Takes sum_4x4 when 1 <= y < height - 2 and 1 <= x < width - 2, else interpolate_edge.
// An empty plane is a fault; NaN coordinates give NaN.
float interpolate(const Plane& coefficients, float y, float x);

// The general path of interpolate, valid everywhere: coordinates clamped, taps mirrored
// about the edge sample without repeating it.
float interpolate_edge(const Plane& coefficients, float y, float x);

// Sum over a, b = 0..3 of wy[a] * wx[b] * c(j - 1 + b, i - 1 + a): the interior path of
// interpolate, without edge handling. The 4 x 4 window must lie inside the plane (checked).
float sum_4x4(const Plane& coefficients, size_t i, size_t j, const std::array<float, 4>& wy,
              const std::array<float, 4>& wx);
// The same for each plane in turn (all of one width), into out[0 .. planes.size() - 1].
void sum_4x4(std::span<const Plane* const> planes, size_t i, size_t j, const std::array<float, 4>& wy,
             const std::array<float, 4>& wx, std::span<float> out);
// Red, green and blue at one point, the weights computed once by the caller.
std::array<float, 3> sum_4x4(const ColorImage& coefficients, size_t i, size_t j, const std::array<float, 4>& wy,
                             const std::array<float, 4>& wx);

// The blur radius of a sigma: 4 sigma + 0.5 truncated (NaN gives 0, saturating).
int blur_radius(float sigma);
// The 2r + 1 normalised Gaussian weights g(-r) .. g(r) of a sigma, r = blur_radius(sigma).
std::vector<float> gaussian_weights(float sigma);

// Separable Gaussian blur. zero_edges false: mirrored with the edge sample repeated;
// true: taps outside count as 0 and the weights are not renormalised.
Plane blur(const Plane& plane, float sigma, bool zero_edges);

// The plane resampled by cubic B-spline to factor x width by factor x height, output
// pixel centres falling evenly inside the source pixels. Factor 1 returns it unchanged.
Plane enlarge(Plane plane, size_t factor);

// Central differences (one-sided at the first and last row or column).
struct Gradients {
    Plane vertical;    // along y
    Plane horizontal;  // along x
};
Gradients gradients(const Plane& plane);

// blur(1.2) minus blur(12) of that blur, both mirrored.
Plane band_pass(const Plane& plane);

// The width x height plane whose sample (x, y) is source (x + dx, y + dy). A crop that
// reaches outside the source is a fault.
Plane crop_plane(const Plane& plane, size_t width, size_t height, size_t dx, size_t dy);
// The same with size and offsets multiplied by zoom, for a plane enlarged by zoom after
// its window was cut.
Plane crop_plane_scaled(const Plane& plane, size_t width, size_t height, size_t dx, size_t dy, size_t zoom);

// ColorImage forms, plane by plane in the order red, green, blue.
ColorImage crop_color(const ColorImage& image, size_t width, size_t height, size_t dx, size_t dy);
ColorImage crop_color_scaled(const ColorImage& image, size_t width, size_t height, size_t dx, size_t dy,
                             size_t zoom);
ColorImage color_spline_coefficients(const ColorImage& image);
ColorImage enlarge_color(const ColorImage& image, size_t factor);

}  // namespace quirn
