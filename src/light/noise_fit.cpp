#include "light/noise_fit.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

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

    double sw = 0, swx = 0, swy = 0, swxx = 0, swxy = 0;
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
        const double x = sx / static_cast<double>(d);
        const double y = sy / static_cast<double>(d);
        const double w = 1.0 / (y * y + 1e-18);
        sw += w;
        swx += w * x;
        swy += w * y;
        swxx += w * x * x;
        swxy += w * x * y;
    }
    if (sw == 0) return std::nullopt;

    double slope = 0, intercept = 0;
    const double det = swxx * sw - swx * swx;
    if (det > 1e-6 * sw * swxx) {
        slope = (swxy * sw - swy * swx) / det;
        if (slope < 0) {
            slope = 0;
            intercept = swy / sw;
        } else {
            intercept = (swy - swx * slope) / sw;
            if (intercept < 0) {
                intercept = 0;
                slope = swxy / swxx;
            }
        }
    } else {
        intercept = 0;
        slope = swxy / swxx;
    }
    // Bins all at level 0 (a dark frame, deep shadow) make Swxx 0 and the slope 0 / 0; a
    // NaN model would let the noise reduction take away every detail. A flat line through
    // the mean variance says what was measured.
    if (swxx == 0 || !std::isfinite(slope) || !std::isfinite(intercept)) {
        slope = 0;
        intercept = swy / sw;
    }
    return NoiseModel{static_cast<float>(slope), static_cast<float>(std::sqrt(intercept))};
}

}  // namespace quirn
