#include "light/noise.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/pool.hpp"
#include "light/line_fit.hpp"

namespace quirn {
namespace {

constexpr size_t kBins = 24;
constexpr size_t kMinPairs = 200;

// The green position measured, or 0 when there is none.
size_t green_position(const DngMeta& meta) {
    for (size_t p = 0; p < 4; ++p)
        if (meta.cfa[p] == 1) return p;
    return 0;
}

float scale_of(const DngMeta& meta, size_t g) { return 1.0f / (meta.white - meta.black[g]); }

// Key of the total order of floats (negative NaN < -inf < ... < +inf < NaN).
int32_t total_order_key(float x) {
    const auto bits = std::bit_cast<int32_t>(x);
    return bits < 0 ? bits ^ std::numeric_limits<int32_t>::max() : bits;
}

size_t bin_of(float level) {
    const float x = (std::log2(std::max(level, 1e-5f)) + 14.0f) * 1.7f;
    // A level that is not a number (no range between black and white) counts as dark.
    if (!(x > 0)) return 0;
    return x >= static_cast<float>(kBins - 1) ? kBins - 1 : static_cast<size_t>(x);
}

}  // namespace

std::optional<LevelVariance> tile_noise_stats(std::span<const uint16_t> samples, const DngMeta& meta,
                                              size_t tile) {
    const size_t g = green_position(meta);
    const size_t across = meta.width / 16;
    const size_t row0 = 16 * (tile / across) + g / 2;
    const size_t col0 = 16 * (tile % across) + g % 2;
    float v[8][8];
    for (size_t i = 0; i < 8; ++i) {
        // Exactly the 15 samples the tile spans: g++ 12 at -O3 vectorises a strided read
        // of the row into loads that reach past it, and past the frame on the last rows.
        uint16_t line[15];
        std::memcpy(line, samples.data() + (row0 + 2 * i) * meta.width + col0, sizeof line);
        for (size_t j = 0; j < 8; ++j) v[i][j] = line[2 * j];
    }
    float sum = 0, max = 0, d = 0;
    for (size_t i = 0; i < 8; ++i)
        for (size_t j = 0; j < 8; ++j) {
            sum += v[i][j];
            max = std::max(max, v[i][j]);
        }
    for (size_t i = 1; i < 8; ++i)
        for (size_t j = 0; j < 7; ++j) {
            const float e = (v[i][j + 1] - v[i - 1][j + 1]) - (v[i][j] - v[i - 1][j]);
            d += e * e * 0.25f;
        }
    if (!(meta.used_up_to > max)) return std::nullopt;
    const float s = scale_of(meta, g);
    return LevelVariance{(sum / 64.0f - meta.black[g]) * s, (d / 49.0f) * (s * s)};
}

std::optional<LevelVariance> light_bin_statistic(std::span<const LevelVariance> bin) {
    const size_t n = bin.size();
    if (n < kMinPairs) return std::nullopt;
    std::vector<LevelVariance> sorted(bin.begin(), bin.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const LevelVariance& a, const LevelVariance& b) {
        return total_order_key(a.variance) < total_order_key(b.variance);
    });
    const size_t m = n / 5;
    std::vector<float> levels(2 * m);
    for (size_t k = 0; k < 2 * m; ++k) levels[k] = sorted[k].level;
    std::sort(levels.begin(), levels.end(),
              [](float a, float b) { return total_order_key(a) < total_order_key(b); });
    float level = levels[m];
    if (!(level > 0)) level = 0;
    return LevelVariance{level, 1.2f * sorted[m].variance};
}

NoiseModel estimate_noise(std::span<const uint16_t> samples, const DngMeta& meta) {
    const size_t g = green_position(meta);
    const float s = scale_of(meta, g);
    const size_t across = meta.width / 16, down = meta.height / 16;
    const size_t tiles = samples.size() >= meta.width * meta.height ? across * down : 0;

    const auto stats = parallel_map(
        tiles, [&](size_t t) { return tile_noise_stats(samples, meta, t); }, 256);
    std::vector<std::vector<LevelVariance>> bins(kBins);
    for (const auto& st : stats)
        if (st) bins[bin_of(st->level)].push_back(*st);

    WeightedLine line;
    size_t count = 0;
    double min_variance = 1e-6;
    for (const auto& bin : bins) {
        const auto r = light_bin_statistic(bin);
        if (!r) continue;
        const double y = r->variance;
        line.add(r->level, y);
        min_variance = std::min(min_variance, y);
        ++count;
    }
    double shot = 1e-4, read2 = 1e-6;
    if (count >= 3 && line.det() > 0) {
        const double slope = line.slope();
        const double intercept = line.intercept();
        shot = slope > 0 ? slope : 1e-6;
        read2 = intercept > 0 ? intercept : 0.25 * min_variance;
    }

    NoiseModel model;
    model.shot = std::clamp(static_cast<float>(shot), 1e-6f, 0.02f);
    const float read = std::sqrt(static_cast<float>(read2));
    const float lo = 0.5f * s;
    if (lo <= 0.05f) {
        model.read = std::clamp(read, lo, 0.05f);
    } else {
        // Fewer than 10 raw levels between black and white: half a level still bounds
        // the read noise from below; with no finite scale the upper bound is taken.
        model.read = std::isfinite(lo) ? lo : 0.05f;
    }
    return model;
}

}  // namespace quirn
