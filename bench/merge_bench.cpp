// Speed and memory of the merge of regions on the processor:
// - merge_tile of one 1024 region from 8 frames at scale 1, and of one 512 region at
//   scale 2, with its passes on one thread and on all; the peak of heap memory during the
//   call is given as bytes and as a multiple of frames x window area x 4 bytes (one
//   float per sample);
// - the whole picture of an 8-frame 24 MP burst (6000 x 4000) at scale 1, a few regions
//   in flight as the region jobs run them, on the pool with 1 thread and with 2, 4, 8
//   and all processors; speed-ups are the ratio of the 1-thread time to the others
//   (printed after the runs).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <new>
#include <thread>
#include <vector>

#include "base/pool.hpp"
#include "light/levels.hpp"
#include "light/noise.hpp"
#include "main/merge_pipeline.hpp"
#include "merge/region.hpp"
#include "bench_burst.hpp"

// Heap accounting: the bytes in use and the peak since the last reset.
namespace {
std::atomic<int64_t> g_in_use{0};
std::atomic<int64_t> g_peak{0};
void note_alloc(size_t n) {
    const int64_t now = g_in_use.fetch_add(int64_t(n)) + int64_t(n);
    int64_t p = g_peak.load();
    while (now > p && !g_peak.compare_exchange_weak(p, now)) {
    }
}
}  // namespace

void* operator new(size_t n) {
    void* p = std::malloc(n + 16);
    if (!p) throw std::bad_alloc();
    *static_cast<size_t*>(p) = n;
    note_alloc(n);
    return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    char* b = static_cast<char*>(p) - 16;
    g_in_use.fetch_sub(int64_t(*reinterpret_cast<size_t*>(b)));
    std::free(b);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace quirn {
namespace {

using bench::burst;
using bench::SyntheticBurst;

// One region, its passes on range(2) threads (0: all). Arguments: scale, region side,
// threads.
void BM_MergeTile(benchmark::State& state) {
    const size_t scale = size_t(state.range(0));
    const size_t side = size_t(state.range(1));
    if (!init_pool(size_t(state.range(2)))) {
        state.SkipWithError("cannot build the pool");
        return;
    }
    const SyntheticBurst& b = burst(3072, 2048);
    const MergeInput& in = b.input;
    const size_t x = 1024, y = 1024 - side / 2;
    const MergeSettings s = merge_settings(scale);
    int64_t peak = 0;
    for (auto _ : state) {
        g_peak.store(g_in_use.load());
        const int64_t base = g_in_use.load();
        ColorImage out = merge_tile(in, y, x, side, side, s);
        benchmark::DoNotOptimize(out.red.data.data());
        peak = std::max(peak, g_peak.load() - base);
    }
    const PhotositeRect w = region_window(in.meta.width, in.meta.height, y, x, side, side);
    const double bound = double(in.frames.size()) * double(w.width() * w.height()) * 4.0;
    state.counters["peak_MB"] = double(peak) / 1e6;
    state.counters["peak_per_frames_x_window_x4B"] = double(peak) / bound;
    state.counters["Msamples_per_s"] =
        benchmark::Counter(double(in.frames.size()) * double(w.width() * w.height()) / 1e6,
                           benchmark::Counter::kIsIterationInvariantRate);
    state.counters["threads"] = double(pool_threads());
    if (!init_pool(0)) state.SkipWithError("cannot rebuild the pool");
}
BENCHMARK(BM_MergeTile)
    ->Args({1, 1024, 1})
    ->Args({1, 1024, 0})
    ->Args({2, 512, 1})
    ->Args({2, 512, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The whole 24 MP picture at scale 1 on the pool with range(0) threads (0: all).
std::map<int64_t, double> g_whole_seconds;

void BM_WholePicture(benchmark::State& state) {
    const SyntheticBurst& b = burst(6000, 4000);
    const MergeInput& in = b.input;
    const size_t threads = size_t(state.range(0));
    if (!init_pool(threads)) {
        state.SkipWithError("cannot build the pool");
        return;
    }
    const MergePlan plan{in, merge_settings(1)};
    double best = 1e30;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        std::atomic<size_t> pixels{0};
        merge_each_region(plan, [&](size_t, size_t, ColorImage&& out) { pixels += out.red.data.size(); });
        benchmark::DoNotOptimize(pixels.load());
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    g_whole_seconds[int64_t(pool_threads())] = best;
    state.counters["threads"] = double(pool_threads());
    if (auto one = g_whole_seconds.find(1); one != g_whole_seconds.end()) {
        state.counters["speedup"] = one->second / best;
        state.counters["speedup_per_thread"] = one->second / best / double(pool_threads());
    }
    if (!init_pool(0)) state.SkipWithError("cannot rebuild the pool");
}
BENCHMARK(BM_WholePicture)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(0)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace quirn

BENCHMARK_MAIN();
