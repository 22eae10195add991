// Light statistics of a merge on 24-megapixel frames (6000 x 4000): the block-level
// pass of one frame, the light correction of one merge window, and the coverage
// estimate of an eight-frame burst.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/pool.hpp"
#include "light/levels.hpp"
#include "merge/coverage.hpp"

using namespace quirn;

namespace {

constexpr size_t kW = 6000;
constexpr size_t kH = 4000;

DngMeta meta_24mp() {
    DngMeta m;
    m.width = kW;
    m.height = kH;
    m.cfa = {0, 1, 1, 2};
    m.black = {512, 512, 512, 512};
    m.white = 16383;
    m.used_up_to = 16000;
    return m;
}

Motion small_motion() {
    Motion m;
    m.m = {1.7, 2e-4, -1e-4, -0.9, 1e-4, 3e-4, 0, 0};
    return m;
}

// A textured reference with some clipped highlights, and a second frame brighter by
// 30 % and shifted by (1.7, -0.9) photosites.
struct Burst {
    DngMeta meta = meta_24mp();
    std::vector<uint16_t> reference;
    std::vector<uint16_t> other;
    Burst() : reference(kW * kH), other(kW * kH) {
        for (size_t y = 0; y < kH; ++y)
            for (size_t x = 0; x < kW; ++x) {
                auto level = [](double xs, double ys) {
                    return 0.2 * std::exp(1.6 * std::sin(xs / 90.0) * std::cos(ys / 70.0));
                };
                reference[y * kW + x] = static_cast<uint16_t>(std::min(512 + level(x, y) * 15871, 16383.0));
                other[y * kW + x] = static_cast<uint16_t>(std::min(512 + 1.3 * level(x + 1.7, y - 0.9) * 15871, 16383.0));
            }
    }
};

const Burst& burst() {
    static const Burst b;
    return b;
}

// The block levels of one 24 MP frame against the reference, on the pool.
void BM_BlockLevelJob(benchmark::State& state) {
    const Burst& b = burst();
    const size_t threads = static_cast<size_t>(state.range(0));
    if (!init_pool(threads)) state.SkipWithError("pool");
    for (auto _ : state) {
        FrameLevels l = block_level_job(b.other, small_motion(), b.reference, b.meta, kW / 16, kH / 16);
        benchmark::DoNotOptimize(l.gains);
    }
    state.counters["MP/s"] = benchmark::Counter(24.0 * state.iterations(), benchmark::Counter::kIsRate);
    (void)init_pool(0);
}
BENCHMARK(BM_BlockLevelJob)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The light correction of one merge window (1120 x 1120 photosites, a region of 1024
// with its margin).
void BM_CorrectedSamplesWindow(benchmark::State& state) {
    const Burst& b = burst();
    const FrameLevels l = block_level_job(b.other, small_motion(), b.reference, b.meta, kW / 16, kH / 16);
    const PhotositeRect window{2000, 1500, 3120, 2620};
    for (auto _ : state) {
        std::vector<float> out = corrected_samples(l, b.other, b.meta, window);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["Msamples/s"] = benchmark::Counter(1.12 * 1.12 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CorrectedSamplesWindow)->Unit(benchmark::kMillisecond);

// Coverage of an eight-frame burst on 24 MP frames, at scale 1 and 2.
void BM_Coverage(benchmark::State& state) {
    const DngMeta m = meta_24mp();
    std::vector<Motion> motions(8);
    for (size_t k = 1; k < motions.size(); ++k) {
        motions[k] = small_motion();
        motions[k].m[0] = 0.37 * static_cast<double>(k);
        motions[k].m[3] = -0.53 * static_cast<double>(k);
    }
    const MergeSettings s = merge_settings(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        Coverage c = measure_coverage(motions, m, s);
        benchmark::DoNotOptimize(c.full);
    }
}
BENCHMARK(BM_Coverage)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
