// The merge command end to end, as far as the aligned frames: the real binary on
// fixture bursts of a synthetic scene with known motions.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "../align/synthetic.hpp"
#include "dng/reader.hpp"
#include "dng_fixture.hpp"
#include "run_quirn.hpp"

namespace fs = std::filesystem;
using namespace quirn;
using quirn::fixture::CfaDngOptions;

namespace {

using quirn::testing::Outcome;
using quirn::testing::run_quirn;
using quirn::testing::slurp;

fs::path work_dir() {
    static const fs::path d = quirn::testing::fresh_work_dir("quirn_merge_driver_");
    return d;
}

std::vector<std::string> listing(const fs::path& d) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

CfaDngOptions options(uint32_t w, uint32_t h) {
    CfaDngOptions o;
    o.width = w;
    o.height = h;
    o.black = {512};
    o.white = 16383;
    o.make = "Quirn";
    o.model = "Fixture";
    return o;
}

// The scene through a motion, as the fixture's mosaic.
std::vector<uint16_t> frame_samples(const CfaDngOptions& o, const Motion& m, uint32_t scene_seed = 5) {
    DngMeta meta = synthetic::mosaic_meta(o.width, o.height);
    meta.black = {512, 512, 512, 512};
    synthetic::Scene scene(scene_seed);
    return synthetic::sample_mosaic(scene, meta, m);
}

// A fresh folder holding the frames; returns their paths.
std::vector<fs::path> write_frames(const std::string& name,
                                   const std::vector<std::pair<CfaDngOptions, std::vector<uint16_t>>>& frames) {
    const fs::path d = work_dir() / name;
    fs::remove_all(d);
    fs::create_directories(d);
    std::vector<fs::path> paths;
    for (size_t i = 0; i < frames.size(); ++i) {
        paths.push_back(d / (std::string(1, static_cast<char>('a' + i)) + ".dng"));
        EXPECT_TRUE(fixture::write_cfa_dng(paths.back(), frames[i].first, frames[i].second).ok());
    }
    return paths;
}

std::vector<std::string> args_of(const char* command, const std::vector<fs::path>& paths) {
    std::vector<std::string> a = {command};
    for (const auto& p : paths) a.push_back(p.string());
    return a;
}

Motion shift(double dx, double dy) {
    Motion m;
    m.m[0] = dx;
    m.m[3] = dy;
    return m;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A successful merge: its report is `head` (the frames and their alignment), the coverage
// line, then "<absolute output> (W x H) in N s"; the DNG is in place and no ".part" is left.
void expect_merged(const Outcome& r, const std::string& head, const fs::path& output, size_t w, size_t h) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.out.substr(0, head.size()), head) << r.out;
    const auto rest = lines_of(r.out.substr(head.size()));
    ASSERT_EQ(rest.size(), 2u) << r.out;
    EXPECT_EQ(rest[0].rfind("coverage ", 0), 0u) << rest[0];
    const std::string final_line = fs::absolute(output).lexically_normal().string() + " (" + std::to_string(w) +
                                   " x " + std::to_string(h) + ") in ";
    EXPECT_EQ(rest[1].substr(0, final_line.size()), final_line) << rest[1];
    EXPECT_TRUE(std::regex_match(rest[1].substr(std::min(final_line.size(), rest[1].size())),
                                 std::regex("[0-9]+ s")))
        << rest[1];
    EXPECT_TRUE(fs::is_regular_file(output));
    EXPECT_FALSE(fs::exists(output.string() + ".part"));
}

// Removes the work folder when the program ends.
struct CleanUp : ::testing::Environment {
    void TearDown() override { fs::remove_all(work_dir()); }
};
const auto* const kCleanUp = ::testing::AddGlobalTestEnvironment(new CleanUp);

}  // namespace

