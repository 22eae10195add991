/*
 * Derives a shot and read noise model for the merged picture by running small merges at points
 * spread over the reference. Each patch is merged once with its sign field beside it, and the
 * samples are then compared with both results, cell by cell. The (level, variance) pairs of all
 * patches go into one fit, and the fitted terms are capped by the input model. Patches share no
 * mutable state, so they run in parallel and only their pairs are joined.
 */
#include "merge/merged_noise.hpp"

#include <algorithm>
#include <cmath>

#include "base/error.hpp"
#include "base/pool.hpp"
#include "grid/grid.hpp"
#include "light/noise_fit.hpp"
#include "merge/passes.hpp"
#include "merge/region.hpp"

namespace quirn {
namespace {

constexpr size_t kPatchRows = 8;
constexpr size_t kPatchColumns = 10;
constexpr size_t kMarginCells = 3;  // 48 pixels: the cells of each margin left out

// The test comes before the subtraction because v is unsigned and would wrap. With a margin of 48,
// 101 becomes 53 and then 52, and 30 becomes 0.
size_t lowered_even(size_t v) { return (v > kWindowMargin ? v - kWindowMargin : 0) & ~size_t{1}; }

}  // namespace

std::vector<PatchOrigin> patch_origins(size_t width, size_t height) {
    std::vector<PatchOrigin> out;
    out.reserve(kPatchRows * kPatchColumns);
    // The odd multiples aim at the middle of each of 10 x 8 equal fields. For a width of 4000 the
    // first columns lie at 200 and 600, lowered to 152 and 552.
    for (size_t i = 0; i < kPatchRows; ++i)
        for (size_t j = 0; j < kPatchColumns; ++j)
            out.push_back({lowered_even((2 * j + 1) * width / (2 * kPatchColumns)),
                           lowered_even((2 * i + 1) * height / (2 * kPatchRows))});
    return out;
}

MergeSettings trial_settings(const MergeInput& input) {
    MergeSettings s;
    s.scale = 1;
    s.passes = 4;
    s.shadow_iterations = 2;
    s.sigma = 0.4f;
    s.light_blur = 12.0f;
    s.merged_noise = input.noise;
    return s;
}

// Merges one window, then walks the same samples again to see how far each lies from the merged
// picture and how far its sign lies from the merged signs. An empty result means that the patch
// adds nothing to the fit.
std::vector<LevelVariance> trial_merge_patch(const MergeInput& input, const PatchOrigin& origin) {
    const DngMeta& meta = input.meta;
    const size_t W = meta.width, H = meta.height;
    const size_t x0 = origin.x > kWindowMargin ? origin.x - kWindowMargin : 0;
    const size_t y0 = origin.y > kWindowMargin ? origin.y - kWindowMargin : 0;
    const size_t x1 = std::min(W, origin.x + kNoisePatchSide + kWindowMargin);
    const size_t y1 = std::min(H, origin.y + kNoisePatchSide + kWindowMargin);
    if (x1 <= x0 || y1 <= y0) return {};
    const size_t w = x1 - x0, h = y1 - y0;
    // Rounded up so that a sample in a partial last cell still has a place in the sums: a window
    // 200 wide has 13 cells, the last 8 pixels wide.
    const size_t across = (w + kNoiseCell - 1) / kNoiseCell;
    const size_t down = (h + kNoiseCell - 1) / kNoiseCell;
    // Without a cell inside the margins there is nothing to measure.
    if (across < 2 * kMarginCells + 1 || down < 2 * kMarginCells + 1) return {};

    const MergeSettings settings = trial_settings(input);
    const MergedWindow merged = merge_window(input, starting_picture(input, y0, x0, w, h), y0, x0, settings, true);
    QUIRN_ASSERT(merged.noise.has_value(), "a trial merge without its noise image");
    const ColorImage coef = color_spline_coefficients(merged.picture);
    const ColorImage noise_coef = color_spline_coefficients(*merged.noise);

    TileGeometry g;
    g.width = w;
    g.height = h;
    g.x0 = x0;
    g.y0 = y0;
    g.zoom = 1;
    g.cfa = meta.cfa;
    g.frame_width = static_cast<double>(W);
    g.frame_height = static_cast<double>(H);

    std::array<Plane, 3> value_sums, sign_sums;
    for (size_t c = 0; c < 3; ++c) {
        value_sums[c] = Plane(across, down);
        sign_sums[c] = Plane(across, down);
    }
    const float shot = input.noise.shot, read = input.noise.read;
    const size_t frames = std::min(merged.frames.size(), input.motions.size());
    for (size_t k = 0; k < frames; ++k) {
        const PreparedFrame& f = merged.frames[k];
        if (f.source.area() == 0) continue;
        QUIRN_ASSERT(f.signs.size() == f.source.area(), "a trial frame without its signs");
        const size_t aw = f.source.width();
        for_each_usable(f, input.motions[k], g, [&](size_t lx, size_t ly, float value, size_t c, size_t, float px, float py) {
            const float pred = predict(coef[c].data.data(), w, px, py);
            const float e = value - pred;
            // A rejected sample leaves both sums, so numerator and denominator of a cell cover the
            // same samples.
            if (std::abs(e) > robust_limit(pred, shot, read)) return;
            const float n = f.signs[ly * aw + lx] - predict(noise_coef[c].data.data(), w, px, py);
            // Usable places are at least 2, so truncation is floor here; at zoom 1 a place is
            // already in window pixels.
            const size_t cx = static_cast<size_t>(px) / kNoiseCell;
            const size_t cy = static_cast<size_t>(py) / kNoiseCell;
            value_sums[c].at(cx, cy) += e * e;
            sign_sums[c].at(cx, cy) += n * n;
        });
    }

    std::vector<LevelVariance> pairs;
    // The margin is added to r rather than taken from down, which keeps the unsigned arithmetic
    // from wrapping. A full window of 192 pixels has 12 cells a side, of which 3 to 8 remain. A
    // partial last cell always falls in the margin, so the 16 x 16 reads below stay inside the
    // picture.
    for (size_t c = 0; c < 3; ++c)
        for (size_t r = kMarginCells; r + kMarginCells < down; ++r)
            for (size_t q = kMarginCells; q + kMarginCells < across; ++q) {
                const float signs = sign_sums[c].at(q, r);
                // Written as a negated comparison so that a NaN sum is skipped as well.
                if (!(signs > kMinSignEnergy)) continue;
                double sum = 0;
                for (size_t y = r * kNoiseCell; y < (r + 1) * kNoiseCell; ++y) {
                    const float* row = merged.picture[c].row(y) + q * kNoiseCell;
                    for (size_t x = 0; x < kNoiseCell; ++x) sum += row[x];
                }
                float level = static_cast<float>(sum / static_cast<double>(kNoiseCell * kNoiseCell));
                // Turns a negative or NaN mean into level 0.
                if (!(level > 0)) level = 0;
                // Dividing by the signs' energy cancels the sample count and the part of each
                // sample that the merge itself took up. An error sum of 0.02 over a sign sum of 50
                // gives a variance of 0.0004.
                pairs.push_back({level, value_sums[c].at(q, r) / signs});
            }
    return pairs;
}

NoiseModel measure_merged_noise(const MergeInput& input) {
    const std::vector<PatchOrigin> origins = patch_origins(input.meta.width, input.meta.height);
    const auto parts = parallel_map(origins.size(), [&](size_t i) { return trial_merge_patch(input, origins[i]); });
    std::vector<LevelVariance> pairs;
    for (const auto& p : parts) pairs.insert(pairs.end(), p.begin(), p.end());
    const std::optional<NoiseModel> fit = fit_noise_model(pairs);
    if (!fit) return input.noise;
    // Each term is capped by itself, so the result can take shot from the fit and read from the
    // input.
    return {std::min(fit->shot, input.noise.shot), std::min(fit->read, input.noise.read)};
}

std::optional<NoiseModel> merged_noise_for_run(const MergeInput& input, bool keep_noise) {
    if (keep_noise) return std::nullopt;
    return measure_merged_noise(input);
}

}  // namespace quirn
