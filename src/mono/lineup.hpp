// Colour line-up: how far red and blue lie from green across a merged picture, as a
// smooth cubic displacement model per channel, and the resampling of a tile's channels
// onto the channel that leads a look.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "dng/dng.hpp"
#include "grid/grid.hpp"

namespace quirn {

// The displacement of one channel: its content at pixel p lies in green at p + (dx, dy).
// dx = sum cx[k] t[k], dy = sum cy[k] t[k] over t = 1, u, v, u², uv, v², u³, u²v, uv², v³
// with u = (x - centre_x) / scale, v = (y - centre_y) / scale.
struct CubicWarp {
    std::array<double, 10> cx{};
    std::array<double, 10> cy{};
    double centre_x = 0;
    double centre_y = 0;
    double scale = 1;
};

// A zero model for a picture of that size: centre (W / 2, H / 2), scale W / 2.
CubicWarp zero_warp(size_t width, size_t height);

// The ten terms at a point.
std::array<double, 10> warp_terms(const CubicWarp& model, double x, double y);

// (dx, dy) at a point.
std::pair<double, double> eval_cubic_warp(const CubicWarp& model, double x, double y);

// The length of the displacement at each point.
std::vector<float> warp_magnitudes(const CubicWarp& model, const std::vector<std::pair<double, double>>& points);

// The element at floor(n / 2) in IEEE total order (the upper median), 0 when empty.
float median_value(std::vector<float> values);

// A successful line-up: both models and the report's figures in pixels.
struct LineUp {
    CubicWarp red;
    CubicWarp blue;
    double typical = 0;
    double largest = 0;
    double remaining = 0;
};

// One window's measurement: its centre, and red's and blue's displacement where measured.
struct WindowShift {
    double x = 0;
    double y = 0;
    std::optional<std::pair<double, double>> red;
    std::optional<std::pair<double, double>> blue;
};

// The window origins (top, left) of a picture, rows outer.
std::vector<std::pair<size_t, size_t>> sample_positions(size_t width, size_t height);

// Measures the 256 x 256 window at (top, left), starting from the current models.
WindowShift measure_window_shift(std::pair<size_t, size_t> origin, const CubicWarp& red, const CubicWarp& blue,
                                 const ColorDng& dng);

namespace test_seam {
// What one channel's measurement in a window found before its tests: whether it converged
// within its iterations, the shift reached, the normalised correlation, the gain and the
// shift's uncertainty in pixels (all 0 when it did not converge).
struct ChannelMeasure {
    bool converged = false;
    std::pair<double, double> shift{0.0, 0.0};
    double correlation = 0;
    double gain = 0;
    double uncertainty = 0;
};
struct WindowMeasure {
    double x = 0;
    double y = 0;
    bool clipped = false;  // a value near white: neither channel measured
    ChannelMeasure red;
    ChannelMeasure blue;
};
// The window's measurement as measure_window_shift makes it, before the tests.
WindowMeasure measure_window(std::pair<size_t, size_t> origin, const CubicWarp& red, const CubicWarp& blue,
                             const ColorDng& dng);
}  // namespace test_seam

// Measures and fits both channels; absent when the picture has too little detail (or is
// too small, or the fit is too poor) to trust.
std::optional<LineUp> line_up_colors(const ColorDng& dng);

// The leading channel of a look (0 red, 1 green, 2 blue): the largest weight, a tie of
// red and green going to green and a tie of blue with the larger going to blue.
size_t leading_channel(const std::array<float, 3>& weights);

// The three channels of the w x h tile at (x0, y0) with the other two channels moved onto
// the geometry of `lead`.
std::array<Plane, 3> lined_up_tile(const ColorDng& dng, const LineUp& lineup, size_t lead, size_t x0, size_t y0,
                                   size_t w, size_t h);

// The w x h tile at (x0, y0) of a channel resampled through a displacement grid (points
// every 16 pixels from the tile's corner, dx and dy), from the window of that channel at
// (left, top) given as spline coefficients, values limited to [low, high].
Plane shift_channel(const Plane& coefficients, float low, float high, const Plane& grid_dx, const Plane& grid_dy,
                    size_t x0, size_t y0, size_t w, size_t h, size_t left, size_t top);

}  // namespace quirn
