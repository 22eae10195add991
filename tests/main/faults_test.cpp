// Faults of the world around a merge, end to end on the real binary: the disk fills
// while tiles are appended, the output folder becomes unwritable after the checks, a
// frame is gone when it is read, the process is interrupted or killed in the middle of
// the region jobs. In every case a file under the final name is untouched, no
// half-written file stays under a final name, and the run says what went wrong.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/pool.hpp"
#include "burst.hpp"
#include "main/inputs.hpp"
#include "raw/raw.hpp"
#include "run_quirn.hpp"

namespace fs = std::filesystem;
using namespace quirn;
using quirn::testing::Outcome;
using quirn::testing::slurp;

namespace {

fs::path work_dir() {
    static const fs::path d = quirn::testing::fresh_work_dir("quirn_faults_");
    return d;
}

struct CleanUp : ::testing::Environment {
    void TearDown() override { fs::remove_all(work_dir()); }
};
const auto* const kCleanUp = ::testing::AddGlobalTestEnvironment(new CleanUp);

// Two frames of the chart, 2048 x 1024 (two regions), shifted by a fraction of a
// photosite; written once for all tests.
const std::vector<fs::path>& frames() {
    static const std::vector<fs::path> paths = [] {
        const fs::path d = work_dir() / "burst";
        burst::BurstSpec spec;
        spec.sensor.width = 2048;
        spec.sensor.height = 1024;
        spec.sensor.subsamples = 1;
        spec.truth_scales = {};
        burst::FrameSpec a, b;
        b.motion = burst::translation(3.3, -1.7);
        spec.frames = {a, b};
        const auto scene = burst::chart_scene(2048, 1024);
        EXPECT_TRUE(burst::write_burst(d, spec, *scene).ok());
        fs::permissions(work_dir(), fs::perms::all);
        return std::vector<fs::path>{d / burst::frame_name(0, 2), d / burst::frame_name(1, 2)};
    }();
    return paths;
}

// A quirn run started in the background; `before_exec` runs in the child.
struct Running {
    pid_t pid = -1;
    fs::path out, err;

