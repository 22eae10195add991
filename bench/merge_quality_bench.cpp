// Quality of the merge against ground truth: synthetic bursts of the test chart and of
// a photograph (4 frames of whole-photosite pixel shift, 4 frames of half-photosite
// steps, 8 frames of random handheld motion), merged at scale 1 and 2 with their true
// motions, and PSNR over the picture less a border, overall and per channel, beside two
// single-frame baselines: the demosaic of the reference alone (the merge's own starting
// picture) and LibRaw's best demosaic of the reference DNG (dcraw_emu, linear 16-bit,
// white balance off, a gain fitted per channel). At scale 2 both baselines are enlarged
// by the cubic B-spline.
//
// Beside it, the merge with noise reduction (the merged picture's noise model measured
// from trial merges) against the merge without: PSNR over the whole picture, and for
// the chart PSNR over its flat patches and
// wedge steps, which the reduction must raise, and the contrast of the finest sine
// bars (periods 3 and 2 photosites, both directions; the merged amplitude at the bars'
// period over the ground truth's), which it must not lower by more than 2 %.
//
// Three more bursts test the light: pixel shift and handheld with frames brighter,
// darker and under gradients (the block levels must bring them to the reference's
// light), and handheld with a soft shadow over one frame (the shadow iterations must
// follow it). Their last column is the merge of the very same samples with each frame's
// change of light divided out beforehand, which the merge must come within kLightLoss of.
// For bursts of whole-photosite shifts, the column before it gives the plain average of
// every colour's measurements at each pixel (light divided out), which the merge
// without noise reduction must come within 1 dB of.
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
#include "merge/merged_noise.hpp"
#include "gpu/gpu.hpp"
#include "merge/region.hpp"

namespace fs = std::filesystem;
using namespace quirn;

