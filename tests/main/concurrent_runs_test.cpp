// Runs that meet over one file, end to end on the real binary: two runs writing the same
// output at once, and the files a run killed outright leaves for the runs after it. No
// run may report success over a file it did not write whole, nor replace another's file
// without --force, nor be stopped or misled by what a dead run left.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "burst.hpp"
#include "color_dng.hpp"
#include "dng/dng.hpp"
#include "run_quirn.hpp"

namespace fs = std::filesystem;
using namespace quirn;
using quirn::testing::listing;
using quirn::testing::Outcome;
using quirn::testing::part_files;
using quirn::testing::Running;
using quirn::testing::slurp;
using quirn::testing::start_quirn;

namespace {

fs::path work_dir() {
    static const fs::path d = quirn::testing::fresh_work_dir("quirn_concurrent_");
    return d;
}

struct CleanUp : ::testing::Environment {
    void TearDown() override { fs::remove_all(work_dir()); }
};
const auto* const kCleanUp = ::testing::AddGlobalTestEnvironment(new CleanUp);

fs::path fresh(const std::string& name) {
    const fs::path d = work_dir() / name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// Two frames of the chart of the given size, shifted by a fraction of a photosite.
std::vector<fs::path> burst_of(const std::string& name, size_t width, double dx, double dy) {
    const fs::path d = work_dir() / name;
    burst::BurstSpec spec;
    spec.sensor.width = width;
    spec.sensor.height = 1024;
    spec.sensor.subsamples = 1;
    spec.truth_scales = {};
    burst::FrameSpec a, b;
    b.motion = burst::translation(dx, dy);
    spec.frames = {a, b};
    const auto scene = burst::chart_scene(width, 1024);
    EXPECT_TRUE(burst::write_burst(d, spec, *scene).ok());
    return {d / burst::frame_name(0, 2), d / burst::frame_name(1, 2)};
}

// Two bursts of other sizes, so that a file holding one's picture at the other's size shows.
const std::vector<fs::path>& burst_a() {
    static const auto p = burst_of("burst_a", 1024, 3.3, -1.7);
    return p;
}
const std::vector<fs::path>& burst_b() {
    static const auto p = burst_of("burst_b", 1536, -2.1, 1.4);
    return p;
}

// A colour DNG with detail, as a merge writes it.
const fs::path& color_dng(const std::string& name, size_t width, size_t height, uint64_t seed) {
    static std::map<std::string, fs::path> made;
    auto [at, fresh_name] = made.emplace(name, work_dir() / name);
    if (fresh_name) {
        const fixture::DetailScene scene(seed);
        const ColorDng dng = fixture::make_color_dng(
            width, height,
            [&](size_t x, size_t y) {
                const float v = scene(double(x), double(y));
                return std::array<float, 3>{v, 0.8f * v, 0.6f * v};
            },
            fixture::merged_meta(width, height));
        EXPECT_TRUE(fixture::write_color_dng(at->second, dng).ok());
    }
    return at->second;
}

std::vector<std::string> merge_args(const std::vector<fs::path>& frames, const std::string& out) {
    std::vector<std::string> a = {"merge", "--keep-noise", "--threads", "2", "--out", out};
    for (const auto& f : frames) a.push_back(f.string());
    return a;
}

// Whole merges raced against each other take many minutes in a sanitizer build; the
// release build runs them, and the sanitizers watch the same code in the cheaper races.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMergesAreSlow = true;
#else
constexpr bool kMergesAreSlow = false;
#endif
#define SKIP_SLOW_MERGES() \
    if (kMergesAreSlow) GTEST_SKIP() << "whole merges are raced in the release build"

// On the processor: a graphics device must not make one of two runs slower or different.
void on_the_processor() { setenv("QUIRN_CPU", "1", 1); }

Outcome run(const fs::path& cwd, const std::vector<std::string>& args) {
    return start_quirn(cwd, args, on_the_processor).wait();
}

// What each command writes, and how two runs of it race for one output name.
struct Race {
    std::string name;
    std::vector<std::string> first, second;  // the two commands, writing "same.<ext>"
    std::string output;
};

std::vector<Race> races() {
    const std::string a = color_dng("a.dng", 1100, 1024, 4).string();
    const std::string b = color_dng("b.dng", 700, 600, 9).string();
    return {
        {"Merge", merge_args(burst_a(), "same.dng"), merge_args(burst_b(), "same.dng"), "same.dng"},
        {"Mono",
         {"mono", "--keep-fringes", "--out", "same.dng", a},
         {"mono", "--keep-fringes", "--out", "same.dng", b},
         "same.dng"},
        {"Sheet",
         {"mono", "--sheet", "--out", "same.jpg", a},
         {"mono", "--sheet", "--out", "same.jpg", b},
         "same.jpg"},
    };
}

// The output of one of the race's commands run alone.
fs::path alone(const Race& race, bool first) {
    const fs::path solo = fresh("solo" + race.name + (first ? "1" : "2"));
    const Outcome o = run(solo, first ? race.first : race.second);
    EXPECT_EQ(o.status, 0) << o.err;
    return solo / race.output;
}

class TwoRunsAtOnce : public ::testing::TestWithParam<size_t> {};

// Without --force exactly one run wins; the other says that the file exists and leaves
// it alone. The file is the winner's whole output, as a run alone writes it.
TEST_P(TwoRunsAtOnce, WithoutForceOneWinsAndTheOtherSaysSo) {
    if (GetParam() == 0) SKIP_SLOW_MERGES();
    const Race race = races()[GetParam()];
    const fs::path d = fresh("race" + race.name);

    Running one = start_quirn(d, race.first, on_the_processor);
    Running two = start_quirn(d, race.second, on_the_processor);
    const Outcome r1 = one.wait(), r2 = two.wait();
    ASSERT_EQ((r1.status == 0) + (r2.status == 0), 1) << r1.err << r2.err;
    const Outcome& lost = r1.status == 0 ? r2 : r1;
    EXPECT_EQ(lost.status, 1);
    EXPECT_EQ(lost.err, "error: " + race.output + " exists already; use --force to replace it\n");
    const fs::path winner = alone(race, r1.status == 0);
    const std::string expected = slurp(winner), written = slurp(d / race.output);
    if (race.name == "Merge") {
        // The tiles may lie in another order: the pictures are compared.
        auto got = read_merged_dng(d / race.output);
        ASSERT_TRUE(got.ok()) << got.error().full();
        auto want = read_merged_dng(winner);
        ASSERT_TRUE(want.ok());
        EXPECT_EQ(got->width, want->width);
        EXPECT_EQ(got->height, want->height);
        EXPECT_TRUE(got->codes == want->codes);
    } else if (race.name == "Mono") {
        EXPECT_EQ(written.size(), expected.size());  // the tiles' sizes do not depend on their order
    } else {
        EXPECT_EQ(written, expected);
    }
    EXPECT_EQ(listing(d), std::vector<std::string>{race.output});
}

// With --force both may write; the file is still one run's whole output (the merges'
// pictures tell the two runs apart).
TEST(TwoMergesAtOnce, WithForceTheFileIsOneRunsWhole) {
    SKIP_SLOW_MERGES();
    Race race = races()[0];
    const fs::path d = fresh("forced" + race.name);
    race.first.push_back("--force");
    race.second.push_back("--force");
    Running one = start_quirn(d, race.first, on_the_processor);
    Running two = start_quirn(d, race.second, on_the_processor);
    const Outcome r1 = one.wait(), r2 = two.wait();
    EXPECT_EQ(r1.status, 0) << r1.err;
    EXPECT_EQ(r2.status, 0) << r2.err;
    auto got = read_merged_dng(d / race.output);
    ASSERT_TRUE(got.ok()) << got.error().full();
    // Its size says whose it should be; its picture must be that run's, all of it.
    ASSERT_TRUE(got->width == 1024 || got->width == 1536) << got->width;
    auto want = read_merged_dng(alone(race, got->width == 1024));
    ASSERT_TRUE(want.ok());
    EXPECT_EQ(got->height, want->height);
    EXPECT_TRUE(got->codes == want->codes);
    EXPECT_EQ(listing(d), std::vector<std::string>{race.output});
}

INSTANTIATE_TEST_SUITE_P(ByCommand, TwoRunsAtOnce, ::testing::Values(0, 1, 2),
                         [](const auto& info) { return std::string(info.param == 0   ? "Merge"
                                                                   : info.param == 1 ? "Mono"
                                                                                     : "Sheet"); });

// mergemono --mono-only keeps the colour DNG only while it makes the monochrome files.
// Killed outright in that time, it leaves the colour DNG under a name that shows it is
// unfinished; the next run is neither stopped nor misled by it and leaves it alone.
TEST(MonoOnlyKilledOutright, LeavesOnlyAnUnfinishedName) {
    SKIP_SLOW_MERGES();
    const fs::path d = fresh("killed_mono_only");
    fs::create_directories(d / "out");
    // Two workers and six looks keep the monochrome step long enough to be caught in it.
    std::vector<std::string> args = {"mergemono", "--mono-only", "--keep-noise", "--threads", "2",
                                     "--filter", "neutral,red,green,blue,yellow,orange", "--out", "out"};
    for (const auto& f : burst_a()) args.push_back(f.string());
    Running killed = start_quirn(d, args, on_the_processor);
    ASSERT_TRUE(killed.wait_until([&] { return killed.out().find("merged (1024 x 1024)") != std::string::npos; }))
        << killed.err();
    ASSERT_EQ(kill(killed.pid, SIGKILL), 0);
    EXPECT_EQ(killed.wait().status, 128 + SIGKILL);
    // Monochrome files finished before the kill are whole; anything else ends in ".part".
    const std::vector<std::string> left = part_files(d / "out");
    ASSERT_FALSE(left.empty());
    EXPECT_TRUE(std::any_of(left.begin(), left.end(), [](const std::string& n) {
        return n.starts_with("frame_00_quirn.dng.");  // the colour DNG
    })) << ::testing::PrintToString(left);
    for (const std::string& name : listing(d / "out")) {
        const bool unfinished = std::find(left.begin(), left.end(), name) != left.end();
        EXPECT_TRUE(unfinished || (name.starts_with("frame_00_quirn_") && name.ends_with(".dng") &&
                                   name.find(".tmp.") == std::string::npos))
            << name;
    }
    // That a later run is neither stopped nor misled by such a file, the next test shows.
}

// A file an earlier run left under a name with this run's process id (ids repeat, in a
// container every run may have the same one) neither stops the run nor is removed by it.
TEST(MonoOnlyKilledOutright, AnEarlierRunsFileWithTheSameProcessIdIsNoObstacle) {
    // Frames that cannot be read: the run gets as far as reading them only when the names
    // it will write have passed.
    const fs::path d = fresh("same_pid");
    for (const char* name : {"a.dng", "b.dng"})
        if (FILE* f = std::fopen((d / name).c_str(), "wb")) {
            std::fputs("not a raw file", f);
            std::fclose(f);
        }
    const fs::path where = d;
    Running r = start_quirn(d, {"mergemono", "--mono-only", "a.dng", "b.dng"}, [where] {
        on_the_processor();
        // The names an earlier run with this id could have left.
        const std::string pid = std::to_string(getpid());
        for (const std::string& name : {"a_quirn_" + pid + ".tmp.dng", "a_quirn.dng." + pid + ".part"})
            if (FILE* f = std::fopen((where / name).c_str(), "wb")) {
                std::fputs("left", f);
                std::fclose(f);
            }
    });
    const Outcome out = r.wait();
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.err.rfind("error: a.dng: ", 0), 0u) << out.err;
    const std::string pid = std::to_string(r.pid);
    EXPECT_EQ(listing(d), (std::vector<std::string>{"a.dng", "a_quirn.dng." + pid + ".part",
                                                    "a_quirn_" + pid + ".tmp.dng", "b.dng"}));
    EXPECT_EQ(slurp(d / ("a_quirn.dng." + pid + ".part")), "left");
    EXPECT_EQ(slurp(d / ("a_quirn_" + pid + ".tmp.dng")), "left");
}

}  // namespace
