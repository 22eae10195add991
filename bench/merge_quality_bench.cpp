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
// Two more tables follow, on the photographs (the chart too for the second):
// - moving object: handheld bursts whose frames 2 and 5 see a patch of the picture moved
//   (the truth shows it where the reference has it), merged once with the frame's noise
//   model as estimated from the reference and once with the sensor's true model, since
//   the model decides which samples are rejected and how strongly noise is reduced; PSNR
//   where the patch moved to and over the picture, without and with noise reduction.
// - lateral colour: handheld bursts whose red and blue are magnified about the centre,
//   merged with noise reduction and lined up as the monochrome files are; the windows of
//   the line-up's first pass against the fringe's known displacement, and the PSNR of two
//   looks (neutral, led by green; orange, led by red) against the same looks of the truth
//   in the geometry of the look's leading channel, with the colours kept and lined up,
//   which must not drop, and must rise where the line-up measured the fringe.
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
#include "gpu/gpu.hpp"
#include "main/merge_pipeline.hpp"
#include "merge/region.hpp"
#include "mono/convert.hpp"
#include "mono/lineup.hpp"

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

// The plan of a burst as the merge driver makes it from aligned frames: with
// `reduce`, the merged picture's noise model measured for noise reduction.
MergePlan plan_of(const std::vector<std::vector<uint16_t>>& frames, const std::vector<Motion>& motions,
                  const DngMeta& meta, size_t scale, bool reduce, const MergeSeams& seams = {}) {
    return plan_merge(frames, motions, meta, scale, /*keep_noise=*/!reduce, {}, seams);
}

