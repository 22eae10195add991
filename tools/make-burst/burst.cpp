// Rendering frames and ground truth, the noise, the motion presets, and bursts on disk.
#include "burst.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>

#include <fmt/format.h>

#include "base/os.hpp"
#include "base/pool.hpp"
#include "burst_io.hpp"
#include "dng_fixture.hpp"

namespace quirn::burst {
namespace {

// Adding a constant, xoring with a right shift and multiplying by an odd number can all be undone
// modulo 2^64, so different inputs give different outputs. The addition comes first because the
// later steps would map 0 to 0.
uint64_t mix64(uint64_t z) {
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// Each part is mixed before the next is added, so the order of a and b counts. A plain sum would
// give (1, 2) and (2, 1) the same key.
uint64_t key(uint64_t seed, uint64_t a, uint64_t b) { return mix64(mix64(mix64(seed) + a) + b); }

// Uniform in [-1, 1), fixed by its key.
double symmetric(uint64_t seed, uint64_t a, uint64_t b) {
    // The top 53 bits fit a double exactly. Times 2^-52 they span 0 to 2 - 2^-52, so the result
    // runs from -1 to 1 - 2^-52 and never reaches 1.
    return static_cast<double>(key(seed, a, b) >> 11) * 0x1.0p-52 - 1.0;
}

// The subsample points of a square of side `side` from (x0, y0): one in each cell of an
// S x S grid (S = subsamples), placed so that all S^2 points have different x and different
// y offsets, (i S + j + 1/2) / S^2 and (j S + i + 1/2) / S^2 of the side. An edge along a
// row or column is then resolved to 1 / S^2 of a photosite instead of 1 / S, and the
// points' mean is the square's centre.
template <class F>
void for_each_point(double x0, double y0, double side, size_t subsamples, F&& f) {
    const auto s = static_cast<double>(subsamples);
    // With S = 2 and side 1 the step is 1/4. The points (i, j) = (0,0), (1,0), (0,1), (1,1) get x
    // offsets 0.125, 0.625, 0.375, 0.875 and y offsets 0.125, 0.375, 0.625, 0.875.
    const double step = side / (s * s);
    for (size_t j = 0; j < subsamples; ++j)
        for (size_t i = 0; i < subsamples; ++i) {
            const auto ii = static_cast<double>(i), jj = static_cast<double>(j);
            f(x0 + (ii * s + jj + 0.5) * step, y0 + (jj * s + ii + 0.5) * step);
        }
}

// The area average of colour c over the subsample points of the square, each point
// carried by the motion.
double area_average(const Scene& scene, const Motion& motion, double width, double height,
                    double x0, double y0, double side, size_t subsamples, size_t c) {
    double sum = 0;
    for_each_point(x0, y0, side, subsamples, [&](double x, double y) {
        // The motion is evaluated at the subsample point, not once at the square's centre, so
        // rotation and zoom also act within a photosite.
        const auto d = motion.displacement(x, y, width, height);
        sum += scene.value(x + d[0], y + d[1], c);
    });
    // Needs at least one subsample: with none this is 0 / 0, a NaN. write_burst rejects that
    // before it renders; a direct caller has to keep to it.
    return sum / static_cast<double>(subsamples * subsamples);
}

// area_average of all three colours at once, over the same points in the same order.
std::array<double, 3> area_average_rgb(const Scene& scene, double x0, double y0, double side,
                                       size_t subsamples) {
    std::array<double, 3> sum{};
    for_each_point(x0, y0, side, subsamples, [&](double x, double y) {
        const auto v = scene.rgb(x, y);
        for (size_t c = 0; c < 3; ++c) sum[c] += v[c];
    });
    const auto count = static_cast<double>(subsamples * subsamples);
    return {sum[0] / count, sum[1] / count, sum[2] / count};
}

// An exact comparison without tolerance: -0.0 counts as zero, while a tiny displacement or a NaN
// does not.
bool is_zero(const Motion& m) {
    return std::all_of(m.m.begin(), m.m.end(), [](double v) { return v == 0; });
}

// The XYZ (D65) to linear sRGB matrix: the scene's colours are the camera's.
constexpr std::array<double, 9> kXyzToSrgb = {3.2404542, -1.5371385, -0.4985314,
                                              -0.9692660, 1.8760108,  0.0415560,
                                              0.0556434,  -0.2040259, 1.0572252};

// Decides which files clear_burst may delete. What stands between prefix and suffix is free, so
// frame_x.dng matches and frame_notes.txt does not.
bool burst_file_name(const std::string& name) {
    auto ends = [&](std::string_view s) {
        return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
    };
    std::string base = name;
    // One ".part" is taken off first, so that an unfinished frame_00.dng.part is judged as
    // frame_00.dng.
    if (ends(".part")) base.resize(base.size() - 5);
    // rfind from position 0 can match only at the very start, which makes it a prefix test.
    auto starts = [&](std::string_view s) { return base.rfind(s, 0) == 0; };
    auto base_ends = [&](std::string_view s) {
        return base.size() >= s.size() && base.compare(base.size() - s.size(), s.size(), s) == 0;
    };
    return base == "burst.txt" || (starts("frame_") && base_ends(".dng")) ||
           (starts("truth_") && base_ends(".ppm"));
}

}  // namespace

Result<std::array<size_t, 4>> parse_cfa(std::string_view text) {
    // The length is checked first, as the loop below reads four characters.
    if (text.size() != 4) return Error(fmt::format("unknown CFA pattern {}", text));
    std::array<size_t, 4> cfa{};
    std::array<int, 3> count{};
    for (size_t i = 0; i < 4; ++i) {
        // toupper is undefined for negative values other than EOF, which a signed char can hold,
        // hence the cast to unsigned char. Lower case is accepted: "rggb" reads like "RGGB".
        const char ch = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
        if (ch == 'R') cfa[i] = 0;
        else if (ch == 'G') cfa[i] = 1;
        else if (ch == 'B') cfa[i] = 2;
        else return Error(fmt::format("unknown CFA pattern {}", text));
        ++count[cfa[i]];
    }
    // A Bayer pattern: one red, one blue, two greens on a diagonal.
    const bool diagonal = (cfa[0] == 1 && cfa[3] == 1) || (cfa[1] == 1 && cfa[2] == 1);
    // The counts alone are not enough: "RGBG" has one red, two greens and one blue, but its greens
    // are at positions 1 and 3, in one column, so the diagonal test rejects it.
    if (count[0] != 1 || count[1] != 2 || count[2] != 1 || !diagonal)
        return Error(fmt::format("{} is not a Bayer pattern", text));
    return cfa;
}

std::string cfa_text(const std::array<size_t, 4>& cfa) {
    std::string s;
    // The clamp keeps the index inside the literal; a colour above 2 is written as B.
    for (size_t c : cfa) s += "RGB"[std::min<size_t>(c, 2)];
    return s;
}

double light_factor(const FrameSpec& frame, const Sensor& sensor, double x, double y) {
    const double half = static_cast<double>(sensor.width) / 2;
    // Both axes are divided by half the width, so u and v have the same unit of length. At 1536 x
    // 1024, x = 0 gives u = -1 but y = 0 gives v = -512 / 768, about -0.67.
    const double u = (x - half) / half, v = (y - static_cast<double>(sensor.height) / 2) / half;
    // A steep gradient could turn the light negative: with gain 1 and gradient_x 1.5, u = -1 gives
    // -0.5, which becomes 0.
    return std::max(0.0, frame.gain * (1 + frame.gradient_x * u + frame.gradient_y * v));
}

double clean_photosite(const Scene& scene, const Sensor& sensor, const FrameSpec& frame, size_t x,
                       size_t y) {
    // The colour follows the photosite's own place in the frame, not the place in the scene it
    // sees. With the default pattern, (3, 2) reads cfa[1], green.
    const size_t c = sensor.cfa[2 * (y % 2) + (x % 2)];
    const double fx = static_cast<double>(x), fy = static_cast<double>(y);
    const double w = static_cast<double>(sensor.width), h = static_cast<double>(sensor.height);
    double avg = 0;
    if (scene.exact_average()) {
        // An exact average already covers the whole photosite, so one displacement at its centre
        // is enough.
        const auto d = frame.motion.displacement(fx, fy, w, h);
        avg = scene.average(fx + d[0], fy + d[1], c);
    } else {
        // Integer coordinates are photosite centres, so the unit square starts half a photosite up
        // and to the left.
        avg = area_average(scene, frame.motion, w, h, fx - 0.5, fy - 0.5, 1.0, sensor.subsamples, c);
    }
    // The light factor takes the undisplaced position: the gradient stays fixed to the frame while
    // the scene moves beneath it.
    return avg * light_factor(frame, sensor, fx, fy);
}

std::vector<float> clean_frame(const Scene& scene, const Sensor& sensor, const FrameSpec& frame) {
    std::vector<float> out(sensor.width * sensor.height);
    // Rows can run in parallel without a lock because each one writes its own stretch of a vector
    // that already has its full size.
    parallel_for(sensor.height, [&](size_t y) {
        for (size_t x = 0; x < sensor.width; ++x)
            out[y * sensor.width + x] = static_cast<float>(clean_photosite(scene, sensor, frame, x, y));
    });
    return out;
}

// The cosine half of the Box-Muller transform: two uniform numbers, both derived from the one key,
// give one normal deviate. No generator state is kept, so threads share nothing.
double normal_deviate(uint64_t seed, uint64_t frame, uint64_t index) {
    const uint64_t k = key(seed, frame, index);
    // The + 1 keeps 0 out of the logarithm. The smallest u1 is 2^-53, which limits the deviate to
    // about 8.57 either way.
    const double u1 = static_cast<double>((mix64(k) >> 11) + 1) * 0x1.0p-53;  // (0, 1]
    // The xor changes the key before it is mixed again, so that u2 is not simply a copy of u1.
    const double u2 = static_cast<double>(mix64(k ^ 0xd1b54a32d192ed03ULL) >> 11) * 0x1.0p-53;
    return std::sqrt(-2 * std::log(u1)) * std::cos(2 * std::numbers::pi * u2);
}

uint16_t quantise(double clean, double deviate, const Sensor& sensor) {
    // Negative light adds no shot noise and must not reach the square root; the read noise
    // remains.
    const double sigma = std::sqrt(std::max(clean, 0.0) * sensor.shot + sensor.read * sensor.read);
    const double light = clean + deviate * sigma;
    const double range = static_cast<double>(sensor.white) - sensor.black;
    // With the default sensor, clean 0.5 and deviate 1 give sigma 0.00708 and light 0.50708. Times
    // 15871 plus 512 that is 8559.9, which rounds to 8560.
    const double code = std::floor(sensor.black + light * range + 0.5);
    // The lower limit is 0, not black, so noise below black survives: clean 0 with deviate -2
    // gives 499 at black 512. The clamp must come before the cast, as converting a double out of
    // range is undefined.
    return static_cast<uint16_t>(std::clamp(code, 0.0, static_cast<double>(sensor.white)));
}

std::vector<uint16_t> render_frame(const Scene& scene, const Sensor& sensor, const FrameSpec& frame,
                                   uint64_t seed, uint64_t frame_index) {
    std::vector<uint16_t> out(sensor.width * sensor.height);
    parallel_for(sensor.height, [&](size_t y) {
        for (size_t x = 0; x < sensor.width; ++x) {
            // This index is also the noise key, so a photosite's noise depends on the frame width
            // as well as on its position.
            const size_t i = y * sensor.width + x;
            const double clean = clean_photosite(scene, sensor, frame, x, y);
            const double dev = sensor.noise ? normal_deviate(seed, frame_index, i) : 0.0;
            out[i] = quantise(clean, dev, sensor);
        }
    });
    return out;
}

// No motion is applied here: the reference is taken to see the scene undisplaced, which
// write_burst enforces for the first frame.
Truth render_truth(const Scene& scene, const Sensor& sensor, const FrameSpec& reference, size_t scale) {
    QUIRN_ASSERT(scale == 1 || scale == 2, "ground truth scale must be 1 or 2");
    Truth t;
    t.width = sensor.width * scale;
    t.height = sensor.height * scale;
    t.scale = scale;
    t.rgb.resize(t.width * t.height * 3);
    const double s = static_cast<double>(scale);
    const double side = 1 / s;
    parallel_for(t.height, [&](size_t y) {
        const double y0 = static_cast<double>(y) / s - 0.5;
        // At scale 1 the centre is y itself. At scale 2, output rows 0 and 1 start at -0.5 and 0
        // and have their centres at -0.25 and 0.25, both inside photosite row 0.
        const double cy = (static_cast<double>(y) + 0.5) / s - 0.5;
        for (size_t x = 0; x < t.width; ++x) {
            const double x0 = static_cast<double>(x) / s - 0.5;
            const double cx = (static_cast<double>(x) + 0.5) / s - 0.5;
            const double light = light_factor(reference, sensor, cx, cy);
            auto avg = std::array<double, 3>{};
            // average() covers a square of one photosite, so it fits scale 1 only. At scale 2 the
            // pixels are half as wide and are always subsampled.
            if (scale == 1 && scene.exact_average()) {
                for (size_t c = 0; c < 3; ++c) avg[c] = scene.average(cx, cy, c);
            } else {
                avg = area_average_rgb(scene, x0, y0, side, sensor.subsamples);
            }
            for (size_t c = 0; c < 3; ++c)
                t.rgb[(y * t.width + x) * 3 + c] = static_cast<float>(avg[c] * light);
        }
    });
    return t;
}

Motion translation(double dx, double dy) {
    Motion m;
    m.m[0] = dx;
    m.m[3] = dy;
    return m;
}

Motion similarity(double dx, double dy, double radians, double zoom, size_t width) {
    const double half = static_cast<double>(width) / 2, k = 1 + zoom;
    Motion m;
    m.m[0] = dx;
    // The terms are multiplied by half the width because the model takes u = x' / half. At width
    // 1536, zoom 0.0005 without rotation gives 0.384, the displacement in photosites at u = 1.
    m.m[1] = (k * std::cos(radians) - 1) * half;
    m.m[2] = -k * std::sin(radians) * half;
    m.m[3] = dy;
    m.m[4] = k * std::sin(radians) * half;
    // x and y share one magnification and one divisor, so their diagonal terms are equal.
    m.m[5] = m.m[1];
    return m;
}

std::vector<Motion> pixel_shift_motions() {
    return {translation(0, 0), translation(1, 0), translation(0, 1), translation(1, 1)};
}

std::vector<Motion> half_step_motions() {
    return {translation(0, 0), translation(0.5, 0), translation(0, 0.5), translation(0.5, 0.5)};
}

std::vector<Motion> handheld_motions(size_t frames, uint64_t seed, size_t width,
                                     const HandheldRange& range) {
    std::vector<Motion> out;
    for (size_t k = 0; k < frames; ++k) {
        // The reference keeps a default Motion, as write_burst refuses a first frame that moves.
        if (k == 0) {
            out.emplace_back();
            continue;
        }
        // Every parameter has its own number in the key, so the values do not depend on the order
        // in which the draws are evaluated, which C++ leaves open for the arguments below. Asking
        // for more frames leaves the earlier motions unchanged. The xor sets these keys apart from
        // those of the noise, which take the seed as it is.
        auto draw = [&](uint64_t what) { return symmetric(seed ^ 0x68616e64ULL, k, what); };
        const double radians = draw(2) * range.rotation * std::numbers::pi / 180;
        // The two shifts are drawn separately, so shift limits each axis and not the length: at 4,
        // a diagonal shift can come near 5.66 photosites.
        Motion m = similarity(draw(0) * range.shift, draw(1) * range.shift, radians,
                              draw(3) * range.zoom, width);
        // similarity leaves the perspective terms alone, so they are filled in afterwards. With m6
        // = 0.3, the point u = 1, v = 0 moves by a further 0.3 in x.
        m.m[6] = draw(4) * range.perspective;
        m.m[7] = draw(5) * range.perspective;
        out.push_back(m);
    }
    return out;
}

std::string frame_name(size_t index, size_t frames) {
    // 100 frames end at index 99 and still fit two digits; the 101st has index 100 and needs
    // three.
    return frames > 100 ? fmt::format("frame_{:03}.dng", index) : fmt::format("frame_{:02}.dng", index);
}

Status write_frame(const std::filesystem::path& path, const BurstSpec& spec,
                   const std::vector<uint16_t>& samples) {
    const Sensor& s = spec.sensor;
    fixture::CfaDngOptions o;
    o.width = static_cast<uint32_t>(s.width);
    o.height = static_cast<uint32_t>(s.height);
    o.cfa.assign(s.cfa.begin(), s.cfa.end());
    o.black = {static_cast<float>(s.black)};
    o.white = s.white;
    o.color_matrix = kXyzToSrgb;
    // Equal neutral values mean that equal light in the three colours is grey, which suits a scene
    // whose colours are used unchanged as the camera's.
    o.as_shot_neutral = std::array<double, 3>{1, 1, 1};
    o.make = spec.make;
    o.model = spec.model;
    o.unique_model = spec.make + " " + spec.model;
    // A fixed time and fixed exposure values, so that these fields do not differ from run to run.
    o.captured = "2026:01:01 12:00:00";
    o.iso = 100;
    o.exposure_time = 0.01;
    o.f_number = 5.6;
    o.focal_length = 50;
    QUIRN_TRY(auto bytes, fixture::cfa_dng_bytes(o, samples));
    return write_file_atomically(path, bytes.data(), bytes.size());
}

Status clear_burst(const std::filesystem::path& folder) {
    std::error_code ec;
    // A folder that does not exist has nothing to clear, which counts as success.
    if (!std::filesystem::exists(folder, ec)) return success();
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        // Subfolders are neither entered nor removed, even when their name matches.
        if (!it->is_regular_file(ec) || !burst_file_name(it->path().filename().string())) continue;
        std::error_code rm;
        // remove also returns false when the file is already gone. That is no failure, so the
        // error code decides.
        if (!std::filesystem::remove(it->path(), rm) && rm)
            return Error(rm.message()).context(fmt::format("cannot remove {}", path_text(it->path())));
    }
    // The loop ends both at the end of the folder and on an error; only this check tells them
    // apart.
    if (ec) return Error(ec.message()).context(fmt::format("cannot list {}", path_text(folder)));
    return success();
}

namespace {

// read_burst_info reads these lines back word by word, so the labels and their order must change
// in both places together. Names are read as single words and must not contain spaces.
std::string burst_record(const BurstSpec& spec, const Scene& scene, const Scene* other) {
    const Sensor& s = spec.sensor;
    std::string r;
    r += "# A synthetic burst. Positions are in the reference's photosites, light is linear,\n";
    r += "# 0 at black and 1 at white. Noise at light L: sqrt(L * shot + read^2). A frame's\n";
    r += "# light: gain * (1 + gx * u + gy * v) at its photosite (x, y), u = (x - W/2) / (W/2),\n";
    r += "# v = (y - H/2) / (W/2); its noise: shot and read (0 0 without noise).\n";
    r += "# motion m0 ... m7: the frame's photosite (x, y) sees the scene at (x + dx, y + dy)\n";
    r += "# with dx = m0 + m1 u + m2 v + p u, dy = m3 + m4 u + m5 v + p v, p = m6 u + m7 v.\n";
    // This line has to precede the frame lines, because the reader compares each frame's scene
    // with it.
    r += fmt::format("scene {}\n", scene.name());
    r += fmt::format("size {} {}\n", s.width, s.height);
    r += fmt::format("cfa {}\n", cfa_text(s.cfa));
    r += fmt::format("black {}\nwhite {}\n", s.black, s.white);
    r += fmt::format("shot {}\nread {}\nnoise {}\n", s.shot, s.read, s.noise ? "on" : "off");
    r += fmt::format("subsamples {}\nseed {}\n", s.subsamples, spec.seed);
    for (size_t scale : spec.truth_scales) r += fmt::format("truth {} truth_{}x.ppm\n", scale, scale);
    if (spec.object) {
        const MovingObject& o = *spec.object;
        r += fmt::format("object {} {} {} {} moved by {} {} in", o.x, o.y, o.width, o.height, o.dx, o.dy);
        for (size_t k = 0; k < spec.frames.size(); ++k)
            if (spec.frames[k].moves_object) r += " " + frame_name(k, spec.frames.size());
        r += "\n";
    }
    // Left out when both factors are 1, which is also the value BurstInfo starts with.
    if (spec.fringe_red != 1 || spec.fringe_blue != 1)
        r += fmt::format("fringe red {} blue {}\n", spec.fringe_red, spec.fringe_blue);
    for (size_t k = 0; k < spec.frames.size(); ++k) {
        const FrameSpec& f = spec.frames[k];
        // `other` is dereferenced only for frames marked other_scene, and write_burst has by then
        // checked that it is not null.
        const Scene& seen = f.other_scene ? *other : scene;
        // The noise given here is what was applied, 0 0 when it is off, while the shot and read
        // lines above keep the sensor's values.
        r += fmt::format("frame {} {} gain {} gradient {} {} noise {} {} motion {}\n",
                         frame_name(k, spec.frames.size()), seen.name(), f.gain, f.gradient_x,
                         f.gradient_y, s.noise ? s.shot : 0.0, s.noise ? s.read : 0.0,
                         fmt::join(f.motion.m, " "));
    }
    return r;
}

}  // namespace

Status write_burst(const std::filesystem::path& folder, const BurstSpec& spec, const Scene& scene,
                   const Scene* other) {
    const Sensor& s = spec.sensor;
    // All checks of the spec come before the folder is created, so a rejected spec leaves nothing
    // on disk.
    if (spec.frames.empty()) return Error("a burst needs at least one frame");
    if (s.width < 2 || s.height < 2 || s.width > 65535 || s.height > 65535)
        return Error(fmt::format("frames of {} x {} cannot be made", s.width, s.height));
    if (s.subsamples == 0) return Error("subsamples must be at least 1");
    if (s.black >= s.white) return Error(fmt::format("black {} is not below white {}", s.black, s.white));
    // Written as a negated comparison so that NaN is refused too; a plain test for below 0 would
    // let it pass.
    if (!(s.shot >= 0) || !(s.read >= 0)) return Error("noise levels must not be negative");
    // The ground truth is sampled from `scene` without motion, so a moving or unrelated first
    // frame would not match it.
    if (!is_zero(spec.frames[0].motion) || spec.frames[0].other_scene)
        return Error("the reference (the first frame) must see the scene without motion");
    for (const FrameSpec& f : spec.frames) {
        if (f.other_scene && !other) return Error("a frame of another scene needs that scene");
        if (f.moves_object && !spec.object) return Error("a frame that moves the object needs an object");
    }
    if (spec.frames[0].moves_object) return Error("the reference (the first frame) must not move the object");
    if (!(spec.fringe_red > 0) || !(spec.fringe_blue > 0)) return Error("fringe factors must be above 0");
    for (size_t scale : spec.truth_scales)
        if (scale != 1 && scale != 2) return Error(fmt::format("no ground truth at scale {}", scale));

    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return Error(ec.message()).context(fmt::format("cannot create {}", path_text(folder)));
    // An error while looking also ends here, so nothing is written into a folder whose content is
    // unknown.
    if (!std::filesystem::is_empty(folder, ec) || ec)
        return Error(fmt::format("{} is not empty", path_text(folder)));

    const bool fringed = spec.fringe_red != 1 || spec.fringe_blue != 1;
    for (size_t k = 0; k < spec.frames.size(); ++k) {
        const FrameSpec& f = spec.frames[k];
        const Scene* seen = f.other_scene ? other : &scene;
        // These own the wrapped scenes until the frame is rendered. fringe may borrow from moved,
        // so it is declared after it and destroyed before it.
        std::unique_ptr<Scene> moved, fringe;
        // The object is a patch of the main scene, so a frame of the other scene goes without it
        // even when marked.
        if (f.moves_object && !f.other_scene) {
            moved = moved_scene(*seen, *spec.object);
            seen = moved.get();
        }
        // The fringe wraps the scene after the object has moved, so the moved patch gets the
        // lens's colour error as well.
        if (fringed) {
            fringe = fringed_scene(*seen, spec.fringe_red, spec.fringe_blue, double(s.width) / 2,
                                   double(s.height) / 2);
            seen = fringe.get();
        }
        // The frame's index enters the noise key, so frames that see the same light still get
        // different noise.
        const auto samples = render_frame(*seen, s, f, spec.seed, k);
        QUIRN_CHECK(write_frame(folder / frame_name(k, spec.frames.size()), spec, samples));
    }
    for (size_t scale : spec.truth_scales) {
        // Takes the plain scene, not the wrapped one, so the truth shows neither the moved object
        // nor the fringes.
        const Truth t = render_truth(scene, s, spec.frames[0], scale);
        QUIRN_CHECK(write_truth(folder / fmt::format("truth_{}x.ppm", scale), t));
    }
    const std::string record = burst_record(spec, scene, other);
    // The record goes last, after the frames and truth files it names.
    return write_file_atomically(folder / "burst.txt", record.data(), record.size());
}

Result<BurstInfo> read_burst_info(const std::filesystem::path& path) {
    const std::string what = fmt::format("cannot read {}", path_text(path));
    std::ifstream in(path);
    if (!in) return Error(os_error_text(errno)).context(what);
    // A setting whose line is absent keeps the default from BurstInfo or Sensor, and a line with
    // an unknown first word is skipped.
    BurstInfo info;
    std::vector<std::string> moving;  // the frames that move the object
    std::string line;
    size_t number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        // The classic locale keeps the decimal point a point, whatever the program's global locale
        // is.
        words.imbue(std::locale::classic());
        std::string k;
        words >> k;
        auto bad = [&] { return Error(fmt::format("line {} is damaged", number)).context(what); };
        bool ok = true;
        if (k == "scene") {
            ok = static_cast<bool>(words >> info.scene);
        } else if (k == "size") {
            ok = static_cast<bool>(words >> info.sensor.width >> info.sensor.height);
        } else if (k == "cfa") {
            std::string t;
            ok = static_cast<bool>(words >> t);
            auto cfa = parse_cfa(t);
            // A missing word leaves t empty, which parse_cfa refuses as well. cfa.value() may be
            // taken only after this test.
            if (!ok || !cfa) return bad();
            info.sensor.cfa = cfa.value();
        } else if (k == "black") {
            ok = static_cast<bool>(words >> info.sensor.black);
        } else if (k == "white") {
            ok = static_cast<bool>(words >> info.sensor.white);
        } else if (k == "shot") {
            ok = static_cast<bool>(words >> info.sensor.shot);
        } else if (k == "read") {
            ok = static_cast<bool>(words >> info.sensor.read);
        } else if (k == "noise") {
            std::string t;
            ok = static_cast<bool>(words >> t) && (t == "on" || t == "off");
            info.sensor.noise = t == "on";
        } else if (k == "subsamples") {
            ok = static_cast<bool>(words >> info.sensor.subsamples);
        } else if (k == "seed") {
            ok = static_cast<bool>(words >> info.seed);
        } else if (k == "truth") {
            size_t scale = 0;
            std::string file;
            ok = static_cast<bool>(words >> scale >> file);
            info.truths.emplace_back(scale, file);
        } else if (k == "object") {
            MovingObject o;
            std::string moved, by, in_word, name;
            // The connecting words are compared too, so a line with its fields out of place is
            // reported as damaged instead of being misread.
            ok = static_cast<bool>(words >> o.x >> o.y >> o.width >> o.height >> moved >> by >> o.dx >> o.dy >>
                                   in_word) &&
                 moved == "moved" && by == "by" && in_word == "in";
            info.object = o;
            while (ok && words >> name) moving.push_back(name);
        } else if (k == "fringe") {
            std::string red, blue;
            ok = static_cast<bool>(words >> red >> info.fringe_red >> blue >> info.fringe_blue) && red == "red" &&
                 blue == "blue";
        } else if (k == "frame") {
            FrameRecord f;
            std::string g, gr, no, mo;
            ok = static_cast<bool>(words >> f.file >> f.scene >> g >> f.spec.gain >> gr >>
                                   f.spec.gradient_x >> f.spec.gradient_y >> no >> f.shot >>
                                   f.read >> mo) &&
                 g == "gain" && gr == "gradient" && no == "noise" && mo == "motion";
            // ok stops the reading at the first term that is missing or not a number, and the line
            // is then reported as damaged.
            for (double& m : f.spec.motion.m) ok = ok && static_cast<bool>(words >> m);
            // The record has no flag for this; it follows from the names. The two scenes therefore
            // need different names, and the scene line must already have been read.
            f.spec.other_scene = ok && f.scene != info.scene;
            info.frames.push_back(std::move(f));
        }
        if (!ok) return bad();
    }
    // Matched by file name after the whole file is read, since the object line comes before the
    // frames it names.
    for (FrameRecord& f : info.frames)
        f.spec.moves_object = std::find(moving.begin(), moving.end(), f.file) != moving.end();
    // getline stops at the end of the file and on a read error alike; bad() singles out the error,
    // so a partly read record is not returned as complete.
    if (in.bad()) return Error(what);
    if (info.frames.empty() || info.sensor.width == 0) return Error("this is not a burst record").context(what);
    return info;
}

}  // namespace quirn::burst