TEST(MergeDriver, ReportsEachFramesShiftAndUncertainty) {
    const auto o = options(1024, 1024);
    Motion turned = shift(-20.5, 6.25);
    turned.m[2] = -0.9;  // a small rotation and perspective
    turned.m[4] = 0.9;
    turned.m[6] = 0.3;
    const auto paths = write_frames("good", {{o, frame_samples(o, Motion{})},
                                             {o, frame_samples(o, shift(12.3, -4.6))},
                                             {o, frame_samples(o, turned)}});
    const fs::path cwd = work_dir() / "good";
    const auto before = listing(cwd);
    const Outcome r = run_quirn(cwd, args_of("merge", {cwd}));  // a folder: sorted by name
    expect_merged(r,
                  "3 frames from Quirn Fixture, reference a.dng\n"
                  "b.dng  shifted    12.30    -4.60 px, uncertain by 0.000 px\n"
                  "c.dng  shifted   -20.50     6.25 px, uncertain by 0.000 px\n",
                  cwd / "a_quirn.dng", 1024, 1024);
    auto after = before;
    after.push_back("a_quirn.dng");
    std::sort(after.begin(), after.end());
    EXPECT_EQ(listing(cwd), after);
}

TEST(MergeDriver, AFrameOfAnotherSceneIsLeftOut) {
    const auto o = options(1024, 1024);
    const auto paths = write_frames("other", {{o, frame_samples(o, Motion{})},
                                              {o, frame_samples(o, Motion{}, 77)},
                                              {o, frame_samples(o, shift(-3, 2))}});
    auto args = args_of("merge", paths);
    args.insert(args.end(), {"--keep-noise", "--out", "other.dng"});
    const Outcome r = run_quirn(work_dir(), args);
    expect_merged(r,
                  "3 frames from Quirn Fixture, reference a.dng\n"
                  "b.dng  left out: cannot be aligned with the reference\n"
                  "c.dng  shifted    -3.00     2.00 px, uncertain by 0.000 px\n",
                  work_dir() / "other.dng", 1024, 1024);
}

TEST(MergeDriver, NoFrameAlignedEndsTheRunWithNothingWritten) {
    const auto o = options(1024, 1024);
    std::vector<uint16_t> black(1024 * 1024, 0);
    std::vector<uint16_t> noise(1024 * 1024);
    uint32_t state = 1;
    for (auto& v : noise) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<uint16_t>(512 + (state >> 8) % 15000);
    }
    struct Case {
        std::string name;
        std::vector<std::pair<CfaDngOptions, std::vector<uint16_t>>> frames;
    };
    const Case cases[] = {
        {"black", {{o, frame_samples(o, Motion{})}, {o, black}}},
        {"noise", {{o, frame_samples(o, Motion{})}, {o, noise}, {o, black}}},
        {"black_reference", {{o, black}, {o, frame_samples(o, Motion{})}}},
    };
    for (const auto& c : cases) {
        const auto paths = write_frames(c.name, c.frames);
        const fs::path cwd = paths.front().parent_path();
        const auto before = listing(cwd);
        const Outcome r = run_quirn(cwd, args_of("merge", paths));
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, "error: no frame could be aligned with the reference\n") << c.name;
        std::string want = std::to_string(c.frames.size()) + " frames from Quirn Fixture, reference a.dng\n";
        for (size_t i = 1; i < c.frames.size(); ++i)
            want += std::string(1, static_cast<char>('a' + i)) + ".dng  left out: cannot be aligned with the reference\n";
        EXPECT_EQ(r.out, want) << c.name;
        EXPECT_EQ(listing(cwd), before) << c.name;
    }
}

TEST(MergeDriver, FramesThatDoNotBelongTogether) {
    const auto o = options(1024, 1024);
    auto wider = options(1026, 1024);
    auto lower = options(1024, 1030);
    auto pattern = o;
    pattern.cfa = {1, 0, 2, 1};
    auto model = o;
    model.model = "Other";
    const auto ref = frame_samples(o, Motion{});
    struct Case {
        std::string name;
        CfaDngOptions second;
    };
    const Case cases[] = {{"wider", wider}, {"lower", lower}, {"pattern", pattern}, {"model", model}};
    for (const auto& c : cases) {
        const auto paths = write_frames(c.name, {{o, ref}, {o, ref}, {c.second, frame_samples(c.second, Motion{})}});
        const fs::path cwd = paths.front().parent_path();
        const auto before = listing(cwd);
        const Outcome r = run_quirn(cwd, args_of("merge", paths));
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.err, "error: " + paths[2].string() + " is from another camera or has another size than " +
                             paths[0].string() + "\n")
            << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(listing(cwd), before) << c.name;
    }
}

