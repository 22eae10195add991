// info and merge on the odd and damaged image files that Debian's packages ship as test
// data (Exif JPEGs of many cameras with their maker notes, JPEGs whose Exif is broken on
// purpose, TIFFs of every strip, tile and compression kind, CCITT streams): whether given
// by their own names or lying in a folder under raw names, each is one clear line, and
// nothing is written.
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
using quirn::testing::Outcome;
using quirn::testing::run_quirn;

namespace {

fs::path work_dir() {
    static const fs::path d = quirn::testing::fresh_work_dir("quirn_foreign_");
    return d;
}

struct CleanUp : ::testing::Environment {
    void TearDown() override { fs::remove_all(work_dir()); }
};
const auto* const kCleanUp = ::testing::AddGlobalTestEnvironment(new CleanUp);

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The files of golang-github-rwcarlsen-goexif-dev and golang-golang-x-image-dev, in a
// fixed order; empty when neither is installed.
std::vector<fs::path> debian_files() {
    const fs::path roots[] = {"/usr/share/gocode/src/github.com/rwcarlsen/goexif",
                              "/usr/share/gocode/src/golang.org/x/image/testdata",
                              "/usr/share/gocode/src/golang.org/x/image/ccitt/testdata"};
    std::vector<fs::path> out;
    for (const fs::path& root : roots) {
        if (!fs::is_directory(root)) continue;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            if (!e.is_regular_file()) continue;
            const std::string ext = e.path().extension().string();
            if (ext == ".jpg" || ext == ".tif" || ext == ".tiff" || ext.rfind(".ccitt", 0) == 0)
                out.push_back(e.path());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The info report of these files in this order: the LibRaw line, then per file one line
// that begins with its name, or that line and its two report lines.
void expect_one_line_each(const Outcome& r, const std::vector<std::string>& names) {
    const auto lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("LibRaw ", 0), 0u);
    size_t at = 1;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ASSERT_LT(at, lines.size());
        ASSERT_EQ(lines[at].rfind(name + ": ", 0), 0u) << lines[at];
        ++at;
        if (at < lines.size() && lines[at].rfind("  ", 0) == 0) {
            ASSERT_LT(at + 1, lines.size());
            EXPECT_EQ(lines[at + 1].rfind("  white balance ", 0), 0u);
            at += 2;
        }
    }
    EXPECT_EQ(at, lines.size()) << r.out;
}

}  // namespace

TEST(ForeignFiles, InfoByTheirOwnNamesGivesOneLineEach) {
    const auto files = debian_files();
    if (files.empty()) GTEST_SKIP() << "golang-github-rwcarlsen-goexif-dev and golang-golang-x-image-dev are missing";
    std::vector<std::string> args{"info"}, names;
    for (const fs::path& f : files) {
        args.push_back(f.string());
        names.push_back(f.string());
    }
    const Outcome r = run_quirn(work_dir(), args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: some files cannot be used\n");
    expect_one_line_each(r, names);
    EXPECT_TRUE(fs::is_empty(work_dir()));
}

TEST(ForeignFiles, UnderRawNamesInAFolderInfoAndMergeGiveOneLineEach) {
    const auto files = debian_files();
    if (files.empty()) GTEST_SKIP() << "golang-github-rwcarlsen-goexif-dev and golang-golang-x-image-dev are missing";
    // Named as a camera's files would be, so that the folder lists them all.
    const char* const kinds[] = {".dng", ".nef", ".cr2", ".arw", ".orf", ".raf"};
    const fs::path d = work_dir() / "folder";
    fs::create_directories(d);
    std::vector<std::string> names;
    for (size_t k = 0; k < files.size(); ++k) {
        const fs::path p = d / (std::string(3 - std::to_string(k).size(), '0') + std::to_string(k) + kinds[k % 6]);
        fs::copy_file(files[k], p);
        names.push_back(p.string());
    }
    const Outcome info = run_quirn(work_dir(), {"info", d.string()});
    EXPECT_EQ(info.status, 1);
    EXPECT_EQ(info.err, "error: some files cannot be used\n");
    expect_one_line_each(info, names);

    fixture::CfaDngOptions o;
    o.width = 96;
    o.height = 64;
    const fs::path good = work_dir() / "good.dng";
    ASSERT_TRUE(fixture::write_cfa_dng(good, o).ok());
    const fs::path out = work_dir() / "out";
    fs::create_directories(out);
    for (size_t k = 0; k < names.size(); ++k) {
        SCOPED_TRACE(files[k].string());
        // As the reference, and as the frame after it.
        for (const auto& pair : {std::vector<std::string>{good.string(), names[k]}, {names[k], good.string()}}) {
            const Outcome r = run_quirn(out, {"merge", pair[0], pair[1]});
            EXPECT_EQ(r.status, 1);
            const auto err = lines_of(r.err);
            ASSERT_EQ(err.size(), 1u) << r.err;
            EXPECT_EQ(err[0].rfind("error: ", 0), 0u) << r.err;
            EXPECT_NE(err[0].find(names[k]), std::string::npos) << r.err;
            EXPECT_TRUE(fs::is_empty(out));
        }
    }
}
