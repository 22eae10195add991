/*
 * Finds the levels between which samples can be used. Samples are counted into one private table
 * per stretch of rows and the tables are then added up, so the workers need no locks. The white
 * level comes from a pile at the top of that histogram, and the trusted level from white, the
 * lowest black and the sensor's linear limit.
 */
#include "raw/levels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "base/pool.hpp"

namespace quirn {

float white_from_counts(std::span<const uint32_t, 65536> counts, uint32_t maximum) {
    const float max_f = static_cast<float>(maximum);
    uint64_t total = 0;
    uint32_t t = 0;
    // Walks down until 20 samples are gathered, so a few stray bright ones do not set the top;
    // value 0 is never counted.
    for (uint32_t v = 65535; v >= 1; --v) {
        total += counts[v];
        if (total >= 20) {
            t = v;
            break;
        }
    }
    if (t == 0) return max_f;
    const uint32_t n = t / 200;
    // Keeps t - 2n - 2 from wrapping below zero; only values of t under 4 are turned away.
    if (t < 4 * n + 4) return max_f;
    uint64_t above = 0, below = 0;
    // For t = 16000, n is 80: values from 15919 up are weighed against 15838 to 15918. The pile
    // must hold over five times as many samples, and at least 301.
    for (uint32_t v = t - n - 1; v <= 65535; ++v) above += counts[v];
    for (uint32_t v = t - 2 * n - 2; v <= t - n - 2; ++v) below += counts[v];
    if (above > 5 * below && above >= 301) return std::min(max_f, static_cast<float>(t));
    return max_f;
}

std::vector<uint32_t> count_samples(const uint16_t* samples, size_t width, size_t height, const FillRows& fill) {
    // A few stretches per worker, each with its own table; rows filled and counted in
    // blocks of some 64 KiB.
    const size_t stretches = std::clamp<size_t>(2 * pool_threads(), 1, std::max<size_t>(height, 1));
    const size_t block = std::max<size_t>(1, (size_t{32} << 10) / std::max<size_t>(width, 1));
    auto tables = parallel_map(stretches, [&](size_t part) {
        std::vector<uint32_t> counts(65536, 0);
        // Multiplying before dividing makes the stretches meet without gaps: 10 rows in 4
        // stretches split at 0, 2, 5, 7 and 10.
        const size_t begin = part * height / stretches, end = (part + 1) * height / stretches;
        for (size_t row = begin; row < end; row += block) {
            const size_t rows = std::min(block, end - row);
            // Called from several workers at once, though for separate rows, so a fill must bear
            // concurrent calls.
            if (fill) fill(row, rows);
            const uint16_t* p = samples + row * width;
            for (size_t i = 0, n = rows * width; i < n; ++i) ++counts[p[i]];
        }
        return counts;
    });
    // The tables added up in stretches of values on the pool.
    std::vector<uint32_t>& sum = tables[0];
    constexpr size_t kValues = 4096;
    parallel_for(65536 / kValues, [&](size_t chunk) {
        for (size_t k = 1; k < tables.size(); ++k)
            for (size_t v = chunk * kValues; v < (chunk + 1) * kValues; ++v) sum[v] += tables[k][v];
    });
    // The move is needed because sum is a reference, which a plain return would copy.
    return std::move(sum);
}

float white_from_histogram(std::span<const uint16_t> samples, uint32_t maximum) {
    // Each sample a row of its own, so that the stretches may split anywhere.
    const auto counts = count_samples(samples.data(), 1, samples.size(), nullptr);
    return white_from_counts(std::span<const uint32_t, 65536>(counts.data(), 65536), maximum);
}

float lowest_black(std::span<const float, 4> black) {
    float lowest = std::numeric_limits<float>::infinity();
    for (float b : black)
        if (!std::isnan(b)) lowest = std::min(lowest, b);
    return lowest;
}

float trusted_level(float white, float black_min, uint32_t linear_max) {
    // White 16000 and black 1000 give hi = 15745 and mid = 8500: a linear maximum of 15000 is
    // used, while 0 leaves 15745.
    const float d = white - black_min;
    const float hi = black_min + 0.983f * d;
    const float mid = black_min + 0.5f * d;
    const float lin = static_cast<float>(linear_max);
    return lin > mid ? std::min(hi, lin) : hi;
}

}  // namespace quirn
