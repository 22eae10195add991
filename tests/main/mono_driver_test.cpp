// The mono and mergemono commands end to end: the real binary on colour DNGs written by
// the DNG writer and on fixture frames; every output name tested before anything is read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../align/synthetic.hpp"
#include "color_dng.hpp"
#include "dng_fixture.hpp"
#include "main/drivers.hpp"
#include "run_quirn.hpp"

namespace fs = std::filesystem;
using namespace quirn;
using quirn::testing::Outcome;
using quirn::testing::run_quirn;
using quirn::testing::slurp;

namespace {

// Runs the quirn binary in a folder prepared for the test, then checks its exit status, its output
// text and the files it leaves. Two colour DNGs are made once and copied where a real picture is
// needed; refusals are tested with files of a few bytes, where an attempt to read them would end
// in a different error. Comparing whole folder listings also catches leftover temporary files. The
// last test calls run_mergemono directly, so that the command runs under the test's own process
// id. All folders lie under one temporary folder, removed by the test environment.
fs::path work_dir() {
    static const fs::path d = quirn::testing::fresh_work_dir("quirn_mono_driver_");
    return d;
}

// A fresh folder inside the work folder.
fs::path folder(const std::string& name) {
    const fs::path d = work_dir() / name;
    // Removing first makes the folder empty even if the name was used before, so a listing shows
    // just what the test put there and what the command wrote.
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

std::vector<std::string> listing(const fs::path& d) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
    // A directory iterator gives entries in no fixed order; sorting makes the listing comparable
    // with a literal list.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final newline does not produce an extra empty line: "a\nb\n" gives two entries. An empty
    // line in the middle is kept and counted.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Makes the path absolute and resolves "." and ".." by text alone, without looking at the disk, to
// match the form in which the command reports a written file.
std::string absolute_text(const fs::path& p) { return fs::absolute(p).lexically_normal().string(); }

// A colour DNG of 1100 x 1024 with detail and red and blue shifted a little, written once
// and copied where a test needs it.
const fs::path& shifted_dng() {
    // The lambda runs on the first call and its path is kept, so the costly picture is rendered
    // once per process. Tests get copies through with_input and do not write beside the source.
    static const fs::path p = [] {
        const size_t w = 1100, h = 1024;
        fixture::CubicField red, blue;
        red.width = blue.width = w;
        red.height = blue.height = h;
        // Red is displaced along x and blue along y, in opposite directions, so the line-up step
        // has something to measure in both channels. The other coefficients keep their defaults.
        red.cx[0] = 0.6;
        blue.cy[0] = -0.4;
        const fixture::DetailScene scene(4);
        const ColorDng dng = fixture::make_color_dng(w, h, fixture::displaced_channels(scene, red, blue),
                                                     fixture::merged_meta(w, h));
        const fs::path path = work_dir() / "source_shifted.dng";
        EXPECT_TRUE(fixture::write_color_dng(path, dng).ok());
        return path;
    }();
    return p;
}

// One colour for every pixel, without any edge: the picture for which the displacement of red and
// blue cannot be measured. It is built once, like the shifted one.
const fs::path& flat_dng() {
    static const fs::path p = [] {
        const ColorDng dng = fixture::make_color_dng(
            600, 400, [](size_t, size_t) { return std::array<float, 3>{0.2f, 0.3f, 0.1f}; },
            fixture::merged_meta(600, 400));
        const fs::path path = work_dir() / "source_flat.dng";
        EXPECT_TRUE(fixture::write_color_dng(path, dng).ok());
        return path;
    }();
    return p;
}

// A folder holding a copy of a colour DNG as a.dng.
fs::path with_input(const std::string& name, const fs::path& source) {
    const fs::path d = folder(name);
    fs::copy_file(source, d / "a.dng");
    return d;
}

// Used with regex_match, which must cover the whole line, so extra text before or after fails. The
// measured distances are left open apart from their two decimals.
const std::regex lined_up(
    "colors lined up: red and blue were off by [0-9]+\\.[0-9]{2} px typically, [0-9]+\\.[0-9]{2} px at most "
    "\\(now about [0-9]+\\.[0-9]{2} px\\)");
const std::string left_alone = "colors left as they are: not enough detail to measure their displacement";
const std::regex summary("monochrome in [0-9]+ s");

// One written file's report line: its absolute path, two spaces, the look's description.
void expect_written(const std::string& line, const fs::path& path, const std::string& look) {
    // The first double space separates path from look: "/w/a_red.dng  red (...)" splits into
    // "/w/a_red.dng" and "red (...)".
    EXPECT_EQ(line.substr(0, line.find("  ")), absolute_text(path)) << line;
    EXPECT_EQ(line.substr(line.find("  ") + 2), look) << line;
    EXPECT_TRUE(fs::is_regular_file(path)) << path;
    EXPECT_FALSE(fs::exists(path.string() + ".part"));
}

// The description of a look that starts with the label (the neutral weights depend on
// the colour matrix).
bool starts_look(const std::string& line, const std::string& label) {
    // The npos test has to come first, as at + 2 would wrap around to 1. Including " (" in the
    // comparison makes the label match as a whole word: "red" does not accept a look named
    // "redder".
    const auto at = line.find("  ");
    return at != std::string::npos && line.compare(at + 2, label.size() + 2, label + " (") == 0;
}

// Two 1024 x 1024 fixture frames of one scene, the second shifted; returns their paths.
std::vector<fs::path> write_frames(const fs::path& d) {
    fixture::CfaDngOptions o;
    o.width = 1024;
    o.height = 1024;
    o.black = {512};
    o.white = 16383;
    o.make = "Quirn";
    o.model = "Fixture";
    DngMeta meta = synthetic::mosaic_meta(o.width, o.height);
    // Must agree with o.black above: the mosaic is sampled with the levels in meta, while the file
    // is written with those in o.
    meta.black = {512, 512, 512, 512};
    const synthetic::Scene scene(5);
    Motion shifted;
    shifted.m[0] = 3.5;
    shifted.m[3] = -1.25;
    std::vector<fs::path> paths{d / "a.dng", d / "b.dng"};
    EXPECT_TRUE(fixture::write_cfa_dng(paths[0], o, synthetic::sample_mosaic(scene, meta, Motion{})).ok());
    EXPECT_TRUE(fixture::write_cfa_dng(paths[1], o, synthetic::sample_mosaic(scene, meta, shifted)).ok());
    return paths;
}

// Two files that are not raws at all: whatever reads them fails.
std::vector<fs::path> junk_frames(const fs::path& d) {
    EXPECT_TRUE(fixture::write_bytes(d / "a.dng", {1, 2, 3}).ok());
    EXPECT_TRUE(fixture::write_bytes(d / "b.dng", {4, 5, 6}).ok());
    return {d / "a.dng", d / "b.dng"};
}

// head is taken by value and extended, so the frame paths end up after all options, in the order
// of paths.
std::vector<std::string> args(std::vector<std::string> head, const std::vector<fs::path>& paths) {
    for (const auto& p : paths) head.push_back(p.string());
    return head;
}

struct CleanUp : ::testing::Environment {
    void TearDown() override { fs::remove_all(work_dir()); }
};
// Registered during static initialization; GoogleTest owns the object and calls TearDown once the
// tests have run, so folders stay available to all tests until then.
const auto* const kCleanUp = ::testing::AddGlobalTestEnvironment(new CleanUp);

}  // namespace

// Without options there is one look, neutral, named after the input, and the report has three
// lines: line-up, written file, summary.
TEST(MonoCommand, DefaultNameLineUpAndReport) {
    const fs::path d = with_input("default", shifted_dng());
    const Outcome r = run_quirn(d, {"mono", "a.dng"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_TRUE(std::regex_match(lines[0], lined_up)) << lines[0];
    EXPECT_TRUE(starts_look(lines[1], "neutral")) << lines[1];
    // The description is taken from the line itself, so this call checks the path and the file.
    // The label was checked just before, and the weights are left open.
    expect_written(lines[1], d / "a_neutral.dng", lines[1].substr(lines[1].find("  ") + 2));
    EXPECT_TRUE(std::regex_match(lines[2], summary)) << lines[2];
    EXPECT_EQ(listing(d), (std::vector<std::string>{"a.dng", "a_neutral.dng"}));
}

TEST(MonoCommand, FiltersInOrderWithoutRepetitionsThenTheMix) {
    struct Case {
        std::vector<std::string> options;
        std::vector<std::pair<std::string, std::string>> files;  // name, look description
    };
    // The first case repeats red and expects one red file, at its first position. The third gives
    // --mix before --filter and still expects the mix last. Names carry the weights in percent:
    // 0.6,0.4,0 becomes mix_60_40_0, and -0.2 becomes -20.
    const std::vector<Case> cases{
        {{"--filter", "red,green", "--filter", "red"},
         {{"a_red.dng", "red (red 1.00, green 0.00, blue 0.00)"},
          {"a_green.dng", "green (red 0.00, green 1.00, blue 0.00)"}}},
        {{"--mix", "0.6,0.4,0"}, {{"a_mix_60_40_0.dng", "mix_60_40_0 (red 0.60, green 0.40, blue 0.00)"}}},
        {{"--mix", "-0.2,0.6,0.6", "--filter", "blue"},
         {{"a_blue.dng", "blue (red 0.00, green 0.00, blue 1.00)"},
          {"a_mix_-20_60_60.dng", "mix_-20_60_60 (red -0.20, green 0.60, blue 0.60)"}}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const fs::path d = with_input("looks" + std::to_string(i), shifted_dng());
        // With --keep-fringes there is no line-up line, so report line k belongs to file k and the
        // summary makes the count size() + 1.
        std::vector<std::string> a{"mono", "a.dng", "--keep-fringes"};
        a.insert(a.end(), cases[i].options.begin(), cases[i].options.end());
        const Outcome r = run_quirn(d, a);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), cases[i].files.size() + 1) << r.out;
        std::vector<std::string> expected{"a.dng"};
        for (size_t k = 0; k < cases[i].files.size(); ++k) {
            expect_written(lines[k], d / cases[i].files[k].first, cases[i].files[k].second);
            expected.push_back(cases[i].files[k].first);
        }
        EXPECT_TRUE(std::regex_match(lines.back(), summary)) << lines.back();
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listing(d), expected) << i;
    }
}

TEST(MonoCommand, KeepFringesAndFlatPictures) {
    // --keep-fringes: no line-up line at all.
    const fs::path d = with_input("fringes", shifted_dng());
    const Outcome keep = run_quirn(d, {"mono", "a.dng", "--keep-fringes", "--filter", "green"});
    ASSERT_EQ(keep.status, 0) << keep.err;
    // The written file and the summary. The search below also rules out a line-up message in any
    // other wording that has "colors" in it.
    ASSERT_EQ(lines_of(keep.out).size(), 2u) << keep.out;
    EXPECT_EQ(keep.out.find("colors"), std::string::npos);

    // A flat (and small) picture cannot be measured.
    const fs::path f = with_input("flat", flat_dng());
    // With a single look, --out gives the full file name and no look is appended. The missing
    // line-up is reported but does not stop the conversion.
    const Outcome flat = run_quirn(f, {"mono", "a.dng", "--filter", "red", "--out", "out.dng"});
    ASSERT_EQ(flat.status, 0) << flat.err;
    const auto lines = lines_of(flat.out);
    ASSERT_EQ(lines.size(), 3u) << flat.out;
    EXPECT_EQ(lines[0], left_alone);
    expect_written(lines[1], f / "out.dng", "red (red 1.00, green 0.00, blue 0.00)");
}

TEST(MonoCommand, OutputNamesAreRefusedBeforeTheInputIsRead) {
    // The input does not exist: every refusal below comes before any reading.
    const fs::path d = folder("names");
    ASSERT_TRUE(fixture::write_bytes(d / "m_red.dng", {9}).ok());
    ASSERT_TRUE(fixture::write_bytes(d / "m.dng", {8}).ok());
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // Looks are counted after repetitions are dropped: red, green, blue, red and a mix make 4. For
    // blue,red the first name is free, yet the taken second one stops the run before anything is
    // written. An output that is also the input is refused even with --force, and under another
    // spelling of the same path.
    const std::vector<Case> cases{
        {{"mono", "missing.dng", "--out", "x.dng", "--filter", "red,green"},
         "error: --out names one file, but there are 2 filters\n"},
        {{"mono", "missing.dng", "--out", "x.dng", "--filter", "red", "--mix", "1,1,0"},
         "error: --out names one file, but there are 2 filters\n"},
        {{"mono", "missing.dng", "--out", "x.dng", "--filter", "red,green,blue,red", "--mix", "1,1,0"},
         "error: --out names one file, but there are 4 filters\n"},
        {{"mono", "m.dng", "--filter", "blue,red"}, "error: m_red.dng exists already; use --force to replace it\n"},
        {{"mono", "m.dng", "--out", "m.dng"}, "error: m.dng is one of the frames\n"},
        {{"mono", "m.dng", "--out", "m.dng", "--force"}, "error: m.dng is one of the frames\n"},
        {{"mono", "m.dng", "--out", "./sub/../m.dng", "--force"}, "error: ./sub/../m.dng is one of the frames\n"},
    };
    // The folder has to exist for ./sub/../m.dng to lead to m.dng on disk.
    fs::create_directories(d / "sub");
    for (const Case& c : cases) {
        const Outcome r = run_quirn(d, c.args);
        EXPECT_EQ(r.status, 1) << c.args.back();
        EXPECT_EQ(r.err, c.error);
        EXPECT_EQ(r.out, "");
    }
    // Nothing was written, nothing was touched.
    EXPECT_EQ(listing(d), (std::vector<std::string>{"m.dng", "m_red.dng", "sub"}));
    // The one-byte contents show that the files were not rewritten, which the listing alone could
    // not tell.
    EXPECT_EQ(slurp(d / "m_red.dng"), std::string(1, '\x09'));
    EXPECT_EQ(slurp(d / "m.dng"), std::string(1, '\x08'));
}

TEST(MonoCommand, AnExistingOutputIsReplacedOnlyWithForce) {
    const fs::path d = with_input("force", shifted_dng());
    ASSERT_TRUE(fixture::write_bytes(d / "a_green.dng", {1, 2}).ok());
    const Outcome refused = run_quirn(d, {"mono", "a.dng", "--filter", "green"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "error: a_green.dng exists already; use --force to replace it\n");
    // The refused run must leave the old two bytes alone; a name check made after opening the file
    // would already have emptied it.
    EXPECT_EQ(slurp(d / "a_green.dng"), std::string("\x01\x02", 2));

    const Outcome forced = run_quirn(d, {"mono", "a.dng", "--filter", "green", "--force", "--keep-fringes"});
    ASSERT_EQ(forced.status, 0) << forced.err;
    // Far more than the two bytes there before, so the file was really replaced by a picture.
    EXPECT_GT(fs::file_size(d / "a_green.dng"), 100000u);
    EXPECT_EQ(listing(d), (std::vector<std::string>{"a.dng", "a_green.dng"}));
}

TEST(MonoCommand, AFailedFileKeepsTheFilesBeforeIt) {
    // The second look's name holds a link to nowhere: it counts as free when the names are
    // tested, but the finished file is never moved over it (as over a file that appeared
    // meanwhile). The first file stays, the summary line is not written.
    const fs::path d = with_input("failing", shifted_dng());
    // fs::exists follows links and reports false for this one, while the directory entry itself is
    // taken. That separates the early name check from the final move.
    fs::create_symlink("nowhere/x.dng", d / "a_blue.dng");
    const Outcome r = run_quirn(d, {"mono", "a.dng", "--keep-fringes", "--filter", "red,blue"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: a_blue.dng exists already; use --force to replace it\n");
    const auto lines = lines_of(r.out);
    // Red is written and reported before blue fails, so its line is the whole output:
    // --keep-fringes drops the line-up line and the failure drops the summary.
    ASSERT_EQ(lines.size(), 1u) << r.out;
    expect_written(lines[0], d / "a_red.dng", "red (red 1.00, green 0.00, blue 0.00)");
    EXPECT_EQ(listing(d), (std::vector<std::string>{"a.dng", "a_blue.dng", "a_red.dng"}));
    // is_symlink looks at the entry and not at its target, so this holds for a dangling link and
    // shows that it was not replaced.
    EXPECT_TRUE(fs::is_symlink(d / "a_blue.dng"));
}

TEST(MergemonoCommand, TheOutputFolderMustExist) {
    const fs::path d = folder("mm_folder");
    const auto frames = junk_frames(d);
    // One name that does not exist and one that is a regular file; both get the same message. The
    // frames are junk, so this message also shows that the folder is tested before they are read.
    for (const std::string out : {"nowhere", "a.dng"}) {
        const Outcome r = run_quirn(d, args({"mergemono", "--out", out}, frames));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "error: " + out + " is not a folder\n");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(listing(d), (std::vector<std::string>{"a.dng", "b.dng"}));
}

TEST(MergemonoCommand, MonochromeNamesAreTestedBeforeTheMerge) {
    // Unreadable frames: an existing monochrome name is refused before any frame is read,
    // named after the colour DNG (also with --mono-only, which does not keep it).
    const fs::path d = folder("mm_names");
    const auto frames = junk_frames(d);
    fs::create_directories(d / "out");
    ASSERT_TRUE(fixture::write_bytes(d / "out" / "a_quirn_2x_yellow.dng", {5}).ok());
    // The tested name is built from the first frame's stem, _quirn, _2x for scale 2, and the look.
    // neutral is free and yellow is taken, so every look has to be tested, not just the first.
    const Outcome r = run_quirn(d, args({"mergemono", "--mono-only", "-s", "2", "--filter", "neutral,yellow", "--out",
                                         "out"},
                                        frames));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: out/a_quirn_2x_yellow.dng exists already; use --force to replace it\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(listing(d / "out"), (std::vector<std::string>{"a_quirn_2x_yellow.dng"}));
}

TEST(MergemonoCommand, MergesAndConverts) {
    const fs::path d = folder("mm_run");
    const auto frames = write_frames(d);
    fs::create_directories(d / "out");
    const Outcome r = run_quirn(d, args({"mergemono", "--out", "out", "--keep-noise", "--filter", "red"}, frames));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 4u) << r.out;
    const std::string merged = absolute_text(d / "out" / "a_quirn.dng") + " (1024 x 1024) in ";
    // rfind with position 0 can match at the start of the line alone, which makes it a prefix
    // test. The time after "in " varies and is left out.
    const auto at = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(merged, 0) == 0; });
    ASSERT_NE(at, lines.end()) << r.out;
    // Merge line, line-up, written file, summary. Being fatal, this check also guards the accesses
    // at[1] to at[3] below.
    ASSERT_EQ(lines.end() - at, 4) << r.out;  // the merge's last line, then the monochrome run
    // Either outcome of the line-up is accepted, since the test is about the order of the lines
    // and not about what this scene lets the command measure.
    EXPECT_TRUE(std::regex_match(at[1], lined_up) || at[1] == left_alone) << at[1];
    expect_written(at[2], d / "out" / "a_quirn_red.dng", "red (red 1.00, green 0.00, blue 0.00)");
    EXPECT_TRUE(std::regex_match(at[3], summary)) << at[3];
    EXPECT_EQ(listing(d / "out"), (std::vector<std::string>{"a_quirn.dng", "a_quirn_red.dng"}));
}

TEST(MergemonoCommand, MonoOnlyAtScaleTwoLeavesOnlyTheMonochromeFiles) {
    const fs::path d = folder("mm_only");
    const auto frames = write_frames(d);
    const Outcome r =
        run_quirn(d, args({"mergemono", "--mono-only", "--scale", "2", "--keep-noise", "--keep-fringes"}, frames));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = lines_of(r.out);
    // The frames are 1024 x 1024, doubled here. The line starts with "merged" instead of a path,
    // as the colour file is not kept.
    const auto at = std::find_if(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.rfind("merged (2048 x 2048) in ", 0) == 0; });
    ASSERT_NE(at, lines.end()) << r.out;
    // One line fewer than in the run above, because --keep-fringes leaves out the line-up.
    ASSERT_EQ(lines.end() - at, 3) << r.out;
    EXPECT_TRUE(starts_look(at[1], "neutral")) << at[1];
    EXPECT_EQ(at[1].substr(0, at[1].find("  ")), absolute_text(d / "a_quirn_2x_neutral.dng"));
    EXPECT_EQ(listing(d), (std::vector<std::string>{"a.dng", "a_quirn_2x_neutral.dng", "b.dng"}));
}

