/*
 * Makes synthetic colour pictures and writes them as DNGs. make_color_dng evaluates a ColorFn,
 * such as the one displaced_channels builds from a DetailScene and two CubicFields, into
 * interleaved codes. write_color_dng cuts these into tiles, derives the preview from the same
 * codes and finishes the file.
 */
#include "color_dng.hpp"

#include <algorithm>
#include <cmath>
#include <random>

#include "base/pool.hpp"
#include "preview/preview.hpp"

namespace quirn::fixture {

DngMeta merged_meta(size_t width, size_t height) {
    DngMeta m;
    m.make = "Hasselblad";
    m.model = "X2D 100C";
    m.unique_model = "Hasselblad X2D 100C";
    m.lens = "XCD 55V";
    m.serial = "QX0042";
    m.captured = "2026:05:17 14:03:59";
    m.width = width;
    m.height = height;
    m.crop = {0, 0, width, height};
    m.orientation = 1;
    m.wb = {2.0f, 1.0f, 1.5f};
    m.xyz_to_cam = {0.6844f, -0.0996f, -0.0856f, -0.3876f, 1.1761f, 0.2396f, -0.0593f, 0.1772f, 0.6198f};
    m.iso = 100;
    m.shutter = 0.008f;
    m.aperture = 8.0f;
    m.focal_length = 55.0f;
    m.baseline_exposure = 0.5f;
    return m;
}

ColorDng make_color_dng(size_t width, size_t height, const ColorFn& color, const DngMeta& meta) {
    ColorDng dng;
    dng.width = width;
    dng.height = height;
    dng.meta = meta;
    // The size follows the arguments, while meta's crop is carried over as given.
    dng.meta.width = width;
    dng.meta.height = height;
    dng.codes.assign(width * height * 3, 0);
    // Rows run in parallel, each writing only its own part of codes; color is called from several
    // threads at once and must allow that.
    parallel_for(height, [&](size_t y) {
        uint16_t* row = dng.codes.data() + y * width * 3;
        for (size_t x = 0; x < width; ++x) {
            const auto c = color(x, y);
            for (size_t k = 0; k < 3; ++k) row[3 * x + k] = code_of(c[k]);
        }
    });
    return dng;
}

Status write_color_dng(const std::filesystem::path& path, const ColorDng& dng) {
    QUIRN_TRY(DngOutput out, create_dng_file(path, dng.width, dng.height, 3));
    const size_t across = out.tiles_across(), down = out.tiles_down();
    QUIRN_CHECK(try_parallel_for(across * down, [&](size_t k) -> Status {
        const size_t r = k / across, c = k % across;
        std::vector<uint16_t> tile(kDngTile * kDngTile * 3);
        for (size_t y = 0; y < kDngTile; ++y) {
            // Where a tile reaches past the picture's bottom or right edge, the last row or column
            // is repeated to fill it.
            const size_t sy = std::min(r * kDngTile + y, dng.height - 1);
            for (size_t x = 0; x < kDngTile; ++x) {
                const size_t sx = std::min(c * kDngTile + x, dng.width - 1);
                for (size_t s = 0; s < 3; ++s)
                    tile[(y * kDngTile + x) * 3 + s] = dng.codes[(sy * dng.width + sx) * 3 + s];
            }
        }
        return append_tile(out, r, c, tile);
    }));
    // Rounds up so that the longer side comes to at most 256: 1000 gives f = 4 and 250 cells, 257
    // gives 2 and 128.
    const size_t f = (std::max(dng.width, dng.height) + 255) / 256;
    const auto cells = thumbnail_pixels(dng.codes, dng.width, dng.height, f);
    const PreviewImage preview = preview_rgb(cells, dng.width / f, dng.height / f, dng.meta);
    return finish_dng(std::move(out), dng.meta, 1, preview);
}

DetailScene::DetailScene(uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double two_pi = 6.283185307179586;
    for (int k = 0; k < 12; ++k) {
        // The exponent is drawn evenly, so each octave of period is equally likely; a draw of 0.5
        // gives about 17 px.
        const double period = 6.0 * std::pow(8.0, unit(rng));  // 6 .. 48 px
        const double angle = two_pi * unit(rng);
        const double f = two_pi / period;
        // The braces fix the order of the draws, phase before amplitude. Twelve amplitudes of at
        // most 0.03 keep the scene within 0.09 to 0.81.
        waves_.push_back({f * std::cos(angle), f * std::sin(angle), two_pi * unit(rng), 0.015 + 0.015 * unit(rng)});
    }
}

float DetailScene::operator()(double x, double y) const {
    double v = 0.45;
    for (const Wave& w : waves_) v += w.amplitude * std::sin(w.kx * x + w.ky * y + w.phase);
    return static_cast<float>(v);
}

std::array<double, 2> CubicField::at(double x, double y) const {
    // Both axes divide by half the width, so a unit is the same length in each: in a 300 x 200
    // picture, (300, 200) gives u = 1, v = 0.667.
    const double u = (x - width / 2) / (width / 2), v = (y - height / 2) / (width / 2);
    const std::array<double, 10> t{1, u, v, u * u, u * v, v * v, u * u * u, u * u * v, u * v * v, v * v * v};
    double dx = 0, dy = 0;
    for (size_t k = 0; k < 10; ++k) {
        dx += cx[k] * t[k];
        dy += cy[k] * t[k];
    }
    return {dx, dy};
}

ColorFn displaced_channels(const DetailScene& scene, const CubicField& red, const CubicField& blue,
                           std::array<float, 3> gains) {
    return [scene, red, blue, gains](size_t xi, size_t yi) -> std::array<float, 3> {
        const double x = static_cast<double>(xi), y = static_cast<double>(yi);
        const auto dr = red.at(x, y), db = blue.at(x, y);
        // The scene is defined at fractional positions, so the shifted channels need no
        // interpolation. Gains apply after the lookup: 0.5 in all three becomes 0.4, 0.5 and 0.35
        // by default.
        return {gains[0] * scene(x + dr[0], y + dr[1]), gains[1] * scene(x, y),
                gains[2] * scene(x + db[0], y + db[1])};
    };
}

}  // namespace quirn::fixture
