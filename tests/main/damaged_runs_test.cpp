// info and merge on damaged files end to end: one clear line per file, never a crash,
// a hang or a file left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "dng_fixture.hpp"
#include "run_quirn.hpp"

namespace fs = std::filesystem;
using namespace quirn;
using quirn::fixture::CfaDngOptions;
using quirn::testing::Outcome;
using quirn::testing::run_quirn;

namespace {

// The folder is made on the first call; later calls, the one in TearDown included, get the same
// path.
fs::path work_dir() {
    static const fs::path d = quirn::testing::fresh_work_dir("quirn_damaged_runs_");
    return d;
}

struct CleanUp : ::testing::Environment {
    void TearDown() override { fs::remove_all(work_dir()); }
};
// Registering while globals are initialised puts this before any test runs. GoogleTest takes
// ownership of the environment, so nothing here deletes it, and calls its TearDown once after the
// last test.
const auto* const kCleanUp = ::testing::AddGlobalTestEnvironment(new CleanUp);

// Pads to three digits: 7 gives "007.dng" and 12 gives "012.dng". The min keeps the unsigned
// subtraction from wrapping for longer numbers, but "1000.dng" would sort before "999.dng", so
// name order equals index order only up to 999.
std::string fmt_index(size_t k) {
    std::string s = std::to_string(k);
    return std::string(3 - std::min<size_t>(3, s.size()), '0') + s + ".dng";
}

// The newline that ends the text adds no empty last line: "error: x\n" gives one line and empty
// text gives none. The counts in both tests rely on this.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> layouts() {
    CfaDngOptions plain;
    plain.width = 48;
    plain.height = 32;
    CfaDngOptions rich = plain;
    rich.black_rows = rich.black_cols = 2;
    rich.black = {510, 512, 514, 516};
    rich.crop = std::array<uint32_t, 4>{2, 2, 40, 28};
    rich.unique_model = "Quirn Fixture";
    rich.captured = "2024:05:17 14:03:59";
    rich.iso = 200;
    CfaDngOptions xtrans = plain;
    xtrans.cfa_rows = xtrans.cfa_cols = 6;
    xtrans.cfa = {1, 1, 0, 1, 1, 2, 1, 1, 2, 1, 1, 0, 2, 0, 1, 0, 2, 1,
                  1, 1, 2, 1, 1, 0, 1, 1, 0, 1, 1, 2, 0, 2, 1, 2, 0, 1};
    // 48 is a whole number of 6-photosite pattern repeats both ways; the height of 32 copied from
    // plain is not.
    xtrans.width = xtrans.height = 48;
    return {{"plain", fixture::cfa_dng_bytes(plain).value()},
            {"rich", fixture::cfa_dng_bytes(rich).value()},
            {"xtrans", fixture::cfa_dng_bytes(xtrans).value()},
            {"linear", fixture::linear_raw_dng_bytes(24, 16)}};
}

}  // namespace

TEST(DamagedRuns, InfoGivesOneLinePerDamagedFile) {
    for (const auto& [layout, good] : layouts()) {
        SCOPED_TRACE(layout);
        const fs::path d = work_dir() / ("info_" + layout);
        fs::create_directories(d);
        const auto variants = fixture::damaged_variants(good);
        std::vector<std::string> names;
        for (size_t k = 0; k < variants.size(); ++k) {
            // Zero-padded, so that the folder's order is the order of the variants.
            names.push_back(fmt_index(k));
            ASSERT_TRUE(fixture::write_bytes(d / names.back(), variants[k].bytes).ok());
        }
        const Outcome r = run_quirn({"info", d.string()});
        // The status is for the whole run, so it is 1 even when some variants in the folder can
        // still be read.
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "error: some files cannot be used\n");
        // Each file in turn: one line that names it, or its three report lines.
        const auto lines = lines_of(r.out);
        ASSERT_FALSE(lines.empty());
        // rfind with position 0 can match only at the very start, so this is a prefix test.
        EXPECT_EQ(lines[0].rfind("LibRaw ", 0), 0u);
        // Index of the next unread line, just past the LibRaw line. A file with a report moves it
        // by three, any other by one: other, report, other goes 1, 2, 5, 6, and six lines must
        // then have been printed.
        size_t at = 1;
        for (size_t k = 0; k < names.size(); ++k) {
            SCOPED_TRACE(variants[k].name);
            ASSERT_LT(at, lines.size());
            const std::string path = (d / names[k]).string();
            ASSERT_EQ(lines[at].rfind(path + ": ", 0), 0u) << lines[at];
            ++at;
            // Two leading spaces mark a report line, which cannot be mistaken for the next file's
            // line because that begins with its path.
            if (at < lines.size() && lines[at].rfind("  ", 0) == 0) {
                ASSERT_LT(at + 1, lines.size());
                EXPECT_EQ(lines[at + 1].rfind("  white balance ", 0), 0u);
                at += 2;
            }
        }
        // Catches surplus lines after the last file, which the loop never looks at.
        EXPECT_EQ(at, lines.size()) << r.out;
    }
}

TEST(DamagedRuns, MergeEndsWithOneErrorLineAndWritesNothing) {
    CfaDngOptions o;
    o.width = 48;
    o.height = 32;
    const auto good = fixture::cfa_dng_bytes(o).value();
    const fs::path d = work_dir() / "merge";
    // The runs start in this folder, apart from the input frames, so that it stays empty unless a
    // run leaves something behind.
    fs::create_directories(d / "out");
    ASSERT_TRUE(fixture::write_bytes(d / "a.dng", good).ok());
    for (const auto& v : fixture::damaged_variants(good)) {
        SCOPED_TRACE(v.name);
        // b.dng is replaced for each variant while a.dng stays intact, so a failure can only come
        // from the damaged frame or the small size.
        ASSERT_TRUE(fixture::write_bytes(d / "b.dng", v.bytes).ok());
        // The damaged frame second and as the reference.
        for (const auto& order : {std::vector<std::string>{"a.dng", "b.dng"}, {"b.dng", "a.dng"}}) {
            const Outcome r = run_quirn(d / "out", {"merge", (d / order[0]).string(), (d / order[1]).string()});
            EXPECT_EQ(r.status, 1);
            const auto err = lines_of(r.err);
            // Must stop the test on failure, since err[0] is read next.
            ASSERT_EQ(err.size(), 1u) << r.err;
            EXPECT_EQ(err[0].rfind("error: ", 0), 0u) << r.err;
            // Either the frame is named, or the frames are too small to align.
            EXPECT_TRUE(err[0].find((d / "b.dng").string()) != std::string::npos ||
                        err[0] == "error: the frames are too small to align (48 x 32)")
                << err[0];
            // Checked after each run, so that a leftover is reported under the variant that caused
            // it.
            EXPECT_TRUE(fs::is_empty(d / "out"));
        }
    }
}
