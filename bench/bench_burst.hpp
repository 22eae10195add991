// The synthetic 8-frame burst that the merge benchmarks share: a textured scene through
// sub-photosite motions with a little rotation, noise from a cheap hash.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include "base/pool.hpp"
#include "light/levels.hpp"
#include "light/noise.hpp"
#include "main/merge_pipeline.hpp"
#include "merge/merge_input.hpp"

namespace quirn::bench {

constexpr uint16_t kBlack = 512;
constexpr uint16_t kWhite = 16383;

// A burst of frames of a textured scene through sub-photosite motions with a little
// rotation, noise from a cheap hash: enough detail and disagreement for every pass.
struct SyntheticBurst {
    std::vector<std::vector<uint16_t>> samples;
    MergeInput input;
};

inline uint64_t mix(uint64_t z) {
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

inline const SyntheticBurst& burst(size_t width, size_t height) {
    static std::map<std::pair<size_t, size_t>, SyntheticBurst> cache;
    auto key = std::pair{width, height};
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    SyntheticBurst& b = cache[key];
    DngMeta meta;
    meta.make = "Bench";
    meta.model = "Burst";
    meta.width = width;
    meta.height = height;
    meta.cfa = {0, 1, 1, 2};
    meta.black = {kBlack, kBlack, kBlack, kBlack};
    meta.white = kWhite;
    meta.used_up_to = kWhite;
    meta.wb = {2, 1, 1.5f};
    const std::array<std::array<double, 4>, 8> moves = {{{0, 0, 0, 0},
                                                        {0.37, -0.21, 0.0002, 0},
                                                        {-0.64, 0.45, -0.0001, 0.0001},
                                                        {1.12, 0.83, 0.0003, 0},
                                                        {-0.28, -0.9, 0, -0.0001},
                                                        {0.71, 1.33, -0.0002, 0.0002},
                                                        {-1.05, 0.12, 0.0001, 0},
                                                        {0.5, -0.55, 0, 0.0001}}};
    std::vector<Motion> motions;
    for (const auto& m : moves) {
        Motion mo;
        // A shift (m0, m3) and a slight rotation (m2 = -m4) with some perspective (m6).
        mo.m = {m[0], 0, m[2] * 1000, m[1], -m[2] * 1000, 0, m[3], 0};
        motions.push_back(mo);
    }
    b.samples.resize(motions.size());
    for (size_t k = 0; k < motions.size(); ++k) b.samples[k].resize(width * height);
    parallel_for(motions.size() * height, [&](size_t i) {
        const size_t k = i / height, y = i % height;
        uint16_t* row = b.samples[k].data() + y * width;
        for (size_t x = 0; x < width; ++x) {
            const auto d = motions[k].displacement(double(x), double(y), double(width), double(height));
            const double sx = double(x) + d[0], sy = double(y) + d[1];
            const size_t c = meta.cfa[2 * (y & 1) + (x & 1)];
            double v = 0.3 + 0.15 * std::sin(0.21 * sx) * std::cos(0.17 * sy) + 0.1 * std::sin(0.013 * sx + 0.02 * sy) +
                       0.04 * double(c);
            const double u = double(mix((k << 48) ^ (y << 24) ^ x) >> 11) / double(1ull << 53);
            v += (u - 0.5) * 0.02;
            row[x] = uint16_t(std::clamp(std::lround(kBlack + v * (kWhite - kBlack)), 0l, long(kWhite)));
        }
    });
    // Planned as the merge driver plans aligned frames, the picture keeping its noise.
    b.input = plan_merge(b.samples, motions, meta, 1, /*keep_noise=*/true).input;
    return b;
}

}  // namespace quirn::bench
