// Memory that runs out, at any stage of a command, ends it with "error: " and a line
// saying so, status 1, and nothing left in the output folder. The real program runs as
// a child under a limit on its address space, raised step by step from where it can
// barely start until each stage has been where one of the limits ran out, whatever this
// machine's libraries and threads take.
//
// The sanitizers reserve address space by the terabyte: under them these tests skip.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "burst.hpp"
#include "main/region_jobs.hpp"
#include "base/pool.hpp"
#include "merge/merge.hpp"
#include "run_quirn.hpp"

namespace fs = std::filesystem;
using namespace quirn;
using quirn::testing::Outcome;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

fs::path work_dir() {
    static const fs::path d = quirn::testing::fresh_work_dir("quirn_out_of_memory_");
    return d;
}

struct CleanUp : ::testing::Environment {
    void TearDown() override { fs::remove_all(work_dir()); }
};
const auto* const kCleanUp = ::testing::AddGlobalTestEnvironment(new CleanUp);

constexpr int kHung = -1;  // the status of a run that was stopped for hanging

// quirn with these arguments in `cwd`, its address space limited to `megabytes`, the
// merge kept on the processor.
Outcome run_limited(const fs::path& cwd, const std::vector<std::string>& args, size_t megabytes) {
    const fs::path out = work_dir() / "stdout.txt", err = work_dir() / "stderr.txt";
    std::vector<std::string> all{QUIRN_EXE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    // One malloc arena: threads that meet in malloc would otherwise each reserve an arena
    // of 64 MB of address space, as many as the timing makes, and move every stage's limit.
    std::vector<std::string> vars = {"QUIRN_CPU=1", "MALLOC_ARENA_MAX=1"};
    for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    Outcome run;
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "cannot fork";
        return run;
    }
    if (pid == 0) {
        // Only what is safe between fork and exec.
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = open("/dev/null", O_RDONLY);
        if (o < 0 || e < 0 || in < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 || dup2(in, 0) < 0 ||
            chdir(cwd.c_str()) != 0)
            _exit(120);
        struct rlimit lim {};
        lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(megabytes) << 20;
        if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(121);
        execve(QUIRN_EXE, argv.data(), envp.data());
        _exit(122);
    }
    // A run that hangs (as one did once in a while where the pool could not start all its
    // threads in the middle of a loop) is stopped and told apart, so that the sweep goes on.
    int wstatus = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            run.status = kHung;
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    run.out = quirn::testing::slurp(out);
    run.err = quirn::testing::slurp(err);
    return run;
}

// The files in a folder, by name.
std::set<std::string> files_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// Where a run stopped, told by the last report line it printed.
using Stage = std::string (*)(const std::string& out);

// Runs the command under limits from `from` megabytes up, `step` apart, until runs have
// run out in each of the `wanted` stages (or one succeeds: then the limits between the
// last that ran out and it are tried again a megabyte apart, as a stage may need less
// than a step), then once under a limit where it must succeed. Every run that fails must be the error of memory that ran out,
// with status 1, and leave no unfinished file in the folder (a file finished before,
// such as the first of two monochrome DNGs, may stay). Passed over: a limit so low that
// the program cannot even be loaded. Returns the stages where runs ran out.
std::set<std::string> sweep(const fs::path& folder, const std::vector<std::string>& args, size_t from, size_t step,
                            const std::set<std::string>& wanted, Stage stage,
                            const std::vector<std::string>& finished = {}) {
    constexpr size_t enough = 4096;
    std::set<std::string> seen;
    const std::set<std::string> before = files_in(folder);
    size_t ran_out = 0;  // the highest limit that ran out
    for (size_t mb = from; mb < enough; mb += step) {
        if (std::includes(seen.begin(), seen.end(), wanted.begin(), wanted.end())) break;
        const Outcome r = run_limited(folder, args, mb);
        if (r.status == 0) {
            for (const auto& name : files_in(folder))
                if (!before.count(name)) fs::remove(folder / name);
            if (step == 1 || ran_out == 0) break;
            mb = ran_out;
            step = 1;
            continue;
        }
        if (r.status == 127 && r.err.find("error while loading shared libraries") != std::string::npos) continue;
        if (r.status == kHung) {
            ADD_FAILURE() << mb << " MB: the run hung and was stopped";
            for (const auto& name : files_in(folder))
                if (!before.count(name)) fs::remove(folder / name);
            continue;
        }
        ran_out = mb;
        EXPECT_EQ(r.status, 1) << mb << " MB: " << r.err;
        const size_t line = r.err.rfind("error: ");
        EXPECT_NE(line, std::string::npos) << mb << " MB: " << r.err;
        if (line != std::string::npos) {
            const std::string last = r.err.substr(line);
            EXPECT_NE(last.find("out of memory"), std::string::npos) << mb << " MB: " << last;
            EXPECT_EQ(last.find('\n'), last.size() - 1) << mb << " MB: the error line is the last: " << r.err;
        }
        for (const auto& name : files_in(folder)) {
            if (before.count(name)) continue;
            EXPECT_TRUE(std::find(finished.begin(), finished.end(), name) != finished.end())
                << mb << " MB: " << name << " left behind";
            fs::remove(folder / name);
        }
        seen.insert(stage(r.out));
    }
    const Outcome r = run_limited(folder, args, enough);
    EXPECT_EQ(r.status, 0) << enough << " MB: " << r.err;
    return seen;
}

