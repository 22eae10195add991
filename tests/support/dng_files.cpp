/*
 * Supplies metadata, previews and tile generators, and writes them out as a whole DNG. write_dng
 * asks the TileMaker for each listed tile number, appends the codes at that tile's row and column,
 * then finishes the file with the metadata and preview.
 */
#include "support/dng_files.hpp"

#include <random>
#include <utility>

namespace quirn::test {

DngMeta full_meta() {
    DngMeta m;
    m.make = "Canon";
    m.model = "Canon EOS 5D MarkII";
    m.unique_model = "";
    m.lens = "EF 50mm f/1.4 USM";
    m.serial = "0123456789";
    m.artist = "A. Photographer";
    m.captured = "2024:05:17 14:03:59";
    m.description = "";
    m.crop = {8, 6, 980, 680};
    m.orientation = 6;
    m.wb = {2.0f, 1.0f, 1.5f};
    m.xyz_to_cam = {0.6844f, -0.0996f, -0.0856f, -0.3876f, 1.1761f, 0.2396f, -0.0593f, 0.1772f, 0.6198f};
    m.iso = 400;
    m.shutter = 0.004f;
    m.aperture = 5.6f;
    m.focal_length = 50;
    m.baseline_exposure = 0.35f;
    return m;
}

PreviewImage gray_image(size_t w, size_t h, uint8_t v) {
    PreviewImage p;
    p.width = w;
    p.height = h;
    p.bytes.assign(w * h * 3, v);
    // Wraps at 256: from 128, byte 127 is 255 and byte 128 is 0.
    for (size_t i = 0; i < p.bytes.size(); ++i) p.bytes[i] = uint8_t(v + i);
    return p;
}

TileMaker ramp_tiles(size_t samples) {
    return [samples](size_t k) {
        std::vector<uint16_t> v(512 * 512 * samples);
        // Codes stay within 1024 to 65023, so the cast loses nothing. The 3001 step makes
        // neighbouring tiles differ: tile 0 starts at 1024, tile 1 at 4025.
        for (size_t i = 0; i < v.size(); ++i) v[i] = uint16_t(1024 + (i * 7 + k * 3001) % 64000);
        return v;
    };
}

TileMaker constant_tiles(size_t samples, uint16_t code) {
    return [samples, code](size_t) { return std::vector<uint16_t>(512 * 512 * samples, code); };
}

TileMaker noise_tiles(size_t samples, unsigned seed) {
    return [samples, seed](size_t k) {
        // A fresh generator per tile ties its codes to seed + k alone, whatever order the tiles
        // are asked for.
        std::mt19937 rng(seed + unsigned(k));
        std::vector<uint16_t> v(512 * 512 * samples);
        for (auto& x : v) x = uint16_t(rng());
        return v;
    };
}

Status write_dng(const std::filesystem::path& path, size_t w, size_t h, size_t samples, const TileMaker& tiles,
                 const DngMeta& meta, size_t scale, const PreviewImage& preview, std::vector<size_t> order) {
    QUIRN_TRY(DngOutput out, create_dng_file(path, w, h, samples));
    size_t across = out.tiles_across(), n = across * out.tiles_down();
    if (order.empty())
        for (size_t k = 0; k < n; ++k) order.push_back(k);
    // Tile numbers run row by row: with 3 across, tile 5 is row 1, column 2.
    for (size_t k : order) QUIRN_CHECK(append_tile(out, k / across, k % across, tiles(k)));
    return finish_dng(std::move(out), meta, scale, preview);
}

}  // namespace quirn::test
