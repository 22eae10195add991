// Quality of the merge against ground truth: synthetic bursts of the test chart and of
// a photograph (4 frames of whole-photosite pixel shift, 4 frames of half-photosite
// steps, 8 frames of random handheld motion), merged at scale 1 and 2 with their true
// motions, and PSNR over the picture less a border, overall and per channel, beside two
// single-frame baselines: the demosaic of the reference alone (the merge's own starting
// picture) and LibRaw's best demosaic of the reference DNG (dcraw_emu, linear 16-bit,
// white balance off, a gain fitted per channel). At scale 2 both baselines are enlarged
// by the cubic B-spline.
//
// Run: bash bench/merge_quality.sh  (or build-*/bench/merge_quality_bench [--quick])
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/pool.hpp"
#include "burst.hpp"
#include "grid/grid.hpp"
#include "light/levels.hpp"
#include "light/noise.hpp"
#include "merge/region.hpp"

namespace fs = std::filesystem;
using namespace quirn;

namespace {

constexpr size_t kBorder = 32;  // photosites left out at each edge of the picture

struct Score {
    std::array<double, 3> channel{};  // PSNR per channel
    double all = 0;
};

// PSNR (peak 1) of a picture against the truth at its scale, over the picture less
// kBorder photosites on every side.
Score psnr(const ColorImage& im, const burst::Truth& t, size_t scale) {
    const size_t b = kBorder * scale;
    Score s;
    double total = 0;
    size_t n = 0;
    for (size_t c = 0; c < 3; ++c) {
        double sum = 0;
        size_t m = 0;
        for (size_t y = b; y + b < t.height; ++y)
            for (size_t x = b; x + b < t.width; ++x) {
                const double d = double(im[c].at(x, y)) - double(t.at(x, y, c));
                sum += d * d;
                ++m;
            }
        s.channel[c] = 10.0 * std::log10(1.0 / (sum / double(m)));
        total += sum;
        n += m;
    }
    s.all = 10.0 * std::log10(1.0 / (total / double(n)));
    return s;
}

// Reads a binary 16-bit P6 PPM into a picture of values 0 ... 65535.
Result<ColorImage> read_ppm16(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return Error("cannot read " + path.string());
    std::string magic;
    size_t w = 0, h = 0, maxval = 0;
    f >> magic >> w >> h >> maxval;
    f.get();
    if (magic != "P6" || maxval != 65535 || w == 0 || h == 0) return Error(path.string() + " is not a 16-bit PPM");
    std::vector<unsigned char> bytes(w * h * 6);
    f.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!f) return Error(path.string() + " ends early");
    ColorImage im(w, h);
    for (size_t i = 0; i < w * h; ++i)
        for (size_t c = 0; c < 3; ++c)
            im[c].data[i] = float((bytes[i * 6 + c * 2] << 8) | bytes[i * 6 + c * 2 + 1]);
    return im;
}

// Scales each channel by the least-squares gain against the truth (scale 1), so that
// LibRaw's own exposure scaling does not count.
void fit_gains(ColorImage& im, const burst::Truth& t) {
    for (size_t c = 0; c < 3; ++c) {
        double tv = 0, vv = 0;
        for (size_t y = kBorder; y + kBorder < t.height; ++y)
            for (size_t x = kBorder; x + kBorder < t.width; ++x) {
                const double v = im[c].at(x, y);
                tv += v * t.at(x, y, c);
                vv += v * v;
            }
        const float g = vv > 0 ? float(tv / vv) : 0.0f;
        for (float& v : im[c].data) v *= g;
    }
}

struct LibRawBest {
    ColorImage picture;  // gains fitted
    std::string mode;
    Score score;
};

// dcraw_emu's demosaics of the reference DNG; the one of the highest PSNR at scale 1.
Result<LibRawBest> libraw_best(const fs::path& dng, const burst::Truth& truth) {
    const std::array<std::pair<int, const char*>, 4> modes = {{{3, "AHD"}, {4, "DCB"}, {11, "DHT"}, {12, "AAHD"}}};
    std::optional<LibRawBest> best;
    for (const auto& [q, name] : modes) {
        const fs::path out = dng.string() + ".ppm";
        std::error_code ec;
        fs::remove(out, ec);
        const std::string cmd = fmt::format("dcraw_emu -4 -o 0 -r 1 1 1 1 -M -c 0 -H 0 -q {} '{}' > /dev/null 2>&1", q, dng.string());
        if (std::system(cmd.c_str()) != 0) continue;
        auto im = read_ppm16(out);
        fs::remove(out, ec);
        if (!im) continue;
        if (im->width() != truth.width || im->height() != truth.height)
            return Error(fmt::format("dcraw_emu gave {} x {} for a {} x {} frame", im->width(), im->height(),
                                     truth.width, truth.height));
        fit_gains(*im, truth);
        const Score s = psnr(*im, truth, 1);
        if (!best || s.all > best->score.all) best = LibRawBest{std::move(*im), name, s};
    }
    if (!best) return Error("dcraw_emu (Debian's libraw-bin) did not demosaic " + dng.string());
    return std::move(*best);
}