std::string merge_stage(const std::string& out) {
    if (out.find(" frames from ") == std::string::npos) return "reading";
    if (out.find("coverage ") == std::string::npos) return "alignment";
    return "merging";
}

std::string mono_stage(const std::string& out) {
    return out.find("colors ") == std::string::npos ? "reading" : "writing";
}

// Three frames of the chart, 2048 x 1536 (6 MB of samples each), the others shifted by
// odd and fractional photosites.
const fs::path& burst_dir() {
    static const fs::path d = [] {
        const fs::path p = work_dir() / "burst";
        burst::BurstSpec spec;
        spec.sensor.width = 2048;
        spec.sensor.height = 1536;
        spec.sensor.subsamples = 1;
        spec.truth_scales = {};
        burst::FrameSpec a, b, c;
        b.motion = burst::similarity(3.35, -1.6, 0.0012, 0.0003, 2048);
        c.motion = burst::similarity(-1.7, 2.45, -0.0008, 0.0, 2048);
        spec.frames = {a, b, c};
        EXPECT_TRUE(burst::write_burst(p, spec, *burst::chart_scene(2048, 1536)).ok());
        return p;
    }();
    return d;
}

}  // namespace

// Reading the frames, aligning them, and merging and writing the regions each run out
// at one of the limits; the DNG's ".part" file never stays.
TEST(OutOfMemory, MergeEndsWithTheErrorAtEveryStage) {
    if (kSanitized) GTEST_SKIP() << "address-space limits do not work under the sanitizers";
    const fs::path folder = work_dir() / "merge";
    fs::create_directories(folder);
    const std::set<std::string> wanted = {"reading", "alignment", "merging"};
    const std::set<std::string> seen = sweep(
        folder, {"merge", "-t", "4", "--keep-noise", burst_dir().string(), "-o", "m.dng"}, 40, 12, wanted, merge_stage);
    EXPECT_TRUE(fs::exists(folder / "m.dng"));
    for (const std::string& stage : wanted) EXPECT_TRUE(seen.count(stage)) << "no limit ran out while " << stage;
}

// The monochrome DNGs and the contact sheet of a merged DNG, both read back and
// written under limits that run out.
TEST(OutOfMemory, MonoAndSheetEndWithTheError) {
    if (kSanitized) GTEST_SKIP() << "address-space limits do not work under the sanitizers";
    const fs::path folder = work_dir() / "mono";
    fs::create_directories(folder);
    const Outcome merged =
        quirn::testing::run_quirn(folder, {"merge", "--keep-noise", burst_dir().string(), "-o", "colour.dng"});
    ASSERT_EQ(merged.status, 0) << merged.err;

    const std::set<std::string> wanted = {"reading", "writing"};
    const std::set<std::string> seen = sweep(folder, {"mono", "colour.dng", "--filter", "red", "--filter", "green"},
                                             40, 4, wanted, mono_stage, {"colour_red.dng"});
    EXPECT_TRUE(fs::exists(folder / "colour_red.dng") && fs::exists(folder / "colour_green.dng"));
    for (const std::string& stage : wanted) EXPECT_TRUE(seen.count(stage)) << "no limit ran out while " << stage;

    const std::set<std::string> sheet = sweep(folder, {"mono", "colour.dng", "--sheet", "-o", "sheet.jpg"}, 40, 8,
                                              {"sheet"}, [](const std::string&) { return std::string("sheet"); });
    EXPECT_TRUE(fs::exists(folder / "sheet.jpg"));
    EXPECT_TRUE(sheet.count("sheet")) << "no limit ran out";
}

// In-process, through the region jobs' seam: a region whose merge runs out of memory
// ends the jobs with the error, after earlier regions' tiles went into the file, and the
// dropped output takes its ".part" file with it.
TEST(OutOfMemory, RegionThatRunsOutEndsTheJobsWithTheError) {
    const fs::path folder = work_dir() / "regions";
    fs::create_directories(folder);
    const size_t w = 3000, h = 2100;  // 3 x 3 regions
    MergeInput input;
    input.meta.width = w;
    input.meta.height = h;
    const MergeSettings settings = merge_settings(1);
    std::atomic<size_t> calls{0};
    const RegionMerge merge = [&](const MergeInput&, size_t, size_t, size_t rw, size_t rh, const MergeSettings&) {
        if (calls.fetch_add(1) == 4) throw OutOfMemory(123456789);
        ColorImage picture(rw, rh);
        for (size_t c = 0; c < 3; ++c) picture[c] = Plane::from_fn(rw, rh, [](size_t, size_t) { return 0.5f; });
        return picture;
    };
    for (size_t threads : {size_t{1}, size_t{4}}) {
        ASSERT_TRUE(init_pool(threads).ok());
        calls = 0;
        {
            auto output = create_dng_file(folder / "r.dng", w, h, 3);
            ASSERT_TRUE(output.ok()) << output.error().full();
            const auto preview = test_seam::merge_regions_with(input, settings, *output, false, merge);
            ASSERT_FALSE(preview.ok());
            EXPECT_EQ(preview.error().full(), "out of memory (asked for 123456789 bytes)");
            EXPECT_TRUE(fs::exists(output->temp_path));
        }
        EXPECT_EQ(files_in(folder), std::set<std::string>{}) << threads << " threads";
    }
    ASSERT_TRUE(init_pool(0).ok());
}
