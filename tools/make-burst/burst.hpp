// Synthetic bursts for tests and quality measurements: a known scene seen through known
// per-frame motions, sampled on a Bayer pattern with known shot and read noise, quantised
// and written as CFA DNG frames, with the ground truth of the reference's photosites
// beside them (at scale 1 and 2).
//
// Coordinates are the reference frame's photosites: x to the right, y down, the
// reference's photosite (x, y) covering [x - 1/2, x + 1/2] x [y - 1/2, y + 1/2]. A frame's
// photosite (x, y) sees the scene at (x + dx, y + dy), (dx, dy) being its `Motion` there.
// Light is linear, 0 at black and 1 at white of the frames (the DNG's black and white).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "align/motion.hpp"
#include "base/error.hpp"

namespace quirn::burst {

// ---- Scenes ----------------------------------------------------------------------

class Scene {
public:
    virtual ~Scene() = default;
    // Light of colour c (0 red, 1 green, 2 blue) at the reference position (x, y).
    virtual double value(double x, double y, size_t c) const = 0;
    // All three colours at (x, y): the same as value() of each, perhaps faster.
    virtual std::array<double, 3> rgb(double x, double y) const {
        return {value(x, y, 0), value(x, y, 1), value(x, y, 2)};
    }
    // The scene's name as the burst record gives it ("chart", "wood", ...).
    virtual std::string name() const = 0;
    // Whether average() gives the exact mean light over the photosite-sized square
    // centred at (x, y); frames (and the truth at scale 1) then take it at the carried
    // photosite centre instead of averaging subsamples.
    virtual bool exact_average() const { return false; }
    virtual double average(double x, double y, size_t c) const { return value(x, y, c); }
};

// The test chart laid out over width x height photosites: a Siemens star, sine bars of
// periods 12 to 1.5 photosites both ways, a zone plate, a slanted square and slanted
// colour edges, flat colour patches, smooth ramps, a fine texture, checkerboards, a grey
// step wedge and thin lines. Its fine features are sized in photosites, so that every
// size has detail near and past the sensor's resolution; it is defined everywhere
// (outside the layout it is the flat background).
std::unique_ptr<Scene> chart_scene(size_t width, size_t height);

// The chart's flat background and the levels of its grey step wedge (for tests).
inline constexpr double kChartBackground = 0.2;
inline constexpr std::array<double, 6> kChartWedge = {0.02, 0.05, 0.1, 0.3, 0.5, 0.8};

// Where the chart's measurable parts lie, in the reference's photosites (a rectangle from
// (x, y), width by height): "star", "bars-x" (sine bars whose light varies along x, one
// area per period; light 0.43 + 0.37 cos(2 pi (x - area x) / period)), "bars-y" (the
// same along y), "zone-plate", "square" (the slanted square: this rectangle turned by 5
// degrees about its centre, light 0.75 on 0.08), "patch" (flat colour patches) and
// "wedge" (flat grey patches). Flat areas and the square give their light.
struct ChartArea {
    std::string kind;
    double x = 0, y = 0, width = 0, height = 0;
    double period = 0;  // bars: photosites per cycle
    std::array<double, 3> light{};
};
std::vector<ChartArea> chart_areas(size_t width, size_t height);

// A coloured texture unrelated to every other scene: a frame of it must be left out by
// the alignment.
std::unique_ptr<Scene> other_scene(uint64_t seed);

// A photograph: its pixel (i, j) is the constant light of the reference photosite (i, j)
// (its sRGB code linearised and multiplied by `level`); past its edges the edge pixels go
// on. So the photo itself is the ground truth at scale 1. The mean over a photosite-sized
// square is exact: the bilinear interpolation of the pixels at its centre (the areas it
// overlaps), so that a frame follows sub-photosite motion smoothly (the footprint's own
// turn by a frame's rotation, a fraction of a degree, is left out).
class PhotoScene : public Scene {
public:
    PhotoScene(std::string name, size_t width, size_t height, std::vector<float> rgb);
    double value(double x, double y, size_t c) const override;
    bool exact_average() const override { return true; }
    double average(double x, double y, size_t c) const override;
    std::string name() const override { return name_; }
    size_t width() const { return width_; }
    size_t height() const { return height_; }
    // Linear light of pixel (x, y), colour c.
    float pixel(size_t x, size_t y, size_t c) const { return rgb_[(y * width_ + x) * 3 + c]; }

private:
    std::string name_;
    size_t width_, height_;
    std::vector<float> rgb_;  // interleaved, row by row
};

// Reads a PNG or JPEG file (8-bit sRGB) into a photo scene.
Result<std::unique_ptr<PhotoScene>> photo_scene(const std::filesystem::path& path,
                                                std::string name, double level = 0.8);

// The photographs of Debian packages that bursts are made of.
struct KnownPhoto {
    std::string_view name;     // "evening-glow", "path", "wood", "flower"
    std::string_view path;     // where the package installs it
    std::string_view package;  // the Debian package
};
std::span<const KnownPhoto> known_photos();

// A patch of the scene that moves: in a frame that moves it, the light of the rectangle
// (x, y) by (width, height) of the reference is seen displaced by (dx, dy), over whatever
// lay there; everywhere else, and in every other frame, the scene is as it is. The
// reference never moves it, so the ground truth shows it where it is.
struct MovingObject {
    double x = 0, y = 0, width = 0, height = 0;
    double dx = 0, dy = 0;
    // Whether the reference's position (x, y) shows the moved patch.
    bool covers(double px, double py) const {
        return px >= x + dx && px < x + dx + width && py >= y + dy && py < y + dy + height;
    }
};

// The scene with the object moved (the scene is borrowed and must outlive it).
std::unique_ptr<Scene> moved_scene(const Scene& scene, const MovingObject& object);

// Lateral colour of a lens: red and blue magnified by their factors about (cx, cy) against
// green, so red's content at p lies in green at c + (p - c) / red (and likewise blue). The
// scene is borrowed and must outlive it.
std::unique_ptr<Scene> fringed_scene(const Scene& scene, double red, double blue, double cx, double cy);

// sRGB decoding of a code of 0..1.
double srgb_to_linear(double code);

// ---- Sensor and frames -----------------------------------------------------------

struct Sensor {
    size_t width = 1536;
    size_t height = 1024;
    // Colour of the 2 x 2 positions (0 red, 1 green, 2 blue): photosite (x, y) has colour
    // cfa[2 * (y % 2) + (x % 2)], as in DngMeta.
    std::array<size_t, 4> cfa = {0, 1, 1, 2};
    uint16_t black = 512;
    uint16_t white = 16383;
    // Noise at light L (0..1) is sqrt(L * shot + read^2), on the same scale: the meaning
    // of the program's NoiseModel.
    double shot = 1e-4;
    double read = 4e-4;
    bool noise = true;
    // Area integration: subsamples x subsamples points per photosite (and per output
    // pixel of the ground truth), one in each cell of that grid, all at different x and
    // different y offsets (a scene with an exact average, a photo, needs none).
    size_t subsamples = 4;
};

struct FrameSpec {
    Motion motion;
    double gain = 1;  // exposure against the scene
    // A smooth light gradient: the light is multiplied by gain * (1 + gradient_x * u +
    // gradient_y * v), with u, v the frame's normalised coordinates of the Motion model.
    double gradient_x = 0;
    double gradient_y = 0;
    bool other_scene = false;  // rendered from the unrelated scene
    bool moves_object = false; // the burst's moving object is moved in this frame
};

// "RGGB", "BGGR", "GRBG" or "GBRG" to the colours of the 2 x 2 positions, and back.
Result<std::array<size_t, 4>> parse_cfa(std::string_view text);
std::string cfa_text(const std::array<size_t, 4>& cfa);

// The frame's light factor gain * (1 + gx u + gy v) at its photosite (x, y), never below 0.
double light_factor(const FrameSpec& frame, const Sensor& sensor, double x, double y);

// The noise-free light of photosite (x, y) of a frame: the scene averaged over the
// photosite's subsample points, each carried to the reference by the frame's motion,
// times the light factor at the photosite's centre. Not clipped.
double clean_photosite(const Scene& scene, const Sensor& sensor, const FrameSpec& frame,
                       size_t x, size_t y);

// clean_photosite of every photosite, row by row.
std::vector<float> clean_frame(const Scene& scene, const Sensor& sensor, const FrameSpec& frame);

// A standard normal deviate fixed by (seed, frame, photosite index), whatever the
// order or the thread it is drawn in.
double normal_deviate(uint64_t seed, uint64_t frame, uint64_t index);

// The sample of a photosite of noise-free light `clean` with the normal deviate `deviate`:
// black + (clean + deviate * sqrt(max(clean, 0) * shot + read^2)) * (white - black),
// rounded to the nearest integer and clamped to 0 ... white.
uint16_t quantise(double clean, double deviate, const Sensor& sensor);

// The frame's 16-bit samples, row by row (black included).
std::vector<uint16_t> render_frame(const Scene& scene, const Sensor& sensor,
                                   const FrameSpec& frame, uint64_t seed, uint64_t frame_index);

// ---- Ground truth ----------------------------------------------------------------

// The scene at the reference's photosites at a scale of 1 or 2 output pixels per
// photosite: output pixel (X, Y) covers the reference's [X / s - 1/2, (X + 1) / s - 1/2]
// (and likewise in y), as the merge places its output pixels. Each pixel is the area
// average of the scene over it (subsamples x subsamples points) times the reference's
// light factor at its centre, in all three colours. At scale 1 a colour's truth equals
// the noise-free reference photosites of that colour.
struct Truth {
    size_t width = 0;
    size_t height = 0;
    size_t scale = 1;
    std::vector<float> rgb;  // interleaved, row by row
    float at(size_t x, size_t y, size_t c) const { return rgb[(y * width + x) * 3 + c]; }
};
Truth render_truth(const Scene& scene, const Sensor& sensor, const FrameSpec& reference,
                   size_t scale);

// The ground truth as a 16-bit binary PPM: value = code / 65535 (clamped to 0 ... 1),
// with a comment line in the header saying so.
Status write_truth(const std::filesystem::path& path, const Truth& truth);
// Reads such a file (any 16-bit P6 PPM); the scale is left 0.
Result<Truth> read_truth(const std::filesystem::path& path);

// ---- Motions ---------------------------------------------------------------------

Motion translation(double dx, double dy);
// Rotation by `radians` and magnification by 1 + zoom about the frame's centre, then the
// shift (dx, dy) (dx = (k cos a - 1) x' - k sin a y' + shift, x' = x - W/2, and so on).
Motion similarity(double dx, double dy, double radians, double zoom, size_t width);

// Pixel shift by whole photosites: (0,0), (1,0), (0,1), (1,1).
std::vector<Motion> pixel_shift_motions();
// Half-photosite steps: (0,0), (0.5,0), (0,0.5), (0.5,0.5).
std::vector<Motion> half_step_motions();

struct HandheldRange {
    double shift = 4;            // largest translation, photosites
    double rotation = 0.1;       // largest rotation, degrees
    double zoom = 0.0005;        // largest magnification change
    double perspective = 0.3;    // largest m6, m7
};
// `frames` motions, the first (the reference's) all zero, the others random within the
// range: uniform translation, rotation, zoom and perspective terms.
std::vector<Motion> handheld_motions(size_t frames, uint64_t seed, size_t width,
                                     const HandheldRange& range = {});

// ---- Bursts on disk --------------------------------------------------------------

struct BurstSpec {
    Sensor sensor;
    std::vector<FrameSpec> frames;  // the reference first
    uint64_t seed = 1;              // of the noise
    std::vector<size_t> truth_scales = {1, 2};
    std::string make = "Quirn";
    std::string model = "Synthetic Burst";
    // A patch that moves in the frames marked moves_object; the scene's own without one.
    std::optional<MovingObject> object;
    // Lateral colour of every frame (red and blue magnification about the frame's centre);
    // the ground truth has none.
    double fringe_red = 1, fringe_blue = 1;
};

// The name of frame `index` of a burst of `frames`: "frame_00.dng", ... (three digits
// from 101 frames on), so that sorting by name keeps the order.
std::string frame_name(size_t index, size_t frames);

// Writes into `folder` (made when missing, else it must be empty): frame_00.dng ... (the reference first, in
// the order of spec.frames), truth_1x.ppm and truth_2x.ppm for the scales asked, and burst.txt
// (the record read by read_burst_info). Frames with other_scene are rendered from
// `other`. Every file is written under a ".part" name and renamed when complete.
Status write_burst(const std::filesystem::path& folder, const BurstSpec& spec,
                   const Scene& scene, const Scene* other = nullptr);

// Removes from `folder` the files a burst is made of (frame_*.dng, truth_*.ppm,
// burst.txt and their ".part" files), and nothing else.
Status clear_burst(const std::filesystem::path& folder);

// One frame as a CFA DNG.
Status write_frame(const std::filesystem::path& path, const BurstSpec& spec,
                   const std::vector<uint16_t>& samples);

// burst.txt read back.
struct FrameRecord {
    std::string file;
    std::string scene;
    FrameSpec spec;
    double shot = 0, read = 0;  // the frame's noise (0 without noise)
};
struct BurstInfo {
    std::string scene;
    Sensor sensor;
    uint64_t seed = 0;
    std::vector<FrameRecord> frames;
    std::vector<std::pair<size_t, std::string>> truths;  // scale, file
    std::optional<MovingObject> object;
    double fringe_red = 1, fringe_blue = 1;
};
Result<BurstInfo> read_burst_info(const std::filesystem::path& path);

}  // namespace quirn::burst