// The whole picture merged region by region, as the merge driver does, into memory.
ColorImage merge_picture(const std::vector<std::vector<uint16_t>>& frames, const std::vector<Motion>& motions,
                         const DngMeta& meta, size_t scale, bool reduce, const MergeSeams& seams = {}) {
    return merge_to_memory(plan_of(frames, motions, meta, scale, reduce, seams));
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

// ---- Motion inside the picture -----------------------------------------------------
// A handheld burst of a photograph whose frames 2 and 5 see a patch of it moved: the
// frame's noise model sets how far a sample may stray before the merge rejects it, so
// the merge with the model estimated from the reference frame is set beside the merge
// with the sensor's true model, in the area the patch moved to and over the picture.

constexpr double kMovingShot = 2e-4, kMovingRead = 1e-3;

burst::MovingObject moving_object(const burst::Sensor& sensor) {
    const double w = double(sensor.width), h = double(sensor.height);
    return {std::round(0.4 * w), std::round(0.35 * h), std::round(0.15 * w), std::round(0.2 * h),
            std::round(0.035 * w), std::round(0.025 * h)};
}

// PSNR (peak 1, all colours) over the output pixels of a box of photosites.
double box_psnr(const ColorImage& im, const burst::Truth& t, size_t scale, double x0, double y0, double x1,
                double y1) {
    double sum = 0;
    size_t n = 0;
    const double s = double(scale);
    for (size_t c = 0; c < 3; ++c)
        for (size_t y = size_t(y0 * s); y < size_t(y1 * s) && y < t.height; ++y)
            for (size_t x = size_t(x0 * s); x < size_t(x1 * s) && x < t.width; ++x) {
                const double d = double(im[c].at(x, y)) - double(t.at(x, y, c));
                sum += d * d;
                ++n;
            }
    return n ? 10.0 * std::log10(1.0 / (sum / double(n))) : 0.0;
}

DngMeta burst_meta(const burst::BurstSpec& spec) {
    const burst::Sensor& sensor = spec.sensor;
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
    // The burst's frames carry the camera as sRGB.
    meta.xyz_to_cam = {3.2404542f, -1.5371385f, -0.4985314f, -0.9692660f, 1.8760108f,
                       0.0415560f, 0.0556434f,  -0.2040259f, 1.0572252f};
    return meta;
}

// The frames of a handheld burst of the scene, each seen through `seen(k)`.
template <class Seen>
std::vector<std::vector<uint16_t>> render_frames(const burst::BurstSpec& spec, Seen seen) {
    return parallel_map(spec.frames.size(), [&](size_t k) {
        return burst::render_frame(seen(k), spec.sensor, spec.frames[k], spec.seed, k);
    });
}

void moving_rows(const std::vector<std::unique_ptr<burst::Scene>>& photos, burst::Sensor sensor) {
    sensor.shot = kMovingShot;
    sensor.read = kMovingRead;
    const burst::MovingObject object = moving_object(sensor);
    const double mx0 = object.x + object.dx, my0 = object.y + object.dy;
    const double mx1 = mx0 + object.width, my1 = my0 + object.height;
    fmt::print("\nmoving object: handheld 8, frames 2 and 5 see the patch {} x {} at ({}, {}) moved by ({}, {}); "
               "shot {:.0e}, read {:.0e}\n",
               object.width, object.height, object.x, object.y, object.dx, object.dy, kMovingShot, kMovingRead);
    fmt::print("PSNR in dB where the patch moved to / over the picture less {} at each edge; merged with the frame's "
               "estimated noise model and with the true one\n",
               kBorder);
    fmt::print("{:<24} {:>5}  {:<15}  {:<15}  {:<15}  {:<15}  {:<13}  {}\n", "burst", "scale", "estimate", "estimate +NR",
               "true model", "true +NR", "true - est.", "estimated model (shot / read)");
    fmt::print("{:<24} {:>5}  {:<15}  {:<15}  {:<15}  {:<15}  {:<13}\n", "", "", "moving / all", "moving / all",
               "moving / all", "moving / all", "moving, +NR");
    const auto motions = burst::handheld_motions(8, 5, sensor.width);
    for (const auto& scene : photos) {
        burst::BurstSpec spec;
        spec.sensor = sensor;
        for (const Motion& m : motions) spec.frames.push_back(burst::FrameSpec{m});
        spec.frames[2].moves_object = spec.frames[5].moves_object = true;
        const auto moved = burst::moved_scene(*scene, object);
        const auto frames = render_frames(spec, [&](size_t k) -> const burst::Scene& {
            return spec.frames[k].moves_object ? *moved : *scene;
        });
        const DngMeta meta = burst_meta(spec);
        const MergeSeams true_model{.frame_noise = NoiseModel{float(kMovingShot), float(kMovingRead)}};
        NoiseModel estimated{};
        const burst::Truth truth1 = burst::render_truth(*scene, sensor, spec.frames[0], 1);
        const burst::Truth truth2 = burst::render_truth(*scene, sensor, spec.frames[0], 2);
        for (size_t scale : {size_t{1}, size_t{2}}) {
            const burst::Truth& t = scale == 1 ? truth1 : truth2;
            std::array<std::array<double, 2>, 4> f{};  // estimate, estimate +NR, true, true +NR
            for (size_t i = 0; i < 4; ++i) {
                const MergePlan plan = plan_of(frames, motions, meta, scale, i % 2 == 1, i < 2 ? MergeSeams{} : true_model);
                if (i == 0) estimated = plan.input.noise;
                const ColorImage im = merge_to_memory(plan);
                f[i] = {box_psnr(im, t, scale, mx0, my0, mx1, my1), psnr(im, t, scale).all};
                if (const char* dir = std::getenv("QUIRN_QUALITY_CROPS"); dir && scale == 1) {
                    // The moved patch's surroundings as a 16-bit PPM, for looking at ghosts.
                    const fs::path out = fs::path(dir) / fmt::format("{}_{}.ppm", scene->name(),
                                                                      std::array{"estimate", "estimate_nr", "true", "true_nr"}[i]);
                    const size_t x0 = size_t(std::max(0.0, mx0 - 40)), y0 = size_t(std::max(0.0, my0 - 40));
                    const size_t x1 = std::min(im.width(), size_t(mx1 + 40)), y1 = std::min(im.height(), size_t(my1 + 40));
                    std::ofstream o(out, std::ios::binary);
                    o << "P6\n" << x1 - x0 << " " << y1 - y0 << "\n65535\n";
                    for (size_t y = y0; y < y1; ++y)
                        for (size_t x = x0; x < x1; ++x)
                            for (size_t c = 0; c < 3; ++c) {
                                const auto v = uint16_t(std::clamp(std::lround(im[c].at(x, y) * 65535.0), 0L, 65535L));
                                o.put(char(v >> 8)).put(char(v & 255));
                            }
                }
            }
            fmt::print("{:<24} {:>5}  {:6.2f} / {:5.2f}  {:6.2f} / {:5.2f}  {:6.2f} / {:5.2f}  {:6.2f} / {:5.2f}  "
                       "{:+5.2f} {:+5.2f}    {:.2e} / {:.2e}\n",
                       scene->name() + " moving 8", scale, f[0][0], f[0][1], f[1][0], f[1][1], f[2][0], f[2][1], f[3][0],
                       f[3][1], f[2][0] - f[0][0], f[3][0] - f[1][0], estimated.shot, estimated.read);
            std::fflush(stdout);
        }
    }
}

// ---- Lateral colour ---------------------------------------------------------------
// A handheld burst whose red and blue are magnified about the centre against green,
// merged as the program merges (noise reduced), then lined up as the monochrome files
// are: each look's PSNR against the same look of the ground truth (which has no fringe)
// with the colours kept as they are and lined up. The windows of the line-up's first
// pass are measured against the fringe's known displacement at their centres.

constexpr double kFringeRed = 1.0015, kFringeBlue = 0.9985;

// A scene magnified by a factor about (cx, cy) in all three colours.
class Magnified : public burst::Scene {
public:
    Magnified(const burst::Scene& base, double factor, double cx, double cy)
        : base_(base), factor_(factor), cx_(cx), cy_(cy) {}
    double value(double x, double y, size_t c) const override { return base_.value(sx(x), sy(y), c); }
    std::string name() const override { return base_.name(); }
    bool exact_average() const override { return base_.exact_average(); }
    double average(double x, double y, size_t c) const override { return base_.average(sx(x), sy(y), c); }

private:
    double sx(double x) const { return cx_ + (x - cx_) / factor_; }
    double sy(double y) const { return cy_ + (y - cy_) / factor_; }
    const burst::Scene& base_;
    double factor_, cx_, cy_;
};

ColorDng color_dng(const ColorImage& im, const DngMeta& meta) {
    ColorDng dng;
    dng.meta = meta;
    dng.width = im.width();
    dng.height = im.height();
    dng.codes.resize(dng.width * dng.height * 3);
    for (size_t i = 0; i < dng.width * dng.height; ++i)
        for (size_t c = 0; c < 3; ++c)
            dng.codes[i * 3 + c] =
                uint16_t(std::clamp(std::lround(1024.0 + double(im[c].data[i]) * 64511.0), 0L, 65535L));
    return dng;
}

// PSNR (peak: the look's clip level) of a look of three channel planes against the look of the truth.
double look_psnr(const std::array<Plane, 3>& p, const burst::Truth& t, const MonoParams& look) {
    double sum = 0;
    size_t n = 0;
    for (size_t y = kBorder; y + kBorder < t.height; ++y)
        for (size_t x = kBorder; x + kBorder < t.width; ++x) {
            const double m = mono_value(look, p[0].at(x, y), p[1].at(x, y), p[2].at(x, y));
            const double r = mono_value(look, t.at(x, y, 0), t.at(x, y, 1), t.at(x, y, 2));
            sum += (m - r) * (m - r);
            ++n;
        }
    return 10.0 * std::log10(double(look.clip) * look.clip / (sum / double(n)));
}

// The first pass's windows of one channel (0 red, 2 blue): how many converged, passed
// every test, and the median error against the fringe's displacement by correlation.
std::string window_summary(const std::vector<test_seam::WindowMeasure>& windows, size_t c, const burst::Sensor& sensor) {
    const double f = c == 0 ? kFringeRed : kFringeBlue;
    const double cx = double(sensor.width) / 2, cy = double(sensor.height) / 2;
    size_t converged = 0, passed = 0;
    std::array<std::vector<float>, 3> errors;  // correlation above 0.9, 0.5 to 0.9, below 0.5
    std::vector<float> passed_errors;
    for (const auto& w : windows) {
        const auto& m = c == 0 ? w.red : w.blue;
        if (w.clipped || !m.converged) continue;
        ++converged;
        // Its content at p lies in green at c + (p - c) / f.
        const double tx = (w.x - cx) * (1 / f - 1), ty = (w.y - cy) * (1 / f - 1);
        const float e = float(std::hypot(m.shift.first - tx, m.shift.second - ty));
        errors[m.correlation > 0.9 ? 0 : m.correlation > 0.5 ? 1 : 2].push_back(e);
        const bool ok = m.correlation > 0.9 && m.gain > 0 && m.uncertainty < 0.01 &&
                        std::hypot(m.shift.first, m.shift.second) < 10;
        if (ok) {
            ++passed;
            passed_errors.push_back(e);
        }
    }
    auto med = [](std::vector<float> v) { return v.empty() ? std::string("-") : fmt::format("{:.2f}", median_value(std::move(v))); };
    return fmt::format("{:>3} {:>3} {:>3}  {:>4} {:>4}/{:<3} {:>4}/{:<3} {:>4}/{:<3}", windows.size(), converged, passed,
                       med(passed_errors), med(errors[0]), errors[0].size(), med(errors[1]), errors[1].size(),
                       med(errors[2]), errors[2].size());
}

int fringe_rows(const std::vector<std::unique_ptr<burst::Scene>>& scenes, const burst::Sensor& sensor) {
    fmt::print("\nlateral colour: handheld 8, red and blue magnified by {} and {} about the centre; merged with noise "
               "reduction at scale 1, {} x {}\n",
               kFringeRed, kFringeBlue, sensor.width, sensor.height);
    fmt::print("windows of the first pass per channel (red, blue): all, converged, passed; median error in px against "
               "the fringe of those passed and, by correlation, of those above 0.9 / 0.5 to 0.9 / below 0.5 (count)\n");
    fmt::print("looks: PSNR in dB against the same look of the ground truth, colours kept / lined up\n");
    fmt::print("{:<24} {:<45} {:<45} {:<17} {:<17} {}\n", "burst", "red windows", "blue windows", "neutral", "orange filter",
               "line-up");
    const auto motions = burst::handheld_motions(8, 5, sensor.width);
    int failures = 0;
    for (const auto& scene : scenes) {
        burst::BurstSpec spec;
        spec.sensor = sensor;
        for (const Motion& m : motions) spec.frames.push_back(burst::FrameSpec{m});
        const auto fringed = burst::fringed_scene(*scene, kFringeRed, kFringeBlue, double(sensor.width) / 2,
                                                  double(sensor.height) / 2);
        const auto frames = render_frames(spec, [&](size_t) -> const burst::Scene& { return *fringed; });
        const DngMeta meta = burst_meta(spec);
        const ColorDng dng = color_dng(merge_picture(frames, motions, meta, 1, /*reduce=*/true), meta);
        const auto origins = sample_positions(dng.width, dng.height);
        const CubicWarp zero = zero_warp(dng.width, dng.height);
        const auto windows = parallel_map(origins.size(), [&](size_t i) {
            return test_seam::measure_window(origins[i], zero, zero, dng);
        });
        const std::optional<LineUp> lineup = line_up_colors(dng);

        std::string looks;
        for (Filter filter : {Filter::Neutral, Filter::Orange}) {
            const Mix mix = filter_weights(filter, meta);
            const MonoParams look{mix.weights, meta.wb, clip_level(mix.weights, meta.wb)};
            // The line-up puts a look into the geometry of its leading channel: the truth
            // to hold it against is the scene magnified as that channel is.
            const size_t lead = leading_channel(mix.weights);
            const double factor = lead == 0 ? kFringeRed : lead == 2 ? kFringeBlue : 1.0;
            const Magnified seen(*scene, factor, double(sensor.width) / 2, double(sensor.height) / 2);
            const burst::Truth truth = burst::render_truth(seen, sensor, spec.frames[0], 1);
            std::array<Plane, 3> kept;
            for (size_t c = 0; c < 3; ++c) kept[c] = channel_window(dng, c, 0, 0, dng.width, dng.height);
            const double before = look_psnr(kept, truth, look);
            double after = before;
            if (lineup) {
                const auto lined = lined_up_tile(dng, *lineup, lead, 0, 0, dng.width, dng.height);
                after = look_psnr(lined, truth, look);
            }
            // Lining up must never cost a look, and must gain where it measured the fringe.
            const bool ok = lineup ? after > before : after >= before;
            failures += ok ? 0 : 1;
            looks += fmt::format("{:5.2f} / {:5.2f}{:<4} ", before, after, ok ? "" : " BAD");
        }
        const std::string verdict =
            lineup ? fmt::format("lined up: {:.2f} px typically, {:.2f} at most, {:.2f} left", lineup->typical,
                                 lineup->largest, lineup->remaining)
                   : std::string("left as they are");
        fmt::print("{:<24} {:<45} {:<45} {}{}\n", scene->name() + " fringe 8", window_summary(windows, 0, sensor),
                   window_summary(windows, 2, sensor), looks, verdict);
        std::fflush(stdout);
    }
    return failures;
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
            const DngMeta meta = burst_meta(spec);
            auto merged_of = [&](const std::vector<std::vector<uint16_t>>& samples, size_t scale, bool reduce) {
                return merge_picture(samples, pat.motions, meta, scale, reduce);
            };

            const burst::Truth truth1 = burst::render_truth(*scene, sensor, spec.frames[0], 1);
            const burst::Truth truth2 = burst::render_truth(*scene, sensor, spec.frames[0], 2);
            const ColorImage demosaiced =
                starting_picture(plan_of(frames, pat.motions, meta, 1, false).input, 0, 0, sensor.width, sensor.height);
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
            const std::optional<ColorImage> average = plain_average(levelled, pat.motions, sensor);
            const std::vector<burst::ChartArea> areas =
                scene->name() == "chart" ? burst::chart_areas(sensor.width, sensor.height) : std::vector<burst::ChartArea>{};
            for (size_t scale : {size_t{1}, size_t{2}}) {
                const burst::Truth& t = scale == 1 ? truth1 : truth2;
                const ColorImage plain = merged_of(frames, scale, false);
                const Score merged = psnr(plain, t, scale);
                const Score base = psnr(enlarge_color(demosaiced, scale), t, scale);
                const Score lib = psnr(enlarge_color(lr->picture, scale), t, scale);
                const bool beats = merged.all > base.all && merged.all > lib.all;
                failures += beats ? 0 : 1;
                const ColorImage reduced = merged_of(frames, scale, true);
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
                if (light_changes) {
                    const Score l = psnr(merged_of(levelled, scale, false), t, scale);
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
    std::vector<std::unique_ptr<burst::Scene>> photos;
    for (const auto& p : burst::known_photos()) {
        auto photo = burst::photo_scene(std::string(p.path), std::string(p.name));
        if (photo) photos.push_back(std::move(*photo));
        else fmt::print(stderr, "photo {} left out: {}\n", p.name, photo.error().full());
    }
    moving_rows(photos, sensor);
    // The line-up needs 1024 pixels on each side.
    burst::Sensor fringe_sensor = sensor;
    fringe_sensor.width = std::max<size_t>(sensor.width, 1024);
    fringe_sensor.height = std::max<size_t>(sensor.height, 1024);
    std::vector<std::unique_ptr<burst::Scene>> fringe_scenes;
    fringe_scenes.push_back(burst::chart_scene(fringe_sensor.width, fringe_sensor.height));
    for (auto& p : photos) fringe_scenes.push_back(std::move(p));
    const int lineup_failures = fringe_rows(fringe_scenes, fringe_sensor);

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
    fmt::print("{}\n", lineup_failures == 0
                           ? "lining up the colours raises every look where it measures the fringe and lowers none"
                           : fmt::format("lining up the colours lowers or fails to raise {} looks", lineup_failures));
    return failures == 0 && nr_failures == 0 && average_failures == 0 && light_failures == 0 && lineup_failures == 0
               ? 0
               : 1;
}
