// The merged picture's noise model from trial merges: patch origins, the cell pairs of a
// trial patch, the cap by the reference's model, and the model against the noise that a
// merge of a synthetic burst with known noise really has.
#include "merge/merged_noise.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/pool.hpp"
#include "denoise/denoise.hpp"
#include "burst.hpp"
#include "light/levels.hpp"
#include "light/noise.hpp"
#include "light/noise_fit.hpp"
#include "merge/region.hpp"

namespace quirn {
namespace {

// The measurement runs hundreds of small trial merges; on the graphics processor they
// give the same results (the parity tests hold the two paths together) and, on a
// software device, take several times as long. Keep these on the processor.
const bool kOnProcessor = setenv("QUIRN_CPU", "", 1) == 0;

// Flat blocks of 64 x 64 photosites at levels from deep shadow to bright, a different
// level in each colour: edges between blocks, flat areas inside them.
class BlockScene : public burst::Scene {
public:
    static constexpr double kBlock = 64;
    static constexpr std::array<double, 7> kLevels = {0.01, 0.03, 0.07, 0.15, 0.3, 0.5, 0.75};

    static double level_at(double x, double y, size_t c) {
        const long bx = static_cast<long>(std::floor(x / kBlock));
        const long by = static_cast<long>(std::floor(y / kBlock));
        const size_t i = static_cast<size_t>(((bx + 3 * by) % 7 + 7) % 7);
        const double tint[3] = {0.8, 1.0, 0.6};
        return kLevels[i] * tint[c];
    }
    double value(double x, double y, size_t c) const override { return level_at(x, y, c); }
    std::string name() const override { return "blocks"; }
};

struct Fixture {
    burst::Sensor sensor;
    burst::BurstSpec spec;
    std::vector<std::vector<uint16_t>> frames;
    MergeInput input;
};

std::unique_ptr<Fixture> make_fixture(const burst::Scene& scene, size_t w, size_t h, std::vector<Motion> motions,
                                      double shot = 1e-4, double read = 1e-3, uint64_t seed = 1) {
    auto f = std::make_unique<Fixture>();
    f->sensor.width = w;
    f->sensor.height = h;
    f->sensor.subsamples = 2;
    f->sensor.shot = shot;
    f->sensor.read = read;
    f->spec.sensor = f->sensor;
    f->spec.seed = seed;
    for (const Motion& m : motions) {
        burst::FrameSpec fs;
        fs.motion = m;
        f->spec.frames.push_back(fs);
    }
    f->frames = parallel_map(motions.size(), [&](size_t k) {
        return burst::render_frame(scene, f->sensor, f->spec.frames[k], f->spec.seed, k);
    });
    DngMeta meta;
    meta.make = "Quirn";
    meta.model = "Synthetic Burst";
    meta.width = w;
    meta.height = h;
    meta.cfa = f->sensor.cfa;
    const float black = f->sensor.black;
    meta.black = {black, black, black, black};
    meta.white = f->sensor.white;
    meta.used_up_to = f->sensor.white;
    meta.wb = {2.0f, 1.0f, 1.5f};
    f->input = make_merge_input(f->frames, std::move(motions), meta);
    return f;
}

}  // namespace

TEST(PatchOrigins, EightRowsOfTenEvenAndLowered) {
    const auto o = patch_origins(6000, 4000);
    ASSERT_EQ(o.size(), 80u);
    EXPECT_EQ(o[0], (PatchOrigin{252, 202}));    // 6000 div 20 - 48, 4000 div 16 - 48
    EXPECT_EQ(o[1], (PatchOrigin{852, 202}));    // 3 * 6000 div 20 - 48
    EXPECT_EQ(o[9], (PatchOrigin{5652, 202}));   // 19 * 6000 div 20 - 48
    EXPECT_EQ(o[10], (PatchOrigin{252, 702}));   // the second row: 3 * 4000 div 16 - 48
    EXPECT_EQ(o[79], (PatchOrigin{5652, 3702}));  // 15 * 4000 div 16 - 48
    // Odd quotients are made even; origins below 48 become 0.
    const auto s = patch_origins(1030, 300);
    EXPECT_EQ(s[0], (PatchOrigin{2, 0}));    // 51 - 48 = 3 -> 2; 300 div 16 = 18 -> 0
    EXPECT_EQ(s[1], (PatchOrigin{106, 0}));  // 154 - 48
    EXPECT_EQ(s[10], (PatchOrigin{2, 8}));  // 3 * 300 div 16 = 56 - 48
    EXPECT_EQ(s[11].y, 8u);
    EXPECT_EQ(s[20].y, (5 * 300 / 16 - 48) & ~size_t{1});
    for (const auto& p : s) {
        EXPECT_EQ(p.x % 2, 0u);
        EXPECT_EQ(p.y % 2, 0u);
    }
}

TEST(TrialMergePatch, TooSmallAPatchGivesNoPairs) {
    // 96 x 96 photosites: every window is 6 cells wide, so no cell lies inside the
    // margins and the measurement falls back on the reference's model as it is.
    const BlockScene scene;
    const auto f = make_fixture(scene, 96, 96, burst::half_step_motions());
    for (const auto& o : patch_origins(96, 96)) EXPECT_TRUE(trial_merge_patch(f->input, o).empty());
    const NoiseModel m = measure_merged_noise(f->input);
    EXPECT_EQ(m.shot, f->input.noise.shot);
    EXPECT_EQ(m.read, f->input.noise.read);
    // 112 photosites give 7 cells and the one in the middle.
    const auto g = make_fixture(scene, 112, 112, burst::half_step_motions());
    const auto pairs = trial_merge_patch(g->input, PatchOrigin{0, 0});
    EXPECT_LE(pairs.size(), 3u);
    EXPECT_FALSE(pairs.empty());
}

TEST(MergedNoiseForRun, NoneWithKeepNoiseElseTheMeasurement) {
    const BlockScene scene;
    const auto f = make_fixture(scene, 256, 192, burst::half_step_motions());
    EXPECT_FALSE(merged_noise_for_run(f->input, true).has_value());
    const auto m = merged_noise_for_run(f->input, false);
    ASSERT_TRUE(m.has_value());
    const NoiseModel direct = measure_merged_noise(f->input);
    EXPECT_EQ(m->shot, direct.shot);
    EXPECT_EQ(m->read, direct.read);
}

TEST(TrialMergePatch, PairsHoldTheCellLevelAndASampleVariance) {
    // A patch wholly inside one flat block of the burst at level 0.3 (green): every pair
    // of green has that level and about the variance of one sample there.
    const double shot = 1e-4, read = 1e-3;
    class Flat : public burst::Scene {
    public:
        double value(double, double, size_t c) const override { return c == 1 ? 0.3 : c == 0 ? 0.24 : 0.18; }
        std::string name() const override { return "flat"; }
    } scene;
    const auto f = make_fixture(scene, 512, 384, burst::handheld_motions(8, 3, 512), shot, read);
    const auto pairs = trial_merge_patch(f->input, PatchOrigin{200, 150});
    // 12 x 12 cells, 6 x 6 inside the margins, three colours.
    ASSERT_EQ(pairs.size(), 3u * 36u);
    const double levels[3] = {0.24, 0.3, 0.18};
    for (size_t c = 0; c < 3; ++c) {
        double v = 0;
        for (size_t i = 0; i < 36; ++i) {
            const LevelVariance& p = pairs[c * 36 + i];
            EXPECT_NEAR(p.level, levels[c], 0.01) << c;
            v += p.variance / 36;
        }
        const double expect = levels[c] * shot + read * read;
        EXPECT_NEAR(v, expect, 0.2 * expect) << "colour " << c;
    }
}

TEST(MeasureMergedNoise, NeverAboveTheReferenceModel) {
    const BlockScene scene;
    auto f = make_fixture(scene, 640, 448, burst::handheld_motions(6, 5, 640));
    const NoiseModel measured = measure_merged_noise(f->input);
    EXPECT_LE(measured.shot, f->input.noise.shot);
    EXPECT_LE(measured.read, f->input.noise.read);
    // A reference model below the measurement caps both terms.
    MergeInput low = f->input;
    low.noise = {measured.shot * 0.5f, measured.read * 0.5f};
    const NoiseModel capped = measure_merged_noise(low);
    EXPECT_EQ(capped.shot, low.noise.shot);
    EXPECT_EQ(capped.read, low.noise.read);
}

TEST(MeasureMergedNoise, SameModelOnOneAndEightThreads) {
    const BlockScene scene;
    auto f = make_fixture(scene, 512, 384, burst::handheld_motions(3, 9, 512));
    const auto origins = patch_origins(512, 384);
    auto all_pairs = [&] {  // of the first three rows of patches
        return parallel_map(30, [&](size_t i) { return trial_merge_patch(f->input, origins[i]); });
    };
    ASSERT_TRUE(init_pool(1));
    const auto one = measure_merged_noise(f->input);
    const auto one_pairs = all_pairs();
    ASSERT_TRUE(init_pool(8));
    const auto eight = measure_merged_noise(f->input);
    const auto eight_pairs = all_pairs();
    ASSERT_TRUE(init_pool(0));
    EXPECT_EQ(std::memcmp(&one, &eight, sizeof one), 0);
    ASSERT_EQ(one_pairs.size(), eight_pairs.size());
    size_t pairs = 0;
    for (size_t i = 0; i < one_pairs.size(); ++i) {
        ASSERT_EQ(one_pairs[i].size(), eight_pairs[i].size());
        EXPECT_EQ(std::memcmp(one_pairs[i].data(), eight_pairs[i].data(), one_pairs[i].size() * sizeof(LevelVariance)), 0);
        pairs += one_pairs[i].size();
    }
    EXPECT_GT(pairs, 500u);
}

TEST(MeasureMergedNoise, FitOfTheTrialPatchesFindsTheSensorsNoise) {
    // Before the cap: the line through all trial pairs of a burst with known shot and
    // read noise gives the noise of one sample at every level of the scene within 20 %.
    const double shot = 1e-4, read = 1e-3;
    const BlockScene scene;
    const size_t W = 768, H = 512;
    auto f = make_fixture(scene, W, H, burst::handheld_motions(8, 21, W), shot, read);
    const auto origins = patch_origins(W, H);
    const auto parts = parallel_map(origins.size(), [&](size_t i) { return trial_merge_patch(f->input, origins[i]); });
    std::vector<LevelVariance> pairs;
    for (const auto& p : parts) pairs.insert(pairs.end(), p.begin(), p.end());
    const auto fit = fit_noise_model(pairs);
    ASSERT_TRUE(fit.has_value());
    for (double level : BlockScene::kLevels) {
        const double truth = std::sqrt(level * shot + read * read);
        const double model = std::sqrt(level * fit->shot + double(fit->read) * fit->read);
        EXPECT_NEAR(model, truth, 0.2 * truth) << "level " << level;
    }
}

TEST(MeasureMergedNoise, PredictsTheMergedPicturesNoise) {
    // The test chart through 8 handheld frames with the burst maker's noise, twice with
    // the same motions and independent noise, each merged with its measured model. In
    // each flat patch and wedge step the merges' errors against the ground truth are
    // compared: what both share is the merge's own bias, what differs is noise. Its
    // spread is the models' noise at that level carried by the noise images: within 20 %
    // over all areas of a colour, within 25 % in each area (beside the chart's strongest
    // edges the merge's light corrections, which act on the values and not on the signs,
    // move a step's noise by up to a fifth); and each merge's noise is below the reference
    // frame's model there.
    const size_t W = 768, H = 512;
    const auto scene = burst::chart_scene(W, H);
    const auto motions = burst::handheld_motions(8, 21, W);
    const burst::Truth truth = [&] {
        burst::Sensor sensor;
        sensor.width = W;
        sensor.height = H;
        sensor.subsamples = 2;
        return burst::render_truth(*scene, sensor, burst::FrameSpec{}, 1);
    }();
    struct Merged {
        NoiseModel model, reference;
        MergedWindow window;
    };
    std::vector<Merged> runs;
    for (uint64_t seed : {1, 2}) {
        auto f = make_fixture(*scene, W, H, motions, 1e-4, 4e-4, seed);
        Merged m;
        m.model = measure_merged_noise(f->input);
        m.reference = f->input.noise;
        ASSERT_TRUE(std::isfinite(m.model.shot) && std::isfinite(m.model.read));
        EXPECT_LE(m.model.shot, m.reference.shot);
        EXPECT_LE(m.model.read, m.reference.read);
        MergeSettings s = merge_settings(1);
        s.merged_noise = m.model;
        // One window over the whole picture, merged but not denoised, with its noise image.
        const ColorImage start = starting_picture(f->input, 0, 0, W, H);
        m.window = merge_window(f->input, start, 0, 0, s, false);
        ASSERT_TRUE(m.window.noise.has_value());
        runs.push_back(std::move(m));
    }
    auto variance = [](const NoiseModel& m, double level) { return level * m.shot + double(m.read) * m.read; };

    size_t compared = 0;
    std::array<double, 3> all_measured{}, all_predicted{};
    for (const burst::ChartArea& a : burst::chart_areas(W, H)) {
        if (a.kind != "patch" && a.kind != "wedge") continue;
        // Photosites kept from the area's edges: near a strong edge the merge's light
        // corrections vary with the noise (an error, not noise of the picture); the
        // wedge steps lie beside the chart's strongest edges and are the larger.
        const size_t inset = a.kind == "wedge" ? 16 : 8;
        const size_t x0 = size_t(std::ceil(a.x)) + inset, x1 = size_t(a.x + a.width) - inset;
        const size_t y0 = size_t(std::ceil(a.y)) + inset, y1 = size_t(a.y + a.height) - inset;
        ASSERT_LT(x0 + 8, x1);
        ASSERT_LT(y0 + 8, y1);
        for (size_t c = 0; c < 3; ++c) {
            const double n = double((x1 - x0) * (y1 - y0));
            const double level = a.light[c];
            auto error = [&](size_t r, size_t x, size_t y) {
                return double(runs[r].window.picture[c].at(x, y)) - truth.at(x, y, c);
            };
            double mean = 0;
            for (size_t y = y0; y < y1; ++y)
                for (size_t x = x0; x < x1; ++x) mean += (error(0, x, y) - error(1, x, y)) / n;
            double diff2 = 0, predicted2 = 0;
            for (size_t y = y0; y < y1; ++y)
                for (size_t x = x0; x < x1; ++x) {
                    const double d = error(0, x, y) - error(1, x, y) - mean;
                    diff2 += d * d / n;
                    for (const Merged& r : runs) {
                        const double sign = (*r.window.noise)[c].at(x, y);
                        predicted2 += sign * sign * variance(r.model, level) / n;
                    }
                }
            const double measured = std::sqrt(diff2), predicted = std::sqrt(predicted2);
            all_measured[c] += diff2;
            all_predicted[c] += predicted2;
            EXPECT_NEAR(predicted, measured, 0.25 * measured) << a.kind << " at " << a.x << "," << a.y << " colour " << c;
            // One merge's noise (half the variance of the difference) against one frame's.
            EXPECT_LT(measured / std::sqrt(2.0), std::sqrt(variance(runs[0].reference, level)))
                << a.kind << " at " << a.x << "," << a.y << " colour " << c;
            ++compared;
        }
    }
    EXPECT_EQ(compared, 3u * 18u);
    for (size_t c = 0; c < 3; ++c) {
        const double measured = std::sqrt(all_measured[c]), predicted = std::sqrt(all_predicted[c]);
        EXPECT_NEAR(predicted, measured, 0.2 * measured) << "colour " << c;
    }
}

TEST(MergeTileWithMergedNoise, ReducesTheWindowsNoiseBeforeTheCrop) {
    // A region in the middle of the chart with a full margin: merge_tile with the merged
    // model is the window merged, noise-reduced as a whole and then cropped; without the
    // model the picture keeps its noise, which is larger in the flat patches.
    const size_t W = 768, H = 512;
    const auto scene = burst::chart_scene(W, H);
    auto f = make_fixture(*scene, W, H, burst::handheld_motions(4, 33, W), 1e-4, 4e-4);
    MergeSettings s = merge_settings(1);
    s.merged_noise = measure_merged_noise(f->input);
    const size_t x = 384, y = 176, side = 192;
    const ColorImage tile = merge_tile(f->input, y, x, side, side, s);

    const PhotositeRect win = region_window(W, H, y, x, side, side);
    const ColorImage start = starting_picture(f->input, win.y0, win.x0, win.width(), win.height());
    MergedWindow mw = merge_window(f->input, start, win.y0, win.x0, s, false);
    ASSERT_TRUE(mw.noise.has_value());
    const ColorImage reduced = crop_color(denoise(std::move(mw.picture), std::move(*mw.noise), f->input.meta.wb,
                                                  s.merged_noise->shot, s.merged_noise->read),
                                          side, side, x - win.x0, y - win.y0);
    for (size_t c = 0; c < 3; ++c) {
        ASSERT_EQ(tile[c].size(), reduced[c].size());
        EXPECT_EQ(std::memcmp(tile[c].data.data(), reduced[c].data.data(), tile[c].size() * sizeof(float)), 0) << c;
    }

    const ColorImage kept = merge_tile(f->input, y, x, side, side, merge_settings(1));
    const burst::Truth truth = burst::render_truth(*scene, f->sensor, f->spec.frames[0], 1);
    double with = 0, without = 0;
    size_t n = 0;
    for (const burst::ChartArea& a : burst::chart_areas(W, H)) {
        if (a.kind != "patch" || a.x < double(x) || a.y < double(y) || a.x + a.width > double(x + side) ||
            a.y + a.height > double(y + side))
            continue;
        for (size_t c = 0; c < 3; ++c)
            for (size_t py = size_t(a.y) + 6; py < size_t(a.y + a.height) - 6; ++py)
                for (size_t px = size_t(a.x) + 6; px < size_t(a.x + a.width) - 6; ++px) {
                    const double t = truth.at(px, py, c);
                    with += std::pow(double(tile[c].at(px - x, py - y)) - t, 2);
                    without += std::pow(double(kept[c].at(px - x, py - y)) - t, 2);
                    ++n;
                }
    }
    ASSERT_GT(n, 1000u);
    EXPECT_LT(with, 0.7 * without);
}

}  // namespace quirn