    Outcome wait() {
        Outcome r;
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }
    // Waits until `done` holds, at most two minutes; false when the run ended first.
    bool wait_until(const std::function<bool()>& done) {
        for (int k = 0; k < 2400; ++k) {
            if (done()) return true;
            int wstatus = 0;
            if (waitpid(pid, &wstatus, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
};

Running start(const fs::path& cwd, const std::vector<std::string>& args,
              const std::function<void()>& before_exec = [] {}) {
    static int counter = 0;
    Running r;
    r.out = work_dir() / ("out" + std::to_string(counter));
    r.err = work_dir() / ("err" + std::to_string(counter++));
    std::vector<std::string> all{QUIRN_EXE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int out = ::open(r.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(r.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const std::string where = cwd.string();
    r.pid = fork();
    if (r.pid == 0) {
        dup2(out, 1);
        dup2(err, 2);
        const int in = ::open("/dev/null", O_RDONLY);
        dup2(in, 0);
        if (chdir(where.c_str()) != 0) _exit(120);
        before_exec();
        execv(QUIRN_EXE, argv.data());
        _exit(121);
    }
    ::close(out);
    ::close(err);
    return r;
}

// One worker keeps the region jobs long enough to be caught in the middle.
std::vector<std::string> merge_args(const std::string& output, bool one_worker = true) {
    std::vector<std::string> a = {"merge", frames()[0].string(), frames()[1].string(), "--keep-noise",
                                  "--force", "--out", output};
    if (one_worker) a.insert(a.end(), {"--threads", "1"});
    return a;
}

void put(const fs::path& p, const std::string& text) {
    std::FILE* f = std::fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// What every faulty run must leave: the old file, no ".part" beside it.
void expect_untouched(const fs::path& output) {
    EXPECT_EQ(slurp(output), "old picture");
    EXPECT_FALSE(fs::exists(output.string() + ".part"));
}

fs::path fresh(const std::string& name) {
    const fs::path d = work_dir() / name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

}  // namespace

TEST(Faults, DiskFillsWhileTilesAreAppended) {
    const fs::path d = fresh("full");
    put(d / "m.dng", "old picture");
    // A limit on the size of written files stands in for a full disk: the first tiles
    // fit, a later one does not.
    Running run = start(d, merge_args("m.dng"), [] {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim = {900'000, 900'000};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(122);
    });
    const Outcome r = run.wait();
    ASSERT_NE(r.status, 122) << "no file-size limit here";
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "error: cannot write m.dng.part: File too large (os error 27)\n");
    EXPECT_EQ(r.out.find("(2048 x 1024)"), std::string::npos) << r.out;
    expect_untouched(d / "m.dng");
}

TEST(Faults, OutputFolderBecomesUnwritableAfterTheChecks) {
    const fs::path d = fresh("locked");
    put(d / "m.dng", "old picture");
    fs::permissions(d, fs::perms::all);
    // Root passes every permission check: the run gives up its rights first.
    Running run = start(d, merge_args("m.dng"), [] {
        if (geteuid() == 0 && setuid(65534) != 0) _exit(123);
    });
    // The output was checked before the frames were read; the folder is locked once they are.
    const bool read = run.wait_until([&] { return slurp(run.out).find(" frames from ") != std::string::npos; });
    fs::permissions(d, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                           fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    ASSERT_TRUE(read) << slurp(run.err);
    const Outcome r = run.wait();
    fs::permissions(d, fs::perms::all);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "error: cannot write m.dng.part: Permission denied (os error 13)\n");
    expect_untouched(d / "m.dng");
}

TEST(Faults, FrameRemovedAfterListingBeforeReading) {
    // In one process: the folder is listed, a frame goes, the parallel read says which.
    const fs::path d = fresh("gone");
    fs::copy_file(frames()[0], d / "a.dng");
    fs::copy_file(frames()[1], d / "b.dng");
    auto files = expand_inputs({d});
    ASSERT_TRUE(files.ok());
    ASSERT_EQ(files->size(), 2u);
    fs::remove(d / "b.dng");
    auto read = try_parallel_map(files->size(), [&](size_t i) { return read_raw_job((*files)[i]); });
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().full(),
              "cannot read " + (d / "b.dng").string() + ": No such file or directory (os error 2)");

    // The whole program, with the frame named but gone: the old output stays as it was.
    put(d / "m.dng", "old picture");
    const Outcome r = quirn::testing::run_quirn(
        d, {"merge", (d / "a.dng").string(), (d / "b.dng").string(), "--force", "--out", "m.dng"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: cannot read " + (d / "b.dng").string() + ": No such file or directory (os error 2)\n");
    EXPECT_EQ(r.out, "");
    expect_untouched(d / "m.dng");
}

class Stopped : public ::testing::TestWithParam<int> {};

TEST_P(Stopped, InTheMiddleOfTheRegionJobs) {
    const int sig = GetParam();
    const fs::path d = fresh("signal" + std::to_string(sig));
    put(d / "m.dng", "old picture");
    Running run = start(d, merge_args("m.dng"));
    // The ".part" file exists from the creation of the DNG, right before the region jobs.
    ASSERT_TRUE(run.wait_until([&] { return fs::exists(d / "m.dng.part"); })) << slurp(run.err);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(kill(run.pid, sig), 0);
    const Outcome r = run.wait();
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    EXPECT_EQ(r.err, sig == SIGINT ? "error: interrupted\n" : "error: terminated\n");
    expect_untouched(d / "m.dng");
}

INSTANTIATE_TEST_SUITE_P(BySignal, Stopped, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM"); });

TEST(Faults, KilledOutrightTheNextRunStillWorks) {
    const fs::path d = fresh("killed");
    put(d / "m.dng", "old picture");
    Running run = start(d, merge_args("m.dng"));
    ASSERT_TRUE(run.wait_until([&] { return fs::exists(d / "m.dng.part") && fs::file_size(d / "m.dng.part") > 0; }))
        << slurp(run.err);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(kill(run.pid, SIGKILL), 0);
    EXPECT_EQ(run.wait().status, 128 + SIGKILL);
    // Nothing can clean up after SIGKILL: the stale ".part" stays, the old file too.
    EXPECT_EQ(slurp(d / "m.dng"), "old picture");
    ASSERT_TRUE(fs::exists(d / "m.dng.part"));

    const Outcome again = quirn::testing::run_quirn(d, merge_args("m.dng", false));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "");
    EXPECT_NE(again.out.find(fs::absolute(d / "m.dng").lexically_normal().string() + " (2048 x 1024) in "),
              std::string::npos)
        << again.out;
    EXPECT_FALSE(fs::exists(d / "m.dng.part"));
    EXPECT_EQ(slurp(d / "m.dng").substr(0, 4), std::string("II*\0", 4));
}
