// The monochrome run of a 24 MP colour DNG with the six filters, stage by stage: reading
// the DNG back, lining up its colours and writing the six files. The DNG is the one named
// by QUIRN_MONO_DNG (bench/mono_e2e.sh passes a merged one), else a synthetic picture
// with detail and shifted red and blue written by the DNG writer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "color_dng.hpp"
#include "dng/dng.hpp"
#include "mono/mono.hpp"

namespace fs = std::filesystem;
using namespace quirn;

namespace {

// The directory is made once, on the first call, and later calls return the same path. The process
// id in the name keeps runs going on at the same time out of each other's files.
fs::path scratch() {
    static const fs::path d = [] {
        fs::path p = fs::temp_directory_path() / ("quirn-mono-bench-" + std::to_string(getpid()));
        fs::create_directories(p);
        return p;
    }();
    return d;
}

// The variable is read on each call and its path is returned unchecked, so a bad path first shows
// up when the DNG is read. The synthetic picture is written at most once per process, into the
// scratch directory, and goes away with it.
fs::path source_dng() {
    if (const char* named = std::getenv("QUIRN_MONO_DNG")) return named;
    static const fs::path p = [] {
        const size_t w = 6000, h = 4000;
        fixture::CubicField red, blue;
        red.width = blue.width = w;
        red.height = blue.height = h;
        // The largest terms are 0.8 for red and -0.6 for blue, so the two colours are displaced in
        // opposite senses.
        red.cx = {0.3, 0.8, 0, 0, 0, 0, 0.2, 0, 0.1, 0};
        red.cy = {0, 0, 0.8, 0, 0, 0, 0, 0.1, 0, 0.2};
        blue.cx = {-0.2, -0.6, 0, 0, 0, 0, -0.1, 0, 0, 0};
        blue.cy = {0.1, 0, -0.6, 0, 0, 0, 0, 0, 0, -0.1};
        const fixture::DetailScene scene(7);
        const ColorDng dng = fixture::make_color_dng(w, h, fixture::displaced_channels(scene, red, blue),
                                                     fixture::merged_meta(w, h));
        const fs::path path = scratch() / "colour.dng";
        if (!fixture::write_color_dng(path, dng).ok()) std::abort();
        return path;
    }();
    return p;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void MonoSixFilters(benchmark::State& state) {
    // Fetched before the loop, so that making the synthetic DNG counts in none of the stage times.
    const fs::path source = source_dng();
    double read = 0, lineup = 0, write = 0;
    size_t code_bytes = 0;
    for (auto _ : state) {
        auto t = std::chrono::steady_clock::now();
        Result<ColorDng> dng = read_merged_dng(source);
        if (!dng) {
            state.SkipWithError(dng.error().full().c_str());
            return;
        }
        read += seconds_since(t);
        code_bytes = dng->codes.size() * sizeof(uint16_t);

        t = std::chrono::steady_clock::now();
        const std::optional<LineUp> lined = line_up_colors(*dng);
        lineup += seconds_since(t);
        if (!lined) state.SkipWithError("the picture could not be lined up");

        t = std::chrono::steady_clock::now();
        // The label becomes the file name, so labels must differ or one picture overwrites
        // another. Working out the weights counts as write time.
        for (const Mix& look : weights_for_filters(all_filters, dng->meta)) {
            const Status s = write_mono_dng(*dng, lined, look, scratch() / (look.label + ".dng"));
            if (!s) {
                state.SkipWithError(s.error().full().c_str());
                return;
            }
        }
        write += seconds_since(t);
    }
    const double n = static_cast<double>(state.iterations());
    const double all = read + lineup + write;
    // Mean per iteration, while the shares are ratios of totals: stages of 1, 2 and 5 s give
    // 0.125, 0.25 and 0.625.
    state.counters["seconds"] = all / n;
    state.counters["read_share"] = read / all;
    state.counters["lineup_share"] = lineup / all;
    state.counters["write_share"] = write / all;
    state.counters["codes_MiB"] = static_cast<double>(code_bytes) / 1048576.0;
}
// Wall time, because the main thread's CPU time would miss work done on other threads.
BENCHMARK(MonoSixFilters)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing. If no run used the directory,
    // this call to scratch() creates it just before it is removed.
    fs::remove_all(scratch(), ignored);
    return 0;
}
