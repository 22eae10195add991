#include "light/noise_fit.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "light/line_fit.hpp"

namespace quirn {

size_t fit_bin(float level) {
    const double x = (std::log2(std::max(static_cast<double>(level), 1e-5)) + 14.0) * 1.1;
    const double t = std::trunc(x);
    if (!(t > 0)) return 0;
    return t >= static_cast<double>(kFitBins - 1) ? kFitBins - 1 : static_cast<size_t>(t);
}

std::optional<NoiseModel> fit_noise_model(std::span<const LevelVariance> pairs) {
    std::array<std::vector<LevelVariance>, kFitBins> bins;
    for (const LevelVariance& p : pairs) bins[fit_bin(p.level)].push_back(p);

    WeightedLine line;
    for (auto& bin : bins) {
        const size_t n = bin.size();
        if (n < kFitMinPairs) continue;
        std::stable_sort(bin.begin(), bin.end(),
                         [](const LevelVariance& a, const LevelVariance& b) {
                             // NaN last, so that the order stays strict
                             return a.variance < b.variance || (!std::isnan(a.variance) && std::isnan(b.variance));
                         });
        const size_t d = n / 3;
        double sx = 0, sy = 0;
        for (size_t i = 0; i < d; ++i) {
            sx += bin[i].level;
            sy += bin[i].variance;
        }
        line.add(sx / static_cast<double>(d), sy / static_cast<double>(d));
    }
    if (line.sw == 0) return std::nullopt;

    double slope = 0, intercept = 0;
    if (line.det() > 1e-6 * line.sw * line.swxx) {
        slope = line.slope();
        if (slope < 0) {
            slope = 0;
            intercept = line.mean_y();
        } else {
            intercept = line.intercept_for(slope);
            if (intercept < 0) {
                intercept = 0;
                slope = line.slope_through_origin();
            }
        }
    } else {
        intercept = 0;
        slope = line.slope_through_origin();
    }
    // Bins all at level 0 (a dark frame, deep shadow) make Swxx 0 and the slope 0 / 0; a
    // NaN model would let the noise reduction take away every detail. A flat line through
    // the mean variance says what was measured.
    if (line.swxx == 0 || !std::isfinite(slope) || !std::isfinite(intercept)) {
        slope = 0;
        intercept = line.mean_y();
    }
    return NoiseModel{static_cast<float>(slope), static_cast<float>(std::sqrt(intercept))};
}

}  // namespace quirn