TEST(MergeDriver, AnotherMakeOfTheSameModelIsAccepted) {
    const auto o = options(1024, 1024);
    auto make = o;
    make.make = "QUIRN Corp.";
    const auto paths = write_frames("make", {{o, frame_samples(o, Motion{})}, {make, frame_samples(o, shift(2, 0))}});
    auto args = args_of("merge", paths);
    args.insert(args.end(), {"--keep-noise", "--out", "make.dng"});
    const Outcome r = run_quirn(work_dir(), args);
    expect_merged(r,
                  "2 frames from Quirn Fixture, reference a.dng\n"
                  "b.dng  shifted     2.00     0.00 px, uncertain by 0.000 px\n",
                  work_dir() / "make.dng", 1024, 1024);
}

TEST(MergeDriver, FramesTooSmallToAlign) {
    const struct {
        uint32_t w, h;
    } sizes[] = {{1023, 1100}, {1100, 1023}};
    for (auto s : sizes) {
        const auto o = options(s.w, s.h);
        const auto samples = frame_samples(o, Motion{});
        const auto paths = write_frames("small", {{o, samples}, {o, samples}});
        const Outcome r = run_quirn(paths.front().parent_path(), args_of("merge", paths));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "error: the frames are too small to align (" + std::to_string(s.w) + " x " +
                             std::to_string(s.h) + ")\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(listing(paths.front().parent_path()).size(), 2u);
    }
}

