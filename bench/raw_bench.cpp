// read_raw of a 6000 x 4000 frame against LibRaw's own open_buffer + unpack of the same
// bytes, and the peak memory of one read.
//
//   raw_bench            the timings and their ratios (the one to go by: the best of
//                        runs taken in turn), then the peak memory
//   raw_bench --peak F   (internal) reads F once and prints the growth of the peak
#include <benchmark/benchmark.h>
#include <libraw/libraw.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "dng_fixture.hpp"
#include "raw/raw.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr uint32_t kWidth = 6000, kHeight = 4000;

struct Fixture {
    fs::path path;
    std::vector<uint8_t> bytes;
};

// The file is built on the first call and kept for the life of the process. The benchmarks call
// this before their timing loops, so making and writing the frame is not measured. The process id
// in the name keeps two benchmark processes from overwriting each other's file.
const Fixture& fixture_file() {
    static const Fixture f = [] {
        quirn::fixture::CfaDngOptions o;
        o.width = kWidth;
        o.height = kHeight;
        o.black = {512};
        o.unique_model = "Quirn Bench";
        std::vector<uint16_t> s(static_cast<size_t>(kWidth) * kHeight);
        // A fixed start gives the same samples on each run, so timings of different runs are of
        // the same input.
        uint32_t x = 12345;
        for (auto& v : s) {
            x = x * 1664525u + 1013904223u;
            // The low bits of such a generator repeat after short periods, so the high half is
            // used. It gives 0 to 14999 after the remainder, hence samples from 512, the black
            // level, to 15511.
            v = static_cast<uint16_t>(512 + (x >> 16) % 15000);
        }
        Fixture out;
        out.bytes = quirn::fixture::cfa_dng_bytes(o, s).value();
        out.path = fs::temp_directory_path() / ("quirn_raw_bench_" + std::to_string(::getpid()) + ".dng");
        if (!quirn::fixture::write_bytes(out.path, out.bytes).ok()) std::abort();
        return out;
    }();
    return f;
}

void BM_ReadRaw(benchmark::State& state) {
    const auto& f = fixture_file();
    // The result dies inside the loop body, so the time covers freeing the frame as well as
    // reading it.
    for (auto _ : state) {
        auto r = quirn::read_raw(f.path);
        if (!r.ok()) state.SkipWithError(r.error().full().c_str());
        benchmark::DoNotOptimize(r);
    }
}
// The minimum time and the real-time setting become part of the benchmark's name. main looks the
// result up by that full name, so a change here needs the same change there.
BENCHMARK(BM_ReadRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_LibRawOpenUnpack(benchmark::State& state) {
    const auto& f = fixture_file();
    for (auto _ : state) {
        // A new LibRaw for each iteration puts its setup and the freeing of its buffers into the
        // measured time, as read_raw's own are.
        LibRaw lr;
        int rc = lr.open_buffer(const_cast<uint8_t*>(f.bytes.data()), f.bytes.size());
        if (rc == 0) rc = lr.unpack();
        if (rc != 0) state.SkipWithError("LibRaw failed");
        benchmark::DoNotOptimize(lr.imgdata.rawdata.raw_image);
    }
}
BENCHMARK(BM_LibRawOpenUnpack)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The library reading the file itself: what a reader that never holds the whole file
// would cost.
void BM_LibRawOpenFileUnpack(benchmark::State& state) {
    const auto& f = fixture_file();
    for (auto _ : state) {
        LibRaw lr;
        int rc = lr.open_file(f.path.c_str());
        if (rc == 0) rc = lr.unpack();
        if (rc != 0) state.SkipWithError("LibRaw failed");
        benchmark::DoNotOptimize(lr.imgdata.rawdata.raw_image);
    }
}
BENCHMARK(BM_LibRawOpenFileUnpack)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Keeps each run's time per iteration besides printing it.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run>& runs) override {
        // The accumulated time covers all iterations: 2.4 s over 40 iterations is stored as 0.06
        // s. The guard avoids dividing by zero for a run that did none.
        for (const auto& r : runs)
            if (r.iterations > 0) seconds[r.benchmark_name()] = r.real_accumulated_time / r.iterations;
        ConsoleReporter::ReportRuns(runs);
    }
};

// Reads the highest resident memory the process has had so far, in KiB, or -1 where the status
// file has no such line. The number parser skips the blanks before the figure and stops at the
// unit after it.
long vm_hwm_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Runs in a process of its own because the high-water mark never falls: after the benchmarks it
// would already stand above what one read needs. Its only output is the growth in KiB, which
// report_peak parses.
int peak_child(const char* file) {
    const long before = vm_hwm_kib();
    auto r = quirn::read_raw(file);
    const long after = vm_hwm_kib();
    if (!r.ok()) return 1;
    std::printf("%ld\n", after - before);
    return 0;
}