// The whole picture merged region by region, as the merge driver cuts it.
ColorImage merge_picture(const MergeInput& in, size_t scale) {
    const MergeSettings s = merge_settings(scale);
    const size_t W = in.meta.width, H = in.meta.height, step = 1024 / scale;
    std::vector<std::array<size_t, 2>> corners;
    for (size_t y = 0; y < H; y += step)
        for (size_t x = 0; x < W; x += step) corners.push_back({x, y});
    const auto parts = parallel_map(corners.size(), [&](size_t i) {
        const auto [x, y] = corners[i];
        return merge_tile(in, y, x, std::min(step, W - x), std::min(step, H - y), s);
    });
    ColorImage out(W * scale, H * scale);
    for (size_t i = 0; i < parts.size(); ++i)
        for (size_t c = 0; c < 3; ++c)
            for (size_t y = 0; y < parts[i].height(); ++y)
                std::copy_n(parts[i][c].row(y), parts[i].width(),
                            out[c].row(corners[i][1] * scale + y) + corners[i][0] * scale);
    return out;
}

struct Pattern {
    std::string name;
    std::vector<Motion> motions;
};

std::string cell(const Score& s) {
    return fmt::format("{:5.2f} ({:5.2f} {:5.2f} {:5.2f})", s.all, s.channel[0], s.channel[1], s.channel[2]);
}

}  // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
    burst::Sensor sensor;
    if (quick) {
        sensor.width = 512;
        sensor.height = 384;
        sensor.subsamples = 2;
    }
    const fs::path tmp = fs::temp_directory_path() / fmt::format("quirn_merge_quality_{:08x}", std::random_device{}());
    fs::create_directories(tmp);

    std::vector<std::unique_ptr<burst::Scene>> scenes;
    scenes.push_back(burst::chart_scene(sensor.width, sensor.height));
    for (const auto& p : burst::known_photos()) {
        if (p.name != "path") continue;
        auto photo = burst::photo_scene(std::string(p.path), std::string(p.name));
        if (photo) scenes.push_back(std::move(*photo));
        else fmt::print(stderr, "photo {} left out: {}\n", p.name, photo.error().full());
    }

    const std::vector<Pattern> patterns = {
        {"pixel shift 4", burst::pixel_shift_motions()},
        {"half steps 4", burst::half_step_motions()},
        {"handheld 8", burst::handheld_motions(8, 5, sensor.width)},
    };

    fmt::print("PSNR in dB against the ground truth, all (red green blue), {} x {} photosites less {} at each edge\n",
               sensor.width, sensor.height, kBorder);
    fmt::print("{:<24} {:>5}  {:<26}  {:<26}  {:<26}  {}\n", "burst", "scale", "merge", "demosaic of reference",
               "LibRaw best of reference", "beats both");
    int failures = 0;
    for (const auto& scene : scenes)
        for (const Pattern& pat : patterns) {
            burst::BurstSpec spec;
            spec.sensor = sensor;
            for (const Motion& m : pat.motions) {
                burst::FrameSpec f;
                f.motion = m;
                spec.frames.push_back(f);
            }
            const auto frames = parallel_map(spec.frames.size(), [&](size_t k) {
                return burst::render_frame(*scene, sensor, spec.frames[k], spec.seed, k);
            });
            DngMeta meta;
            meta.make = spec.make;
            meta.model = spec.model;
            meta.width = sensor.width;
            meta.height = sensor.height;
            meta.cfa = sensor.cfa;
            meta.black = {float(sensor.black), float(sensor.black), float(sensor.black), float(sensor.black)};
            meta.white = sensor.white;
            meta.used_up_to = sensor.white;
            meta.wb = {1, 1, 1};
            MergeInput in;
            for (const auto& f : frames) in.frames.emplace_back(f);
            in.motions = pat.motions;
            in.meta = meta;
            in.noise = estimate_noise(in.frames[0], meta);
            in.levels = block_level_pairs(in.frames, in.motions, meta);

            const burst::Truth truth1 = burst::render_truth(*scene, sensor, spec.frames[0], 1);
            const burst::Truth truth2 = burst::render_truth(*scene, sensor, spec.frames[0], 2);
            const ColorImage demosaiced = starting_picture(in, 0, 0, sensor.width, sensor.height);
            const fs::path dng = tmp / "reference.dng";
            if (auto st = burst::write_frame(dng, spec, frames[0]); !st) {
                fmt::print(stderr, "{}\n", st.error().full());
                return 1;
            }
            auto lr = libraw_best(dng, truth1);
            if (!lr) {
                fmt::print(stderr, "{}\n", lr.error().full());
                return 1;
            }
            for (size_t scale : {size_t{1}, size_t{2}}) {
                const burst::Truth& t = scale == 1 ? truth1 : truth2;
                const Score merged = psnr(merge_picture(in, scale), t, scale);
                const Score base = psnr(enlarge_color(demosaiced, scale), t, scale);
                const Score lib = psnr(enlarge_color(lr->picture, scale), t, scale);
                const bool beats = merged.all > base.all && merged.all > lib.all;
                failures += beats ? 0 : 1;
                fmt::print("{:<24} {:>5}  {}  {}  {} {:<4}  {}\n", scene->name() + " " + pat.name, scale, cell(merged),
                           cell(base), cell(lib), lr->mode, beats ? "yes" : "NO");
                std::fflush(stdout);
            }
        }
    std::error_code ec;
    fs::remove_all(tmp, ec);
    fmt::print("{}\n", failures == 0 ? "the merge beats both baselines on every burst"
                                     : fmt::format("the merge falls short on {} rows", failures));
    return failures == 0 ? 0 : 1;
}