TEST(MergeDriver, ASingleFrameIsRefusedBeforeAnythingIsRead) {
    // The file is not even a raw: it is never read.
    const fs::path d = work_dir() / "single";
    fs::create_directories(d);
    ASSERT_TRUE(fixture::write_bytes(d / "only.dng", {1, 2, 3}).ok());
    const Outcome r = run_quirn(d, {"merge", (d / "only.dng").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: merging needs at least two frames\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(listing(d), (std::vector<std::string>{"only.dng"}));
}

TEST(MergeDriver, TheOutputNameIsTestedBeforeAnyFrameIsRead) {
    // Unreadable frames, but the existing output is refused first.
    const fs::path d = work_dir() / "existing";
    fs::create_directories(d);
    ASSERT_TRUE(fixture::write_bytes(d / "a.dng", {1, 2, 3}).ok());
    ASSERT_TRUE(fixture::write_bytes(d / "b.dng", {4, 5, 6}).ok());
    ASSERT_TRUE(fixture::write_bytes(d / "a_quirn.dng", {7}).ok());
    const Outcome r = run_quirn(d, {"merge", (d / "a.dng").string(), (d / "b.dng").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("a_quirn.dng exists already"), std::string::npos) << r.err;
    EXPECT_EQ(slurp(d / "a_quirn.dng"), std::string(1, '\7'));
    // With --force the frames are read, and the first unreadable one ends the run.
    const Outcome forced = run_quirn(d, {"merge", "--force", (d / "a.dng").string(), (d / "b.dng").string()});
    EXPECT_EQ(forced.status, 1);
    // Both frames are unreadable and read in parallel: either may be the one reported.
    EXPECT_TRUE(forced.err.find((d / "a.dng").string()) != std::string::npos ||
                forced.err.find((d / "b.dng").string()) != std::string::npos)
        << forced.err;
    EXPECT_EQ(slurp(d / "a_quirn.dng"), std::string(1, '\7'));
}

TEST(MergeDriver, ThreadsOptionGivesTheSameReport) {
    const auto o = options(1024, 1024);
    Motion m = shift(5.55, -9.45);
    m.m[1] = 0.4;
    m.m[7] = -0.2;
    const auto paths = write_frames("threads", {{o, frame_samples(o, Motion{})}, {o, frame_samples(o, m)}});
    auto one = args_of("merge", paths);
    one.insert(one.begin() + 1, {"--threads", "1", "--keep-noise", "--out", "one.dng"});
    auto eight = args_of("merge", paths);
    eight.insert(eight.begin() + 1, {"--threads", "8", "--keep-noise", "--out", "eight.dng"});
    const Outcome a = run_quirn(work_dir(), one), b = run_quirn(work_dir(), eight);
    const std::string head = "2 frames from Quirn Fixture, reference a.dng\n"
                             "b.dng  shifted     5.55    -9.45 px, uncertain by 0.000 px\n";
    expect_merged(a, head, work_dir() / "one.dng", 1024, 1024);
    expect_merged(b, head, work_dir() / "eight.dng", 1024, 1024);
    // The same coverage line: everything but the file name and the seconds agrees.
    EXPECT_EQ(lines_of(a.out).at(2), lines_of(b.out).at(2));
}

// With a usable graphics processor the merge says so first and merges there, without a
// failure line; with QUIRN_CPU set, even to nothing, it merges on the processor without
// a word about devices. A software device (Mesa's lavapipe on machines without a
// graphics card) is used only when the tests ask for it: a plain run merges on the
// processor without a word, as on a machine without any device.
TEST(MergeDriver, GraphicsProcessorOrQuirnCpu) {
    const auto o = options(1024, 1024);
    const auto paths =
        write_frames("device", {{o, frame_samples(o, Motion{})}, {o, frame_samples(o, shift(3.5, -2.25))}});
    const std::string head = "2 frames from Quirn Fixture, reference a.dng\n"
                             "b.dng  shifted     3.50    -2.25 px, uncertain by 0.000 px\n";
    auto cpu_args = args_of("merge", paths);
    cpu_args.insert(cpu_args.begin() + 1, {"--out", "cpu.dng"});
    const Outcome cpu = run_quirn(work_dir(), cpu_args, {"QUIRN_CPU="});
    EXPECT_EQ(cpu.device, "");
    expect_merged(cpu, head, work_dir() / "cpu.dng", 1024, 1024);

    auto plain_args = args_of("merge", paths);
    plain_args.insert(plain_args.begin() + 1, {"--out", "plain.dng"});
    const Outcome plain = run_quirn(work_dir(), plain_args);
    expect_merged(plain, head, work_dir() / "plain.dng", 1024, 1024);
    for (const char* software : {"llvmpipe", "lavapipe", "SwiftShader"})
        EXPECT_EQ(plain.device.find(software), std::string::npos) << plain.device;

    // QUIRN_CPU wins over the tests' request for a software device.
    auto both_args = args_of("merge", paths);
    both_args.insert(both_args.begin() + 1, {"--out", "both.dng"});
    const Outcome both = run_quirn(work_dir(), both_args, {"QUIRN_CPU=", "QUIRN_TEST_SOFTWARE_GPU="});
    EXPECT_EQ(both.device, "");
    expect_merged(both, head, work_dir() / "both.dng", 1024, 1024);

    auto gpu_args = args_of("merge", paths);
    gpu_args.insert(gpu_args.begin() + 1, {"--out", "gpu.dng"});
    const Outcome gpu = run_quirn(work_dir(), gpu_args, {"QUIRN_TEST_SOFTWARE_GPU="});
    expect_merged(gpu, head, work_dir() / "gpu.dng", 1024, 1024);
    if (gpu.device.empty())
        GTEST_SKIP() << "no usable graphics processor here (WebGPU library or Vulkan driver missing, or QUIRN_CPU "
                        "set): run scripts/install-gpu.sh";
    EXPECT_GT(gpu.device.size(), std::string("merging on ").size()) << gpu.device;
    // A real device is used without being asked for; a software one only when asked.
    if (!plain.device.empty()) {
        EXPECT_EQ(plain.device, gpu.device);
    }
}

// A device that runs out of memory during a merge gives the failure line, once, and the
// merge finishes on the processor with the processor's own result. Here the software
// device runs under a limit on address space (its driver hands out failed mappings as
// memory, so without the check of free room before each buffer the merge crashed inside
// the library), with room for its set-up and for the processor's merge, but not for the
// buffers of a window: measured here, the device's set-up and the reading of the frames
// need some 500 MB, the window's buffers some 250 MB more. One worker: the device then
// runs one thread too; and one malloc arena (each reserves 64 MB of address space, one
// per thread that happens to allocate): so the address space the run needs does not
// depend on the machine's cores or on timing. No noise measurement: its trial merges,
// smaller than a window, would still fit and make the result differ by a code or so.
TEST(MergeDriver, ADeviceOutOfMemoryFinishesOnTheProcessor) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory takes more address space than any limit the test could set";
#else
    const auto o = options(1024, 1024);
    std::vector<std::pair<CfaDngOptions, std::vector<uint16_t>>> frames;
    const double shifts[4][2] = {{0, 0}, {3.5, -2.25}, {-1.25, 4.75}, {6.5, 1.5}};
    for (const auto& d : shifts) frames.push_back({o, frame_samples(o, shift(d[0], d[1]))});
    const auto paths = write_frames("device_memory", frames);
    auto cpu_args = args_of("merge", paths);
    cpu_args.insert(cpu_args.begin() + 1, {"-t", "1", "--keep-noise", "--out", "memory_cpu.dng"});
    const Outcome cpu = run_quirn(work_dir(), cpu_args, {"QUIRN_CPU="});
    ASSERT_EQ(cpu.status, 0) << cpu.err;

    const rlim_t limit = rlim_t{625} << 20;
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    if (old.rlim_max != RLIM_INFINITY && old.rlim_max < limit) GTEST_SKIP() << "the address space is limited already";
    auto gpu_args = args_of("merge", paths);
    gpu_args.insert(gpu_args.begin() + 1, {"-t", "1", "--keep-noise", "--out", "memory_gpu.dng"});
    struct rlimit lim = old;
    lim.rlim_cur = limit;
    // The child takes the limit with it; this process only waits meanwhile.
    ASSERT_EQ(setrlimit(RLIMIT_AS, &lim), 0);
    const Outcome gpu = run_quirn(work_dir(), gpu_args, {"QUIRN_TEST_SOFTWARE_GPU=", "MALLOC_ARENA_MAX=1"});
    ASSERT_EQ(setrlimit(RLIMIT_AS, &old), 0);
    if (gpu.device.empty())
        GTEST_SKIP() << "no usable graphics processor here (WebGPU library or Vulkan driver missing, or QUIRN_CPU "
                        "set): run scripts/install-gpu.sh";
    ASSERT_EQ(gpu.status, 0) << gpu.err;
    EXPECT_EQ(gpu.err, "\nthe graphics processor failed (Out of Memory), merging on the processor instead\n");
    // The same report but for the last line (the output's name and the seconds).
    auto cpu_lines = lines_of(cpu.out), gpu_lines = lines_of(gpu.out);
    ASSERT_EQ(gpu_lines.size(), cpu_lines.size()) << gpu.out;
    cpu_lines.pop_back();
    gpu_lines.pop_back();
    EXPECT_EQ(gpu_lines, cpu_lines);
    const auto a = read_merged_dng(work_dir() / "memory_cpu.dng");
    const auto b = read_merged_dng(work_dir() / "memory_gpu.dng");
    ASSERT_TRUE(a.ok() && b.ok());
    const auto& ca = a.value().codes;
    const auto& cb = b.value().codes;
    ASSERT_EQ(ca.size(), cb.size());
    size_t differ = 0;
    int most = 0;
    for (size_t i = 0; i < ca.size(); ++i) {
        const int d = std::abs(int(ca[i]) - int(cb[i]));
        differ += d != 0;
        most = std::max(most, d);
    }
    EXPECT_EQ(differ, 0u) << "largest difference " << most << " codes";
#endif
}
