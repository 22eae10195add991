// Synthetic Bayer mosaics of a procedural scene seen through a known motion, for the
// alignment tests and benchmark.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "align/motion.hpp"
#include "base/pool.hpp"
#include "raw/raw.hpp"

namespace quirn::synthetic {

// A scene with detail at many scales: random plane waves, soft edges and discs, values
// mostly in [0.1, 0.9] and never beyond (0.02, 0.98), so that little of it
// clips. Defined everywhere, so any frame can be sampled from it.
class Scene {
public:
    explicit Scene(uint32_t seed, int waves = 24) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> uni(0.0, 1.0);
        for (int i = 0; i < waves; ++i) {
            const double angle = uni(rng) * 2 * M_PI;
            // 0.008 .. 0.12 cycles per photosite: coarse enough for the quarter-size
            // correlation, fine enough for the patches.
            const double f = 0.008 * std::pow(15.0, uni(rng)) * 2 * M_PI;
            waves_.push_back({f * std::cos(angle), f * std::sin(angle), uni(rng) * 2 * M_PI});
        }
        for (int i = 0; i < 12; ++i) {
            const double angle = uni(rng) * M_PI;
            edges_.push_back({std::cos(angle), std::sin(angle), uni(rng) * 3000.0, (uni(rng) - 0.5) * 0.1});
        }
        for (int i = 0; i < 40; ++i)
            discs_.push_back({uni(rng) * 6000.0, uni(rng) * 4000.0, 5 + uni(rng) * 60, (uni(rng) - 0.5) * 0.2});
    }

    double operator()(double x, double y) const {
        double s = 0;
        for (const auto& w : waves_) s += std::sin(w.kx * x + w.ky * y + w.phase);
        double v = 0.5 + 0.25 * s / std::sqrt(static_cast<double>(waves_.size()));
        for (const auto& e : edges_) v += e.step * soft_step((e.nx * x + e.ny * y - e.offset) / 1.5);
        for (const auto& d : discs_) {
            const double dx = x - d.x, dy = y - d.y;
            const double reach = d.radius + 30;
            if (std::fabs(dx) > reach || std::fabs(dy) > reach) continue;
            v += d.step * 0.5 * (1 - soft_step((std::sqrt(dx * dx + dy * dy) - d.radius) / 1.2));
        }
        // Squeezed smoothly into (0.02, 0.98): a hard limit would pile samples at one
        // level, which a raw reader takes for the white point.
        return 0.5 + 0.48 * std::tanh((v - 0.5) / 0.48);
    }

private:
    // tanh, which is within 1e-17 of +-1 beyond 20.
    static double soft_step(double t) { return t > 20 ? 1.0 : t < -20 ? -1.0 : std::tanh(t); }

    struct Wave {
        double kx, ky, phase;
    };
    struct Edge {
        double nx, ny, offset, step;
    };
    struct Disc {
        double x, y, radius, step;
    };
    std::vector<Wave> waves_;
    std::vector<Edge> edges_;
    std::vector<Disc> discs_;
};

inline DngMeta mosaic_meta(size_t width, size_t height) {
    DngMeta m;
    m.make = "Quirn";
    m.model = "Synthetic";
    m.width = width;
    m.height = height;
    m.cfa = {0, 1, 1, 2};
    m.black = {512, 520, 508, 516};
    m.white = 16383;
    m.used_up_to = 16383;
    return m;
}

// The frame whose photosite (x, y) sees the scene at (x, y) + motion's displacement,
// each colour with its own gain, plus Gaussian noise of `noise` (in units of white).
inline std::vector<uint16_t> sample_mosaic(const Scene& scene, const DngMeta& meta, const Motion& motion,
                                           double noise = 0, uint32_t seed = 1) {
    const size_t w = meta.width, h = meta.height;
    const double gains[3] = {0.55, 0.8, 0.65};
    std::vector<uint16_t> out(w * h);
    // Rows in parallel, each with its own noise sequence: the same mosaic on any pool.
    parallel_for(h, [&](size_t y) {
        std::mt19937 rng(seed * 1000003u + static_cast<uint32_t>(y));
        std::normal_distribution<double> gauss(0.0, 1.0);
        for (size_t x = 0; x < w; ++x) {
            const auto d = motion.displacement(static_cast<double>(x), static_cast<double>(y),
                                               static_cast<double>(w), static_cast<double>(h));
            const size_t p = (x & 1) + 2 * (y & 1);
            const double black = meta.black[p];
            double v = gains[meta.cfa[p]] * scene(static_cast<double>(x) + d[0], static_cast<double>(y) + d[1]);
            if (noise > 0) v += noise * gauss(rng);
            const double code = std::round(black + v * (meta.white - black));
            out[y * w + x] = static_cast<uint16_t>(std::clamp(code, 0.0, static_cast<double>(meta.white)));
        }
    });
    return out;
}

// The largest distance between two motions' displacements over the frame's corners.
inline double corner_error(const Motion& a, const Motion& b, double width, double height) {
    const double v = height / width;
    const double corners[4][2] = {{-1, -v}, {1, -v}, {1, v}, {-1, v}};
    double worst = 0;
    for (const auto& c : corners) {
        const auto da = a.displacement_uv(c[0], c[1]);
        const auto db = b.displacement_uv(c[0], c[1]);
        worst = std::max(worst, std::hypot(da[0] - db[0], da[1] - db[1]));
    }
    return worst;
}

}  // namespace quirn::synthetic