TEST(MergemonoCommand, MonoOnlyRemovesItsColourFileWhenTheMonochromeStepFails) {
    const fs::path d = folder("mm_fail");
    const auto frames = write_frames(d);
    // The monochrome file cannot be moved into place: its name holds a link to nowhere.
    fs::create_symlink("nowhere/x.dng", d / "a_quirn_neutral.dng");
    const Outcome r = run_quirn(d, args({"mergemono", "--mono-only", "--keep-noise"}, frames));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: a_quirn_neutral.dng exists already; use --force to replace it\n");
    // The merge itself finished, so a colour file had been made by the time the monochrome step
    // failed. The listing below shows that it is gone while the link is still there.
    EXPECT_NE(r.out.find("merged (1024 x 1024) in "), std::string::npos) << r.out;
    EXPECT_EQ(listing(d), (std::vector<std::string>{"a.dng", "a_quirn_neutral.dng", "b.dng"}));
}

TEST(MergemonoCommand, MonoOnlyNeverRemovesAFileItDidNotWrite) {
    // Files left by earlier runs beside the colour DNG (under an older temporary name with
    // this process's id, and an unfinished one): neither is taken for this run's, and
    // both are left as they were.
    const fs::path d = folder("mm_taken");
    const auto frames = junk_frames(d);
    const fs::path taken = d / ("a_quirn_" + std::to_string(getpid()) + ".tmp.dng");
    const fs::path left = d / ("a_quirn.dng." + std::to_string(getpid()) + ".0badf00d.part");
    ASSERT_TRUE(fixture::write_bytes(taken, {42, 43}).ok());
    ASSERT_TRUE(fixture::write_bytes(left, {44}).ok());
    // Called in this process and not through the binary, so getpid() above gives the same id that
    // the command sees. Fields not set here keep their defaults.
    Mergemono m;
    m.inputs = frames;
    m.out = d;
    m.mono_only = true;
    const Status s = run_mergemono(m);
    ASSERT_FALSE(s.ok());
    // The failure has to come from the unreadable frames. An "exists already" message would mean
    // that one of the leftover files had been taken for an output name.
    EXPECT_EQ(s.error().full().find("exists already"), std::string::npos) << s.error().full();
    EXPECT_EQ(slurp(taken), std::string("\x2a\x2b", 2));
    EXPECT_EQ(slurp(left), std::string("\x2c", 1));

    // A merge that fails after the name passed leaves nothing of its own.
    fs::remove(taken);
    // With the planted files gone, anything beside the two frames in the final listing would have
    // come from the runs themselves.
    fs::remove(left);
    const Status t = run_mergemono(m);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(listing(d), (std::vector<std::string>{"a.dng", "b.dng"}));
}
