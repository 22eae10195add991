// Speed of the noise measurement and the noise reduction beside the merge they serve:
// - merge_tile of one 1024 region from 8 frames at scale 1, without a merged noise model
//   (--keep-noise: no signs, no noise image, no reduction) and with one (signs, noise
//   image and denoise), on the calling thread;
// - denoise alone of that region's window (1120 x 1120) with its noise image;
// - measure_merged_noise (80 trial merges) on a pool of one thread, and its share of
//   one region of a 24 MP picture (6000 x 4000: 24 regions at scale 1).
// The summary after the runs gives, against the merge of one region without noise
// work, denoise + the measurement's share of one region (goal: under 30 %), and beside
// it the whole cost of the noise work, the merge's signs and noise image included.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/pool.hpp"
#include "denoise/denoise.hpp"
#include "light/levels.hpp"
#include "light/noise.hpp"
#include "merge/merged_noise.hpp"
#include "merge/region.hpp"

namespace quirn {
namespace {

constexpr uint16_t kBlack = 512;
constexpr uint16_t kWhite = 16383;
constexpr size_t kWidth = 2560, kHeight = 2048;
constexpr double kRegionsOf24MP = 24;  // 6000 x 4000 at scale 1, regions of 1024

uint64_t mix(uint64_t z) {
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A noisy burst of 8 frames of a scene with flat parts, edges and texture, through
// sub-photosite shifts with a little rotation.
struct Burst {
    std::vector<std::vector<uint16_t>> samples;
    MergeInput input;
};

const Burst& burst() {
    static const Burst b = [] {
        Burst b;
        DngMeta meta;
        meta.make = "Bench";
        meta.model = "Burst";
        meta.width = kWidth;
        meta.height = kHeight;
        meta.cfa = {0, 1, 1, 2};
        meta.black = {kBlack, kBlack, kBlack, kBlack};
        meta.white = kWhite;
        meta.used_up_to = kWhite;
        meta.wb = {2, 1, 1.5f};
        const std::array<std::array<double, 3>, 8> moves = {{{0, 0, 0},
                                                            {0.37, -0.21, 0.0002},
                                                            {-0.64, 0.45, -0.0001},
                                                            {1.12, 0.83, 0.0003},
                                                            {-0.28, -0.9, 0},
                                                            {0.71, 1.33, -0.0002},
                                                            {-1.05, 0.12, 0.0001},
                                                            {0.5, -0.55, 0}}};
        std::vector<Motion> motions;
        for (const auto& m : moves) {
            Motion mo;
            mo.m = {m[0], 0, m[2] * 1000, m[1], -m[2] * 1000, 0, 0, 0};
            motions.push_back(mo);
        }
        b.samples.resize(motions.size());
        for (auto& f : b.samples) f.resize(kWidth * kHeight);
        parallel_for(motions.size() * kHeight, [&](size_t i) {
            const size_t k = i / kHeight, y = i % kHeight;
            uint16_t* row = b.samples[k].data() + y * kWidth;
            for (size_t x = 0; x < kWidth; ++x) {
                const auto d = motions[k].displacement(double(x), double(y), double(kWidth), double(kHeight));
                const double sx = double(x) + d[0], sy = double(y) + d[1];
                const size_t c = meta.cfa[2 * (y & 1) + (x & 1)];
                // Flat blocks of 128 with a texture in every third one.
                const long bx = long(std::floor(sx / 128)), by = long(std::floor(sy / 128));
                double v = 0.05 + 0.1 * double((bx * 7 + by * 3) % 8) + 0.03 * double(c);
                if ((bx + by) % 3 == 0) v += 0.08 * std::sin(0.9 * sx) * std::cos(0.7 * sy);
                const double u1 = (double(mix((k << 48) ^ (y << 24) ^ x) >> 11) + 0.5) / double(1ull << 53);
                const double u2 = (double(mix((k << 48) ^ (y << 24) ^ x ^ (1ull << 62)) >> 11) + 0.5) / double(1ull << 53);
                const double n = std::sqrt(-2 * std::log(u1)) * std::cos(6.283185307179586 * u2);
                v += n * std::sqrt(std::max(v, 0.0) * 1e-4 + 1e-6);
                row[x] = uint16_t(std::clamp(std::lround(kBlack + v * (kWhite - kBlack)), 0l, long(kWhite)));
            }
        });
        b.input = make_merge_input(b.samples, motions, meta);
        return b;
    }();
    return b;
}

std::map<std::string, double> g_seconds;  // best time of each figure

template <class F>
void timed(benchmark::State& state, const std::string& name, F&& f) {
    double best = 1e30;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    g_seconds[name] = best;
}

constexpr size_t kX = 1024, kY = 512;  // the region's corner: a full margin on every side

void BM_MergeTileKeepNoise(benchmark::State& state) {
    const MergeInput& in = burst().input;
    const MergeSettings s = merge_settings(1);
    timed(state, "merge", [&] {
        ColorImage out = merge_tile(in, kY, kX, 1024, 1024, s);
        benchmark::DoNotOptimize(out.red.data.data());
    });
}
BENCHMARK(BM_MergeTileKeepNoise)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_MergeTileWithNoise(benchmark::State& state) {
    const MergeInput& in = burst().input;
    MergeSettings s = merge_settings(1);
    s.merged_noise = NoiseModel{1e-4f, 1e-3f};
    timed(state, "merge_with_noise", [&] {
        ColorImage out = merge_tile(in, kY, kX, 1024, 1024, s);
        benchmark::DoNotOptimize(out.red.data.data());
    });
}
BENCHMARK(BM_MergeTileWithNoise)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Denoise(benchmark::State& state) {
    const MergeInput& in = burst().input;
    MergeSettings s = merge_settings(1);
    s.merged_noise = NoiseModel{1e-4f, 1e-3f};
    const PhotositeRect w = region_window(kWidth, kHeight, kY, kX, 1024, 1024);
    const ColorImage start = starting_picture(in, w.y0, w.x0, w.width(), w.height());
    const MergedWindow mw = merge_window(in, start, w.y0, w.x0, s, false);
    timed(state, "denoise", [&] {
        ColorImage out = denoise(mw.picture, *mw.noise, in.meta.wb, 1e-4f, 1e-3f);
        benchmark::DoNotOptimize(out.red.data.data());
    });
    state.counters["window_px"] = double(w.width() * w.height());
}
BENCHMARK(BM_Denoise)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_MeasureMergedNoise(benchmark::State& state) {
    const MergeInput& in = burst().input;
    const size_t threads = size_t(state.range(0));
    if (!init_pool(threads)) {
        state.SkipWithError("cannot build the pool");
        return;
    }
    NoiseModel m;
    timed(state, fmt::format("measure_{}", threads), [&] {
        m = measure_merged_noise(in);
        benchmark::DoNotOptimize(m);
    });
    state.counters["threads"] = double(pool_threads());
    state.counters["shot"] = m.shot;
    state.counters["read"] = m.read;
    if (!init_pool(0)) state.SkipWithError("cannot rebuild the pool");
}
BENCHMARK(BM_MeasureMergedNoise)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
}  // namespace quirn

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    using quirn::g_seconds;
    if (!g_seconds.count("merge") || !g_seconds.count("merge_with_noise") || !g_seconds.count("denoise") ||
        !g_seconds.count("measure_1"))
        return 0;
    const double merge = g_seconds["merge"], with = g_seconds["merge_with_noise"];
    const double share = g_seconds["measure_1"] / quirn::kRegionsOf24MP;
    const double reduce_and_measure = g_seconds["denoise"] + share;
    const double noise = (with - merge) + share;
    fmt::print("\none 1024 region, one thread, seconds:\n");
    fmt::print("  merge (--keep-noise)                   {:.3f}\n", merge);
    fmt::print("  merge with signs, noise image, denoise {:.3f}\n", with);
    fmt::print("    of which denoise                     {:.3f}\n", g_seconds["denoise"]);
    fmt::print("    signs and noise image                {:.3f}\n", with - merge - g_seconds["denoise"]);
    fmt::print("  measure_merged_noise, whole run        {:.3f}\n", g_seconds["measure_1"]);
    fmt::print("    share of one region of 24 MP (1/24)  {:.3f}\n", share);
    fmt::print("  denoise + measurement share            {:.3f} = {:.1f} % of the merge (goal: under 30 %)\n",
               reduce_and_measure, 100 * reduce_and_measure / merge);
    fmt::print("  all noise work, signs included         {:.3f} = {:.1f} % of the merge\n", noise, 100 * noise / merge);
    return 0;
}
