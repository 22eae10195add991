// What can be known to fail is refused before any frame or colour DNG is read, end to end
// on the real binary: outputs that cannot be written, and one file given twice. The
// frames named here do not exist, so a run that read anything first would say so instead.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "burst.hpp"
#include "run_quirn.hpp"

namespace fs = std::filesystem;
using namespace quirn;
using quirn::testing::Outcome;
using quirn::testing::run_quirn;
using quirn::testing::start_quirn;

namespace {

fs::path work_dir() {
    static const fs::path d = quirn::testing::fresh_work_dir("quirn_early_");
    return d;
}

struct CleanUp : ::testing::Environment {
    void TearDown() override {
        std::error_code ignored;
        fs::permissions(work_dir() / "locked", fs::perms::owner_all, ignored);
        fs::remove_all(work_dir());
    }
};
const auto* const kCleanUp = ::testing::AddGlobalTestEnvironment(new CleanUp);

// The folder every case runs in: a sub-folder, a plain file and a folder no one but its
// owner (root) may write.
fs::path stage() {
    static const fs::path d = [] {
        const fs::path w = work_dir();
        fs::create_directories(w / "sub");
        std::FILE* f = std::fopen((w / "file").c_str(), "wb");
        std::fclose(f);
        fs::create_directories(w / "locked");
        fs::permissions(w / "locked", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
        return w;
    }();
    return d;
}

// As a user without root's rights, so that the locked folder is locked for it; on the
// processor, so that no line about a graphics device comes first.
void give_up_rights() {
    setenv("QUIRN_CPU", "1", 1);
    if (geteuid() == 0 && setuid(65534) != 0) _exit(123);
}

// Runs as a user without root's rights.
Outcome run_unprivileged(const std::vector<std::string>& args) {
    return start_quirn(stage(), args, give_up_rights).wait();
}

struct Case {
    std::vector<std::string> args;
    std::string error;
};

void expect_refused_first(const Case& c) {
    const Outcome r = run_unprivileged(c.args);
    ASSERT_NE(r.status, 123) << "cannot give up root's rights";
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, "error: " + c.error + "\n") << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
}

const std::string kNoName = "the output needs a file name";

}  // namespace

TEST(EarlyChecks, MergeOutputs) {
    const std::vector<std::string> frames = {"gone0.dng", "gone1.dng"};
    for (const Case& c : std::vector<Case>{
             {{"-o", "nodir/x.dng"}, "cannot write nodir/x.dng: No such file or directory (os error 2)"},
             {{"-o", "file/x.dng"}, "cannot write file/x.dng: Not a directory (os error 20)"},
             {{"-o", ""}, kNoName},
             {{"-o", "sub/"}, kNoName},
             {{"-o", "sub"}, "cannot write sub: Is a directory (os error 21)"},
             {{"-o", "sub", "--force"}, "cannot write sub: Is a directory (os error 21)"},
             {{"-o", "locked/x.dng", "--force"}, "cannot write locked/x.dng: Permission denied (os error 13)"},
         }) {
        Case with_frames = c;
        with_frames.args.insert(with_frames.args.begin(), "merge");
        with_frames.args.insert(with_frames.args.end(), frames.begin(), frames.end());
        expect_refused_first(with_frames);
    }
}

TEST(EarlyChecks, MonoAndMergemonoOutputs) {
    for (const Case& c : std::vector<Case>{
             {{"mono", "-o", "", "gone.dng"}, kNoName},
             {{"mono", "-o", "nodir/x.dng", "gone.dng"},
              "cannot write nodir/x.dng: No such file or directory (os error 2)"},
             {{"mono", "--sheet", "-o", "sub", "gone.dng"}, "cannot write sub: Is a directory (os error 21)"},
             {{"mono", "--sheet", "-o", "sub/", "gone.dng"}, kNoName},
             {{"mono", "gone.dng"}, "cannot write gone_neutral.dng: Permission denied (os error 13)"},
             {{"mergemono", "--out", "locked", "gone0.dng", "gone1.dng"},
              "cannot write locked/gone0_quirn_neutral.dng: Permission denied (os error 13)"},
         }) {
        if (c.args.size() == 2) {
            // The current folder itself cannot be written.
            const Outcome r = start_quirn(stage() / "locked", c.args, give_up_rights).wait();
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "error: " + c.error + "\n");
            EXPECT_EQ(r.out, "");
            continue;
        }
        expect_refused_first(c);
    }
    // Nothing was left behind by the trials of the folders.
    EXPECT_TRUE(fs::is_empty(stage() / "locked"));
    EXPECT_TRUE(fs::is_empty(stage() / "sub"));
}

// One file given twice, by any two paths to it, would be merged with itself.
TEST(EarlyChecks, TheSameFileTwice) {
    const fs::path d = work_dir() / "twice";
    fs::create_directories(d);
    burst::BurstSpec spec;
    spec.sensor.width = 1024;
    spec.sensor.height = 1024;
    spec.sensor.subsamples = 1;
    spec.truth_scales = {};
    burst::FrameSpec a, b;
    b.motion = burst::translation(1.3, 0.4);
    spec.frames = {a, b};
    const auto scene = burst::chart_scene(1024, 1024);
    ASSERT_TRUE(burst::write_burst(d / "burst", spec, *scene).ok());
    const std::string f0 = burst::frame_name(0, 2), f1 = burst::frame_name(1, 2);
    fs::create_hard_link(d / "burst" / f0, d / "again.dng");
    fs::create_symlink("burst/" + f1, d / "link.dng");
    for (const auto& [args, error] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"burst/" + f0, "burst/" + f0}, "burst/" + f0 + " and burst/" + f0},
             {{"burst/" + f0, "./burst/" + f1, "again.dng"}, "burst/" + f0 + " and again.dng"},
             {{"link.dng", "burst/" + f1}, "link.dng and burst/" + f1},
             {{"burst", "./burst/"}, "burst/" + f0 + " and ./burst/" + f0},
         }) {
        for (const char* command : {"merge", "mergemono"}) {
            std::vector<std::string> all = {command};
            all.insert(all.end(), args.begin(), args.end());
            const Outcome r = run_quirn(d, all);
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_EQ(r.err, "error: " + error + " are the same file\n");
            EXPECT_EQ(r.out, "");
        }
    }
    // Nothing was written.
    EXPECT_EQ(quirn::testing::listing(d), (std::vector<std::string>{"again.dng", "burst", "link.dng"}));
}
