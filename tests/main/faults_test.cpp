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

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/pool.hpp"
#include "burst.hpp"
#include "color_dng.hpp"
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

using quirn::testing::part_files;
using quirn::testing::Running;

Running start(const fs::path& cwd, const std::vector<std::string>& args,
              const std::function<void()>& before_exec = [] {}) {
    return quirn::testing::start_quirn(cwd, args, before_exec);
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

// What every faulty run must leave: the old file, no temporary file beside it.
void expect_untouched(const fs::path& output) {
    EXPECT_EQ(slurp(output), "old picture");
    EXPECT_EQ(part_files(output.parent_path()), std::vector<std::string>{});
}

// The run's error line about its temporary file "<name>.<pid>.<random>.part".
void expect_temporary_error(const std::string& err, const std::string& name, const std::string& cause) {
    const std::regex line("error: cannot write " + name + "\\.[0-9]+\\.[0-9a-f]{8}\\.part: " + cause + "\n");
    EXPECT_TRUE(std::regex_match(err, line)) << err;
}

// The temporary file of a run in `dir`, once it holds more than `bytes`.
bool has_temporary(const fs::path& dir, uintmax_t bytes = 0) {
    for (const std::string& name : part_files(dir)) {
        std::error_code ec;
        const uintmax_t size = fs::file_size(dir / name, ec);
        if (!ec && size > bytes) return true;
    }
    return false;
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
    expect_temporary_error(r.err, "m\\.dng", "File too large \\(os error 27\\)");
    EXPECT_EQ(r.out.find("(2048 x 1024)"), std::string::npos) << r.out;
    expect_untouched(d / "m.dng");
}

// Under a file-size limit (ulimit -f) a write past it is an error like a full disk, not
// a kill: the run says which file, removes its temporary file and writes nothing.
TEST(Faults, FileSizeLimitIsAnError) {
    const fs::path d = fresh("limit");
    ASSERT_TRUE(fixture::write_color_dng(d / "a.dng", fixture::make_color_dng(
                                                           1100, 1024,
                                                           [scene = fixture::DetailScene(3)](size_t x, size_t y) {
                                                               const float v = scene(double(x), double(y));
                                                               return std::array<float, 3>{v, v, v};
                                                           },
                                                           fixture::merged_meta(1100, 1024)))
                    .ok());
    struct Case {
        std::vector<std::string> args;
        std::string error;  // a pattern
    };
    const std::string too_large = ": File too large \\(os error 27\\)\n";
    const std::string temporary = "\\.[0-9]+\\.[0-9a-f]{8}\\.part";
    for (const Case& c : std::vector<Case>{
             {merge_args("m.dng", false), "error: cannot write m\\.dng" + temporary + too_large},
             {{"mono", "a.dng", "--keep-fringes"}, "error: cannot write a_neutral\\.dng" + temporary + too_large},
             {{"mono", "a.dng", "--sheet"}, "error: cannot write a_filters\\.jpg" + too_large},
         }) {
        Running run = start(d, c.args, [] {
            signal(SIGXFSZ, SIG_DFL);  // as a shell starts it
            struct rlimit lim = {100'000, 100'000};
            if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(122);
        });
        const Outcome r = run.wait();
        ASSERT_NE(r.status, 122) << "no file-size limit here";
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(std::regex_match(r.err, std::regex(c.error))) << r.err;
        EXPECT_EQ(quirn::testing::listing(d), std::vector<std::string>{"a.dng"}) << c.args[0];
    }
}

// Started to outlive its terminal (nohup), a run is not stopped by the hang-up.
TEST(Faults, HangUpIgnoredUnderNohup) {
    const fs::path d = fresh("nohup");
    Running run = start(d, merge_args("m.dng", false), [] { signal(SIGHUP, SIG_IGN); });
    ASSERT_TRUE(run.wait_until([&] { return has_temporary(d); })) << run.err();
    ASSERT_EQ(kill(run.pid, SIGHUP), 0);
    const Outcome r = run.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(d / "m.dng").substr(0, 4), std::string("II*\0", 4));
    EXPECT_EQ(part_files(d), std::vector<std::string>{});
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
    const bool read = run.wait_until([&] { return run.out().find(" frames from ") != std::string::npos; });
    fs::permissions(d, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                           fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    ASSERT_TRUE(read) << run.err();
    const Outcome r = run.wait();
    fs::permissions(d, fs::perms::all);
    EXPECT_EQ(r.status, 1) << r.err;
    expect_temporary_error(r.err, "m\\.dng", "Permission denied \\(os error 13\\)");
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
    // As from a terminal: whatever the test itself ignores, the run starts with the default.
    Running run = start(d, merge_args("m.dng"), [sig] { signal(sig, SIG_DFL); });
    // The temporary file exists from the creation of the DNG, right before the region jobs.
    ASSERT_TRUE(run.wait_until([&] { return has_temporary(d); })) << run.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(kill(run.pid, sig), 0);
    const Outcome r = run.wait();
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    EXPECT_EQ(r.err, sig == SIGINT ? "error: interrupted\n" : "error: terminated\n");
    expect_untouched(d / "m.dng");
}

// SIGHUP: the terminal was closed.
INSTANTIATE_TEST_SUITE_P(BySignal, Stopped, ::testing::Values(SIGINT, SIGTERM, SIGHUP), [](const auto& info) {
    return std::string(info.param == SIGINT ? "SIGINT" : info.param == SIGTERM ? "SIGTERM" : "SIGHUP");
});

TEST(Faults, KilledOutrightTheNextRunStillWorks) {
    const fs::path d = fresh("killed");
    put(d / "m.dng", "old picture");
    Running run = start(d, merge_args("m.dng"));
    ASSERT_TRUE(run.wait_until([&] { return has_temporary(d); })) << run.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(kill(run.pid, SIGKILL), 0);
    EXPECT_EQ(run.wait().status, 128 + SIGKILL);
    // Nothing can clean up after SIGKILL: the stale temporary file stays, the old file too.
    EXPECT_EQ(slurp(d / "m.dng"), "old picture");
    const std::vector<std::string> stale = part_files(d);
    ASSERT_EQ(stale.size(), 1u);
    const std::string stale_bytes = slurp(d / stale[0]);

    const Outcome again = quirn::testing::run_quirn(d, merge_args("m.dng", false));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "");
    EXPECT_NE(again.out.find(fs::absolute(d / "m.dng").lexically_normal().string() + " (2048 x 1024) in "),
              std::string::npos)
        << again.out;
    // The later run neither minds it nor touches it: it is another run's name.
    EXPECT_EQ(part_files(d), stale);
    EXPECT_EQ(slurp(d / stale[0]), stale_bytes);
    EXPECT_EQ(slurp(d / "m.dng").substr(0, 4), std::string("II*\0", 4));
}
