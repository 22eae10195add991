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
    for (uint32_t v = 65535; v >= 1; --v) {
        total += counts[v];
        if (total >= 20) {
            t = v;
            break;
        }
    }
    if (t == 0) return max_f;
    const uint32_t n = t / 200;
    if (t < 4 * n + 4) return max_f;
    uint64_t above = 0, below = 0;
    for (uint32_t v = t - n - 1; v <= 65535; ++v) above += counts[v];
    for (uint32_t v = t - 2 * n - 2; v <= t - n - 2; ++v) below += counts[v];
    if (above > 5 * below && above >= 301) return std::min(max_f, static_cast<float>(t));
    return max_f;
}

float white_from_histogram(std::span<const uint16_t> samples, uint32_t maximum) {
    // Large frames count in stretches on the pool, each into its own table.
    constexpr size_t kStretch = size_t{1} << 21;
    const size_t parts = std::max<size_t>(1, (samples.size() + kStretch - 1) / kStretch);
    auto tables = parallel_map(parts, [&](size_t part) {
        std::vector<uint32_t> counts(65536, 0);
        const size_t begin = part * kStretch;
        const size_t end = std::min(samples.size(), begin + kStretch);
        for (size_t i = begin; i < end; ++i) ++counts[samples[i]];
        return counts;
    });
    std::vector<uint32_t>& sum = tables[0];
    for (size_t k = 1; k < tables.size(); ++k)
        for (size_t v = 0; v < 65536; ++v) sum[v] += tables[k][v];
    return white_from_counts(std::span<const uint32_t, 65536>(sum.data(), 65536), maximum);
}

float lowest_black(std::span<const float, 4> black) {
    float lowest = std::numeric_limits<float>::infinity();
    for (float b : black)
        if (!std::isnan(b)) lowest = std::min(lowest, b);
    return lowest;
}

float trusted_level(float white, float black_min, uint32_t linear_max) {
    const float d = white - black_min;
    const float hi = black_min + 0.983f * d;
    const float mid = black_min + 0.5f * d;
    const float lin = static_cast<float>(linear_max);
    return lin > mid ? std::min(hi, lin) : hi;
}

}  // namespace quirn
