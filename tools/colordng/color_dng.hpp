// Synthetic merged colour DNGs for the monochrome tests and benchmarks: a picture given
// as a function of position, turned into codes in memory and written through the DNG
// writer as a merge would write it; a band-limited textured scene; a smooth cubic
// displacement of a channel.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "base/error.hpp"
#include "dng/dng.hpp"

namespace quirn::fixture {

// Linear camera values (0 black, 1 white) of red, green and blue at a pixel.
using ColorFn = std::function<std::array<float, 3>(size_t x, size_t y)>;

// The camera data of a typical merge: make, model, unique model, a colour matrix, a
// white balance and exposure values.
DngMeta merged_meta(size_t width, size_t height);

// The codes of the picture, computed on the worker pool.
ColorDng make_color_dng(size_t width, size_t height, const ColorFn& color, const DngMeta& meta);

// Writes the picture as a merged colour DNG (tiles on the worker pool, a small preview).
Status write_color_dng(const std::filesystem::path& path, const ColorDng& dng);

// A band-limited texture: a sum of oriented waves of periods 6 to 48 pixels around a
// mid level, about 0.15 .. 0.75, with detail everywhere.
class DetailScene {
public:
    explicit DetailScene(uint64_t seed);
    float operator()(double x, double y) const;

private:
    struct Wave {
        double kx, ky, phase, amplitude;
    };
    std::vector<Wave> waves_;
};

// A smooth displacement (dx, dy) in pixels of the picture's normalised coordinates
// u = (x - W/2) / (W/2), v = (y - H/2) / (W/2): ten coefficients per axis on the terms
// 1, u, v, u², uv, v², u³, u²v, uv², v³.
struct CubicField {
    std::array<double, 10> cx{};
    std::array<double, 10> cy{};
    double width = 1, height = 1;
    std::array<double, 2> at(double x, double y) const;
};

// Green = the scene; red and blue = the scene at p + their fields' displacement (their
// content lies in green there), each with its own gain.
ColorFn displaced_channels(const DetailScene& scene, const CubicField& red, const CubicField& blue,
                           std::array<float, 3> gains = {0.8f, 1.0f, 0.7f});

}  // namespace quirn::fixture