namespace {

constexpr size_t kBorder = 32;  // photosites left out at each edge of the picture
// What a burst under changed light may lose against the same samples with the change
// divided out beforehand, in dB: the light corrections' own error.
constexpr double kLightLoss = 0.1;

struct Score {
    std::array<double, 3> channel{};  // PSNR per channel
    double all = 0;
};

// PSNR (peak 1) of a picture against the truth at its scale, over the picture less
// kBorder photosites on every side, and where given, only over the pixels where mask
// holds a number.
Score psnr(const ColorImage& im, const burst::Truth& t, size_t scale, const ColorImage* mask = nullptr) {
    const size_t b = kBorder * scale;
    Score s;
    double total = 0;
    size_t n = 0;
    for (size_t c = 0; c < 3; ++c) {
        double sum = 0;
        size_t m = 0;
        for (size_t y = b; y + b < t.height; ++y)
            for (size_t x = b; x + b < t.width; ++x) {
                if (mask && std::isnan((*mask)[c].at(x, y))) continue;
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

// The whole picture merged region by region, as the merge driver cuts it; with
// merged_noise, each region is noise-reduced.
ColorImage merge_picture(const MergeInput& in, size_t scale, std::optional<NoiseModel> merged_noise = std::nullopt) {
    MergeSettings s = merge_settings(scale);
    s.merged_noise = merged_noise;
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

// The chart's areas at output scale, less an inset (photosites) on every side.
struct Box {
    size_t x0, y0, x1, y1;
};
Box inner(const burst::ChartArea& a, size_t scale, double inset) {
    const double s = double(scale);
    return {size_t(std::ceil((a.x + inset) * s)), size_t(std::ceil((a.y + inset) * s)),
            size_t(std::floor((a.x + a.width - inset) * s)), size_t(std::floor((a.y + a.height - inset) * s))};
}

// PSNR over the chart's flat patches and wedge steps (4 photosites in from their edges).
double flat_psnr(const ColorImage& im, const burst::Truth& t, const std::vector<burst::ChartArea>& areas,
                 size_t scale) {
    double sum = 0;
    size_t n = 0;
    for (const auto& a : areas) {
        if (a.kind != "patch" && a.kind != "wedge") continue;
        const Box b = inner(a, scale, 4);
        for (size_t c = 0; c < 3; ++c)
            for (size_t y = b.y0; y < b.y1; ++y)
                for (size_t x = b.x0; x < b.x1; ++x) {
                    const double d = double(im[c].at(x, y)) - double(t.at(x, y, c));
                    sum += d * d;
                    ++n;
                }
    }
    return n ? 10.0 * std::log10(1.0 / (sum / double(n))) : 0.0;
}

// The contrast of the sine bars of one period, both directions, all colours: the
// amplitude of the picture at the bars' frequency along each line across them, over
// the ground truth's, summed over lines (2 photosites in from the area's edges).
double bar_contrast(const ColorImage& im, const burst::Truth& t, const std::vector<burst::ChartArea>& areas,
                    size_t scale, double period) {
    double picture = 0, truth = 0;
    for (const auto& a : areas) {
        const bool along_x = a.kind == "bars-x";
        if ((!along_x && a.kind != "bars-y") || std::abs(a.period - period) > 1e-9) continue;
        const Box b = inner(a, scale, 2);
        const double w = 2.0 * 3.141592653589793 / (period * double(scale));
        const size_t lines = along_x ? b.y1 - b.y0 : b.x1 - b.x0;
        const size_t len = along_x ? b.x1 - b.x0 : b.y1 - b.y0;
        for (size_t c = 0; c < 3; ++c)
            for (size_t l = 0; l < lines; ++l) {
                auto amplitude = [&](auto value) {
                    double mean = 0;
                    for (size_t i = 0; i < len; ++i) mean += value(i);
                    mean /= double(len);
                    double re = 0, im_ = 0;
                    for (size_t i = 0; i < len; ++i) {
                        re += (value(i) - mean) * std::cos(w * double(i));
                        im_ += (value(i) - mean) * std::sin(w * double(i));
                    }
                    return 2.0 * std::hypot(re, im_) / double(len);
                };
                auto at = [&](size_t i) {
                    return along_x ? std::array<size_t, 2>{b.x0 + i, b.y0 + l} : std::array<size_t, 2>{b.x0 + l, b.y0 + i};
                };
                picture += amplitude([&](size_t i) { const auto p = at(i); return double(im[c].at(p[0], p[1])); });
                truth += amplitude([&](size_t i) { const auto p = at(i); return double(t.at(p[0], p[1], c)); });
            }
    }
    return truth > 0 ? picture / truth : 0.0;
}

// MTF50 of the slanted square's left edge, in cycles per photosite: the edge line fitted
// through the ground truth's mid-level crossings, the mean of the three colours binned
// by distance from it in quarter pixels (the edge spread), its differences (the line
// spread) under a Hamming window, and the first frequency where their transform falls
// to half of its value at 0.
double edge_mtf50(const ColorImage& im, const burst::Truth& t, const std::vector<burst::ChartArea>& areas,
                  size_t scale) {
    const auto sq = std::find_if(areas.begin(), areas.end(), [](const auto& a) { return a.kind == "square"; });
    if (sq == areas.end()) return 0;
    const double s = double(scale);
    const double mid = 0.5 * (0.75 + 0.08);
    auto truth = [&](size_t x, size_t y) { return (t.at(x, y, 0) + t.at(x, y, 1) + t.at(x, y, 2)) / 3.0; };
    auto value = [&](size_t x, size_t y) { return (double(im[0].at(x, y)) + im[1].at(x, y) + im[2].at(x, y)) / 3.0; };
    // Rows over the middle half of the edge; crossings searched about the unturned edge.
    const size_t y0 = size_t((sq->y + 0.25 * sq->height) * s), y1 = size_t((sq->y + 0.75 * sq->height) * s);
    const long xs = long((sq->x - 0.12 * sq->width) * s), xe = long((sq->x + 0.12 * sq->width) * s);
    double sy = 0, sx = 0, syy = 0, sxy = 0, n = 0;
    for (size_t y = y0; y < y1; ++y)
        for (long x = std::max(xs, 1l); x < xe; ++x) {
            const double a = truth(size_t(x - 1), y), b = truth(size_t(x), y);
            if (a < mid && b >= mid) {
                const double cx = double(x - 1) + (mid - a) / (b - a);
                sy += double(y);
                sx += cx;
                syy += double(y) * y;
                sxy += double(y) * cx;
                n += 1;
                break;
            }
        }
    if (n < 8) return 0;
    const double slope = (n * sxy - sy * sx) / (n * syy - sy * sy), icept = (sx - slope * sy) / n;
    const double cosine = 1.0 / std::sqrt(1.0 + slope * slope);
    constexpr double kBin = 0.25, kReach = 12;  // pixels
    const size_t bins = size_t(2 * kReach / kBin);
    std::vector<double> sum(bins, 0), count(bins, 0);
    for (size_t y = y0; y < y1; ++y) {
        const double ex = icept + slope * double(y);
        for (long x = long(ex - kReach / cosine) - 1; x <= long(ex + kReach / cosine) + 1; ++x) {
            if (x < 0 || size_t(x) >= im.width()) continue;
            const double d = (double(x) - ex) * cosine + kReach;
            if (d < 0 || d >= 2 * kReach) continue;
            const size_t b = size_t(d / kBin);
            sum[b] += value(size_t(x), y);
            count[b] += 1;
        }
    }
    std::vector<double> esf(bins);
    for (size_t b = 0; b < bins; ++b) {
        if (count[b] == 0) return 0;
        esf[b] = sum[b] / count[b];
    }
    std::vector<double> lsf(bins - 1);
    for (size_t b = 0; b + 1 < bins; ++b) {
        const double hamming = 0.54 - 0.46 * std::cos(2 * 3.141592653589793 * double(b) / double(bins - 2));
        lsf[b] = (esf[b + 1] - esf[b]) * hamming;
    }
    auto mtf = [&](double f) {  // f in cycles per pixel
        double re = 0, imag = 0;
        for (size_t b = 0; b < lsf.size(); ++b) {
            const double ph = 2 * 3.141592653589793 * f * double(b) * kBin;
            re += lsf[b] * std::cos(ph);
            imag += lsf[b] * std::sin(ph);
        }
        return std::hypot(re, imag);
    };
    const double m0 = mtf(0);
    double prev_f = 0, prev = 1;
    for (double f = 0.005; f <= 2.0; f += 0.005) {
        const double m = mtf(f) / m0;
        if (m < 0.5) {
            const double at = prev_f + (prev - 0.5) / (prev - m) * (f - prev_f);
            return at * s;  // cycles per photosite
        }
        prev_f = f;
        prev = m;
    }
    return 2.0 * s;
}

// A burst's motions, and optionally a change of light in some frames: a gain and a
// gradient (light the levels must measure), or a soft shadow of one frame (light the
// shadow iterations must follow). The reference keeps the scene's light.
struct Pattern {
    std::string name;
    std::vector<Motion> motions;
    bool relit = false;      // frames 1, 2, 3 brighter, darker, under a gradient
    bool shadowed = false;   // frame 2 under a soft shadow
};

void relight(std::vector<burst::FrameSpec>& frames) {
    const std::array<std::array<double, 3>, 3> light = {{{1.25, 0, 0}, {0.8, 0.06, -0.04}, {1.05, -0.08, 0.06}}};
    for (size_t k = 1; k < frames.size() && k <= light.size(); ++k) {
        frames[k].gain = light[k - 1][0];
        frames[k].gradient_x = light[k - 1][1];
        frames[k].gradient_y = light[k - 1][2];
    }
}

// The soft shadow over frame 2 of a shadowed burst: 30 % deep, with a width (sigma) of a
// tenth of the frame's height, off the frame's centre; the factor at photosite (x, y).
double shadow_factor(const burst::Sensor& sensor, size_t x, size_t y) {
    const double cx = 0.4 * double(sensor.width), cy = 0.55 * double(sensor.height), s = 0.1 * double(sensor.height);
    const double r2 = (double(x) - cx) * (double(x) - cx) + (double(y) - cy) * (double(y) - cy);
    return 1.0 - 0.3 * std::exp(-0.5 * r2 / (s * s));
}

// A rendered frame's samples with its light multiplied by factor(x, y), rounded to whole
// raw values; clipped samples stay clipped.
template <class Factor>
void scale_light(std::vector<uint16_t>& samples, const burst::Sensor& sensor, Factor factor) {
    parallel_for(sensor.height, [&](size_t y) {
        for (size_t x = 0; x < sensor.width; ++x) {
            uint16_t& u = samples[y * sensor.width + x];
            if (u >= sensor.white) continue;
            const double v = double(sensor.black) + (double(u) - double(sensor.black)) * factor(x, y);
            u = uint16_t(std::clamp(std::lround(v), 0L, long(sensor.white) - 1));
        }
    });
}

// With shifts of whole photosites only, the plain average of each colour's measurements
// at every pixel of the reference: the normalised samples of the frames whose photosite
// of that colour lands there, clipped ones left out. NaN where a pixel has none (near
// the edges, and where a frame brightened clips the only sample of a colour); none for
// other shifts.
std::optional<ColorImage> plain_average(const std::vector<std::vector<uint16_t>>& frames,
                                        const std::vector<Motion>& motions, const burst::Sensor& sensor) {
    const size_t w = sensor.width, h = sensor.height;
    for (const Motion& m : motions) {
        for (size_t i = 0; i < 8; ++i)
            if ((i == 0 || i == 3) ? m.m[i] != std::round(m.m[i]) : m.m[i] != 0) return std::nullopt;
    }
    ColorImage sum(w, h), count(w, h);
    const double range = double(sensor.white) - double(sensor.black);
    for (size_t k = 0; k < frames.size(); ++k) {
        const long dx = long(motions[k].m[0]), dy = long(motions[k].m[3]);
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x) {
                const long fx = long(x) - dx, fy = long(y) - dy;  // the frame's photosite that sees (x, y)
                if (fx < 0 || fy < 0 || fx >= long(w) || fy >= long(h)) continue;
                const uint16_t u = frames[k][size_t(fy) * w + size_t(fx)];
                if (u >= sensor.white) continue;
                const size_t c = sensor.cfa[2 * (size_t(fy) % 2) + (size_t(fx) % 2)];
                sum[c].at(x, y) += float((double(u) - sensor.black) / range);
                count[c].at(x, y) += 1;
            }
    }
    for (size_t c = 0; c < 3; ++c)
        for (size_t i = 0; i < sum[c].data.size(); ++i)
            sum[c].data[i] = count[c].data[i] > 0 ? sum[c].data[i] / count[c].data[i] : std::nanf("");
    return sum;
}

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
        {"pixel shift 4 relit", burst::pixel_shift_motions(), true},
        {"handheld 8 relit", burst::handheld_motions(8, 5, sensor.width), true},
        {"handheld 8 shadow", burst::handheld_motions(8, 5, sensor.width), false, true},
    };

    const std::optional<std::string> device = gpu_name();
    fmt::print("merges on {}\n", device ? *device : std::string("the processor"));
    fmt::print("PSNR in dB against the ground truth, all (red green blue), {} x {} photosites less {} at each edge\n",
               sensor.width, sensor.height, kBorder);
    fmt::print("{:<24} {:>5}  {:<26}  {:<26}  {:<26}  {:<10}  {:<9}  {:<13}  {:<13}  {:<27}  {:<15}  {:<14}  {}\n", "burst",
               "scale", "merge", "demosaic of reference", "LibRaw best of reference", "beats both", "PSNR", "flat PSNR",
               "edge MTF50", "bars 3, 2 contrast", "noise reduction", "plain average", "light divided");
    fmt::print("{:<24} {:>5}  {:<26}  {:<26}  {:<26}  {:<10}  {:<9}  {:<13}  {:<13}  {:<27}  {:<15}  {:<14}  {}\n", "", "", "", "",
               "", "", "merge +NR", "merge / +NR", "merge / +NR", "merge / +NR", "", "merge within 1", "out, merged");
    int failures = 0;
    int nr_failures = 0;
    int average_failures = 0;
    int light_failures = 0;
    for (const auto& scene : scenes)
        for (const Pattern& pat : patterns) {
            burst::BurstSpec spec;
            spec.sensor = sensor;
            for (const Motion& m : pat.motions) {
                burst::FrameSpec f;
                f.motion = m;
                spec.frames.push_back(f);
            }
            if (pat.relit) relight(spec.frames);
            auto frames = parallel_map(spec.frames.size(), [&](size_t k) {
                return burst::render_frame(*scene, sensor, spec.frames[k], spec.seed, k);
            });
            if (pat.shadowed) scale_light(frames[2], sensor, [&](size_t x, size_t y) { return shadow_factor(sensor, x, y); });
            // The same samples with each frame's change of light divided out: the merge of
            // these is what the light corrections must come close to.
            const bool light_changes = pat.relit || pat.shadowed;
            std::vector<std::vector<uint16_t>> levelled = frames;
            if (pat.relit)
                for (size_t k = 1; k < levelled.size(); ++k)
                    scale_light(levelled[k], sensor, [&](size_t x, size_t y) {
                        return 1.0 / burst::light_factor(spec.frames[k], sensor, double(x), double(y));
                    });
            if (pat.shadowed)
                scale_light(levelled[2], sensor, [&](size_t x, size_t y) { return 1.0 / shadow_factor(sensor, x, y); });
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
            auto input_of = [&](const std::vector<std::vector<uint16_t>>& samples) {
                MergeInput in;
                for (const auto& f : samples) in.frames.emplace_back(f);
                in.motions = pat.motions;
                in.meta = meta;
                in.noise = estimate_noise(in.frames[0], meta);
                in.levels = block_level_pairs(in.frames, in.motions, meta);
                return in;
            };
            const MergeInput in = input_of(frames);
            const std::optional<MergeInput> in_levelled = light_changes ? std::optional(input_of(levelled)) : std::nullopt;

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
            const NoiseModel merged_noise = measure_merged_noise(in);
            const std::optional<ColorImage> average = plain_average(levelled, pat.motions, sensor);
            const std::vector<burst::ChartArea> areas =
                scene->name() == "chart" ? burst::chart_areas(sensor.width, sensor.height) : std::vector<burst::ChartArea>{};
            for (size_t scale : {size_t{1}, size_t{2}}) {
                const burst::Truth& t = scale == 1 ? truth1 : truth2;
                const ColorImage plain = merge_picture(in, scale);
                const Score merged = psnr(plain, t, scale);
                const Score base = psnr(enlarge_color(demosaiced, scale), t, scale);
                const Score lib = psnr(enlarge_color(lr->picture, scale), t, scale);
                const bool beats = merged.all > base.all && merged.all > lib.all;
                failures += beats ? 0 : 1;
                const ColorImage reduced = merge_picture(in, scale, merged_noise);
                const Score with_nr = psnr(reduced, t, scale);
                std::string flat = "-", edge = "-", bars = "-", verdict = "-";
                if (!areas.empty()) {
                    const double f0 = flat_psnr(plain, t, areas, scale), f1 = flat_psnr(reduced, t, areas, scale);
                    const double b30 = bar_contrast(plain, t, areas, scale, 3), b31 = bar_contrast(reduced, t, areas, scale, 3);
                    const double b20 = bar_contrast(plain, t, areas, scale, 2), b21 = bar_contrast(reduced, t, areas, scale, 2);
                    const double m0 = edge_mtf50(plain, t, areas, scale), m1 = edge_mtf50(reduced, t, areas, scale);
                    const bool ok = f1 > f0 && m1 >= 0.98 * m0 && b31 >= 0.98 * b30;
                    nr_failures += ok ? 0 : 1;
                    flat = fmt::format("{:5.2f} / {:5.2f}", f0, f1);
                    edge = fmt::format("{:.3f} / {:.3f}", m0, m1);
                    bars = fmt::format("{:.3f} {:.3f} / {:.3f} {:.3f}", b30, b20, b31, b21);
                    verdict = ok ? "helps" : "HURTS";
                }
                std::string versus_average = "-";
                if (average && scale == 1) {
                    // Both over the pixels where every colour was measured unclipped.
                    const Score a = psnr(*average, t, 1, &*average);
                    const bool close = psnr(plain, t, 1, &*average).all >= a.all - 1.0;
                    average_failures += close ? 0 : 1;
                    versus_average = fmt::format("{:5.2f} {}", a.all, close ? "ok" : "FAR");
                }
                std::string versus_levelled = "-";
                if (in_levelled) {
                    const Score l = psnr(merge_picture(*in_levelled, scale), t, scale);
                    const bool close = merged.all >= l.all - kLightLoss;
                    light_failures += close ? 0 : 1;
                    versus_levelled = fmt::format("{:5.2f} {}", l.all, close ? "ok" : "FAR");
                }
                fmt::print("{:<24} {:>5}  {}  {}  {} {:<4}  {:<10}  {:>9.2f}  {:<13}  {:<13}  {:<27}  {:<15}  {:<14}  {}\n",
                           scene->name() + " " + pat.name, scale, cell(merged), cell(base), cell(lib), lr->mode,
                           beats ? "yes" : "NO", with_nr.all, flat, edge, bars, verdict, versus_average, versus_levelled);
                std::fflush(stdout);
            }
        }
    std::error_code ec;
    fs::remove_all(tmp, ec);
    fmt::print("{}\n", failures == 0 ? "the merge beats both baselines on every burst"
                                     : fmt::format("the merge falls short on {} rows", failures));
    fmt::print("{}\n", nr_failures == 0 ? "noise reduction raises flat PSNR and keeps the edge and the bars of period 3 on every chart row"
                                        : fmt::format("noise reduction falls short on {} rows", nr_failures));
    fmt::print("{}\n", average_failures == 0
                           ? "the merge of whole-photosite shifts comes within 1 dB of the plain average of the measurements"
                           : fmt::format("the merge of whole-photosite shifts is more than 1 dB below the plain average on {} rows",
                                         average_failures));
    fmt::print("{}\n", light_failures == 0
                           ? fmt::format("the merge under changed light comes within {} dB of the merge of its samples with the change "
                                         "divided out", kLightLoss)
                           : fmt::format("the merge under changed light falls short of its samples with the change divided out on {} rows",
                                         light_failures));
    return failures == 0 && nr_failures == 0 && average_failures == 0 && light_failures == 0 ? 0 : 1;
}
