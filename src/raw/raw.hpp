// Reading one camera raw file into a frame: its visible Bayer mosaic and its DngMeta.
//
// The mosaic is held as 16-bit samples; DngMeta is everything else the program needs to
// know of the picture.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace quirn {

// Everything a DNG carries besides its pixels, and everything the merge needs of a frame.
struct DngMeta {
    std::string make;
    std::string model;         // without the maker's name
    std::string unique_model;  // the DNG's UniqueCameraModel
    std::string lens;
    std::string serial;
    std::string artist;
    std::string captured;      // "2024:05:17 14:03:59" in local time, or empty
    std::string description;   // empty for raw frames
    size_t width = 0;          // photosites of a raw frame, pixels of a merged picture
    size_t height = 0;
    // Colour of the 2x2 positions (0 red, 1 green, 2 blue); the photosite in column x,
    // row y has colour cfa[2 * (y % 2) + (x % 2)].
    std::array<size_t, 4> cfa{};
    std::array<float, 4> black{};  // per 2x2 position, sample units
    float white = 0;               // clipping level, sample units
    float used_up_to = 0;          // samples at or above it are not trusted
    std::array<size_t, 4> crop{};  // left, top, width, height
    uint16_t orientation = 1;      // TIFF code: 1, 3, 6 or 8
    std::array<float, 3> wb{};     // red / green, 1, blue / green
    std::array<float, 9> xyz_to_cam{};  // row by row
    float iso = 0;
    float shutter = 0;       // seconds
    float aperture = 0;      // f-number
    float focal_length = 0;  // millimetres
    float baseline_exposure = 0;  // stops
    int32_t sensor_code = 0;
    int32_t coating_code = 0;
};

// One decoded raw file.
struct RawFrame {
    std::vector<uint16_t> samples;  // width x height, row by row, black not subtracted
    DngMeta meta;
};

// Reads and checks one raw file. Safe to call from several threads at once.
Result<RawFrame> read_raw(const std::filesystem::path& path);

// The per-path step of the merge's parallel read: read_raw, memory that runs out
// giving "cannot read {}" with the out-of-memory error as its cause.
Result<RawFrame> read_raw_job(const std::filesystem::path& path);

}  // namespace quirn
