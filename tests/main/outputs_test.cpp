/*
 * Checks how an output path is derived from an input's name and how it is accepted or refused
 * before any work. The naming tests are plain tables that touch no files. The check_output tests
 * build real files, links and folders in a fresh folder each, because the answers depend on what
 * is on disk, and compare the whole error text. Where a refusal must hold regardless of force,
 * both values are tried or force is set.
 */
#include "main/outputs.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace quirn;

namespace {

// The process id keeps two runs of the tests apart, and the name keeps the tests of one run apart.
// Clearing the folder first matters when an id comes round again, as the tests expect exact
// contents.
fs::path fresh_dir(const std::string& name) {
    fs::path d = fs::temp_directory_path() / ("quirn_outputs_" + std::to_string(::getpid())) / name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

}  // namespace

// Only the last dot of the last component starts an extension, and a leading dot does not:
// "a.b.ARW" gives "a.b" and ".x" stays whole. A trailing "/" or "/." is passed over, so "a/b.c/."
// gives "b", while ".." has no stem. A byte that is not UTF-8 becomes U+FFFD.
TEST(FileStem, Table) {
    struct Case { const char* path; const char* stem; };
    for (const Case& c : {Case{"a.b.ARW", "a.b"}, Case{".x", ".x"}, Case{"name.", "name"}, Case{"IMG_1.ARW", "IMG_1"},
                          Case{"dir/IMG_2.CR2", "IMG_2"}, Case{"dir.d/noext", "noext"}, Case{"", ""}, Case{"/", ""},
                          Case{"a/..", ""}, Case{"..", ""}, Case{"a/b/", "b"}, Case{"a/b.c/.", "b"},
                          Case{".", ""}, Case{"..x.y", "..x"}, Case{"\xff.dng", "\xEF\xBF\xBD"}}) {
        EXPECT_EQ(file_stem(c.path), c.stem) << c.path;
    }
}

TEST(DefaultOutputName, Table) {
    EXPECT_EQ(default_output_name("IMG_1.ARW", 1), fs::path("IMG_1_quirn.dng"));
    EXPECT_EQ(default_output_name("IMG_1.ARW", 2), fs::path("IMG_1_quirn_2x.dng"));
    // The input's folder is dropped, so the name alone does not place the output beside the input.
    EXPECT_EQ(default_output_name("/photos/day/a.b.nef", 1), fs::path("a.b_quirn.dng"));
    // An empty stem still gives a usable name, made of the suffix alone.
    EXPECT_EQ(default_output_name("/", 1), fs::path("_quirn.dng"));
    EXPECT_EQ(default_output_name("", 2), fs::path("_quirn_2x.dng"));
}

TEST(JoinPath, Table) {
    EXPECT_EQ(join_path("", "x.dng"), fs::path("x.dng"));
    EXPECT_EQ(join_path("out", "x.dng"), fs::path("out/x.dng"));
    // A folder that already ends in a slash gives the same path as one that does not.
    EXPECT_EQ(join_path("out/", "x.dng"), fs::path("out/x.dng"));
    EXPECT_EQ(join_path("/a/b", "c_quirn.dng"), fs::path("/a/b/c_quirn.dng"));
}

TEST(CheckOutput, Cases) {
    const fs::path d = fresh_dir("check");
    const fs::path in1 = d / "in1.dng", in2 = d / "in2.dng", out = d / "out.dng";
    touch(in1);
    touch(in2);
    const std::vector<fs::path> inputs = {in1, in2};

    EXPECT_TRUE(check_output(out, inputs, false).ok());  // free
    touch(out);
    auto r = check_output(out, inputs, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), out.string() + " exists already; use --force to replace it");
    EXPECT_TRUE(check_output(out, inputs, true).ok());

    // One of the inputs, also by another spelling or through a link, also with force.
    fs::create_symlink(in2, d / "link.dng");
    // The system resolves ".." through "sub", so that folder must exist before this spelling can
    // lead to in2.dng.
    const fs::path other = d / "." / "sub" / ".." / "in2.dng";
    fs::create_directories(d / "sub");
    for (const fs::path& same : {in2, other, d / "link.dng"}) {
        // These files all exist, so without force the message also shows that the match with an
        // input is reported ahead of "exists already".
        for (bool force : {false, true}) {
            r = check_output(same, inputs, force);
            ASSERT_FALSE(r.ok()) << same;
            EXPECT_EQ(r.error().full(), same.string() + " is one of the frames");
        }
    }
    // An input written through a link matches the output's real file.
    r = check_output(in2, {d / "link.dng"}, true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), in2.string() + " is one of the frames");

    // An input that cannot be resolved, met before any match.
    r = check_output(out, {d / "gone.dng", in1}, true);
    ASSERT_FALSE(r.ok());
    // out exists and force is set, so the input that cannot be resolved is the sole reason to
    // refuse.
    EXPECT_EQ(r.error().full(), "cannot read " + (d / "gone.dng").string() + ": No such file or directory (os error 2)");
}

TEST(CheckOutput, NamesThatCannotBeWritten) {
    // Refused before any work, with or without force; the trial leaves nothing behind.
    const fs::path d = fresh_dir("unwritable");
    fs::create_directories(d / "sub");
    touch(d / "file");
    struct Case {
        fs::path path;
        std::string error;
    };
    const std::string no_name = "the output needs a file name";
    // The ending decides the error: "sub/" has no last name, while "sub" names a folder and gets
    // the system's own error, even without force, where "exists already" might be expected.
    for (const Case& c : {Case{"", no_name}, Case{d / "sub/", no_name}, Case{d / "sub" / ".", no_name},
                          Case{d / "..", no_name},
                          Case{d / "sub", "cannot write " + (d / "sub").string() + ": Is a directory (os error 21)"},
                          Case{d / "no" / "x.dng", "cannot write " + (d / "no" / "x.dng").string() +
                                                        ": No such file or directory (os error 2)"},
                          Case{d / "file" / "x.dng",
                               "cannot write " + (d / "file" / "x.dng").string() + ": Not a directory (os error 20)"}}) {
        for (bool force : {false, true}) {
            const Status r = check_output(c.path, {}, force);
            ASSERT_FALSE(r.ok()) << c.path;
            EXPECT_EQ(r.error().full(), c.error) << c.path;
        }
    }
    // Just the two entries made above may remain, and "sub" must still be empty.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(d)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"file", "sub"}));
    EXPECT_TRUE(fs::is_empty(d / "sub"));
}

TEST(CheckOutput, FolderThatCannotBeWritten) {
    const fs::path d = fresh_dir("locked");
    // Everyone may still list and enter the folder, so the missing write permission is what makes
    // the check fail, whichever user the child runs as.
    fs::permissions(d, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                           fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    // Giving up root cannot be undone, so it happens in the child alone. Exit codes 3 and 4 tell a
    // failed setuid and an output wrongly accepted apart from the expected 0.
    auto child = [&] {
        // Root passes every permission check: the child gives up its rights first.
        if (geteuid() == 0 && setuid(65534) != 0) _exit(3);
        const Status r = check_output(d / "x.dng", {}, true);
        if (r.ok()) _exit(4);
        fprintf(stderr, "%s\n", r.error().full().c_str());
        _exit(0);
    };
    // The expected text is a regular expression matched against the child's standard error, hence
    // the escaped brackets.
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0),
                "cannot write " + (d / "x.dng").string() + ": Permission denied \\(os error 13\\)");
    // With write permission back, the folder can be cleared again by a later run.
    fs::permissions(d, fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(d));
}
