// The merge on the graphics processor against the processor's, in the same run, on the
// 8-frame 24 MP burst (6000 x 4000) at scale 1 (the merge alone: no noise reduction):
// - one window of 1120 x 1120 photosites (a full 1024 region with its margins) on the
//   calling thread, per path;
// - the whole picture, one job per region on the pool with all processors, per path
//   (the graphics-processor path lets three windows at a time onto the device).
// The ratios graphics processor / processor are printed after the runs. A software
// device counts too (the benchmark asks for it); without any device the
// graphics-processor runs are skipped.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>

#include "base/pool.hpp"
#include "bench_burst.hpp"
#include "gpu/gpu.hpp"
#include "merge/region.hpp"

namespace quirn {
namespace {

using bench::burst;

std::map<std::string, double> g_seconds;

const MergeInput& input() { return burst(6000, 4000).input; }

// One window's merge on the chosen path; false when the graphics processor declined.
bool merge_one(const MergeInput& in, const PhotositeRect& w, const MergeSettings& s, bool gpu) {
    const ColorImage start = starting_picture(in, w.y0, w.x0, w.width(), w.height());
    std::vector<PreparedFrame> frames = prepare_frames(in, w.y0, w.x0, w.width(), w.height(), false);
    if (gpu) {
        const ColorImage picture0 = enlarge_color(start, s.scale);
        auto r = merge_on_gpu(gpu_job(in, frames, picture0, start, w.y0, w.x0, s, false));
        if (!r) return false;
        benchmark::DoNotOptimize(r->picture.red.data.data());
        return true;
    }
    ColorImage picture;
    std::optional<ColorImage> noise;
    merge_on_processor(in, frames, start, w.y0, w.x0, s, picture, noise);
    benchmark::DoNotOptimize(picture.red.data.data());
    return true;
}

void note(benchmark::State& state, const std::string& name, double seconds, const std::string& peer) {
    g_seconds[name] = seconds;
    if (auto p = g_seconds.find(peer); p != g_seconds.end()) state.counters["gpu_over_cpu"] = seconds / p->second;
}

// range(0): 1 on the graphics processor, 0 on the processor.
void BM_Window(benchmark::State& state) {
    const bool gpu = state.range(0) == 1;
    if (gpu && !gpu_context()) {
        state.SkipWithError("no usable graphics processor");
        return;
    }
    const MergeInput& in = input();
    const PhotositeRect w = region_window(in.meta.width, in.meta.height, 2048, 2048, 1024, 1024);
    const MergeSettings s = merge_settings(1);
    double best = 1e30;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!merge_one(in, w, s, gpu)) {
            state.SkipWithError("the graphics processor declined");
            return;
        }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    if (gpu) note(state, "window_gpu", best, "window_cpu");
    else g_seconds["window_cpu"] = best;
}
BENCHMARK(BM_Window)->Arg(0)->Arg(1)->ArgName("gpu")->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_WholePicture(benchmark::State& state) {
    const bool gpu = state.range(0) == 1;
    if (gpu && !gpu_context()) {
        state.SkipWithError("no usable graphics processor");
        return;
    }
    const MergeInput& in = input();
    const MergeSettings s = merge_settings(1);
    const size_t W = in.meta.width, H = in.meta.height, step = 1024;
    std::vector<PhotositeRect> windows;
    for (size_t y = 0; y < H; y += step)
        for (size_t x = 0; x < W; x += step)
            windows.push_back(region_window(W, H, y, x, std::min(step, W - x), std::min(step, H - y)));
    double best = 1e30;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        std::atomic<size_t> declined{0};
        parallel_for(windows.size(), [&](size_t i) {
            if (!merge_one(in, windows[i], s, gpu)) ++declined;
        });
        if (declined.load() > 0) {
            state.SkipWithError("the graphics processor declined");
            return;
        }
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.counters["windows"] = double(windows.size());
    state.counters["s_per_window"] = best / double(windows.size());
    if (gpu) note(state, "whole_gpu", best, "whole_cpu");
    else g_seconds["whole_cpu"] = best;
}
BENCHMARK(BM_WholePicture)->Arg(0)->Arg(1)->ArgName("gpu")->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace quirn

int main(int argc, char** argv) {
    setenv(quirn::kSoftwareGpuOptIn, "", 0);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (const char* what : {"window", "whole"}) {
        const auto& s = quirn::g_seconds;
        const auto c = s.find(std::string(what) + "_cpu"), g = s.find(std::string(what) + "_gpu");
        if (c != s.end() && g != s.end())
            fmt::print("{}: processor {:.3f} s, graphics processor {:.3f} s, ratio {:.2f}\n", what, c->second,
                       g->second, g->second / c->second);
    }
    return 0;
}