void report_peak(const char* self) {
    const auto& f = fixture_file();
    const fs::path out = f.path.string() + ".peak";
    // The program starts itself again through the shell, with the number sent to a file beside the
    // fixture. The child is given the path and does not build a fixture, which would raise its
    // mark before the read.
    const std::string cmd = std::string("'") + self + "' --peak '" + f.path.string() + "' > '" + out.string() + "'";
    if (std::system(cmd.c_str()) != 0) {
        std::printf("peak memory: the measuring run failed\n");
        return;
    }
    std::ifstream in(out);
    long grown = -1;
    in >> grown;
    fs::remove(out);
    const double mib = 1024.0 * 1024.0;
    const double file = f.bytes.size() / mib;
    // Two bytes for each sample: 6000 x 4000 x 2 = 48,000,000 bytes, or 45.8 MiB. A ratio of 1
    // means the peak equals the file and two such buffers held together.
    const double decoded = double(kWidth) * kHeight * 2 / mib;  // the library's raw image
    const double samples = decoded;                              // the frame's own copy
    std::printf("peak memory of one read: %.1f MiB grown; file %.1f + decoded %.1f + samples %.1f = %.1f MiB "
                "(ratio %.2f)\n",
                grown / 1024.0, file, decoded, samples, file + decoded + samples,
                grown / 1024.0 / (file + decoded + samples));
}

// The fastest of many runs of each, the two taken in turn so that both see the same load
// of a shared machine: a ratio that the other work on it barely moves.
struct Paired {
    // Zeros mean that a read failed; main then prints no paired ratio.
    double ours = 0, library = 0;
};
Paired paired_best(int runs) {
    const auto& f = fixture_file();
    using clock = std::chrono::steady_clock;
    // The start values are larger than any real time, so the first run replaces both.
    Paired best{1e30, 1e30};
    for (int i = 0; i < runs; ++i) {
        auto t0 = clock::now();
        {
            auto r = quirn::read_raw(f.path);
            if (!r.ok()) return {};
            benchmark::DoNotOptimize(r);
        }
        // One clock reading ends the first span and starts the second. The inner braces destroy
        // each result before the clock is read, so both sides pay for their own cleanup.
        auto t1 = clock::now();
        {
            LibRaw lr;
            int rc = lr.open_buffer(const_cast<uint8_t*>(f.bytes.data()), f.bytes.size());
            if (rc == 0) rc = lr.unpack();
            if (rc != 0) return {};
            benchmark::DoNotOptimize(lr.imgdata.rawdata.raw_image);
        }
        auto t2 = clock::now();
        best.ours = std::min(best.ours, std::chrono::duration<double>(t1 - t0).count());
        best.library = std::min(best.library, std::chrono::duration<double>(t2 - t1).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    // This comes before the benchmark library sees the arguments, so that the child neither runs
    // benchmarks nor has its own option parsed by the library.
    if (argc == 3 && std::strcmp(argv[1], "--peak") == 0) return peak_child(argv[2]);
    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto ours = reporter.seconds.find("BM_ReadRaw/min_time:2.000/real_time");
    const auto lib = reporter.seconds.find("BM_LibRawOpenUnpack/min_time:2.000/real_time");
    const auto file = reporter.seconds.find("BM_LibRawOpenFileUnpack/min_time:2.000/real_time");
    constexpr int kPairedRuns = 20;
    const Paired paired = paired_best(kPairedRuns);
    if (paired.library > 0)
        std::printf("read_raw / LibRaw open_buffer + unpack, best of %d runs each taken in turn: %.3f (%.1f / %.1f ms; "
                    "goal at most 1.15)\n",
                    kPairedRuns, paired.ours / paired.library, paired.ours * 1e3, paired.library * 1e3);
    // A filter on the command line can leave either benchmark out. The ratio is then impossible,
    // and the times that were recorded are printed instead.
    if (ours != reporter.seconds.end() && lib != reporter.seconds.end()) {
        std::printf("read_raw / LibRaw open_buffer + unpack, mean times: %.3f\n", ours->second / lib->second);
        if (file != reporter.seconds.end())
            std::printf("read_raw / LibRaw open_file + unpack: %.3f\n", ours->second / file->second);
    } else
        for (const auto& [k, v] : reporter.seconds) std::printf("%s: %.4f s\n", k.c_str(), v);
    report_peak(argv[0]);
    std::error_code ec;
    // The file goes last because the measuring child reads it. The error code form keeps a failed
    // removal from throwing.
    fs::remove(fixture_file().path, ec);
    benchmark::Shutdown();
    return 0;
}
