/*
 * Checks which names count as raw files and how a list of paths is expanded into the files to work
 * on. The name test is a table of plain strings, so it needs no disk. The expansion tests build
 * small real folders with fresh_dir and touch, then compare the returned paths, or the error text,
 * with a list written by hand or sorted separately. The files hold a single byte, so the results
 * rest on names, folder entries and permissions, not on image data.
 */
#include "main/inputs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace quirn;

namespace {

// The process id keeps simultaneous runs apart; clearing the folder first drops what an earlier
// run with the same id left, which would otherwise turn up in the listings.
fs::path fresh_dir(const std::string& name) {
    fs::path d = fs::temp_directory_path() / ("quirn_inputs_" + std::to_string(::getpid())) / name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// The temporary stream closes at the end of the statement, so the file is complete before the next
// step lists it.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

std::vector<std::string> names(const std::vector<fs::path>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p.string());
    return out;
}

}  // namespace

TEST(IsRawFile, Table) {
    // The rules the rows pin down: the extension follows the last dot and ignores case, a leading
    // dot rules a name out, and a lowercase "_quirn" anywhere in the name does too, even before
    // ".tar.cr2", while "_QUIRN" does not.
    struct Case { const char* path; bool raw; };
    for (const Case& c : {
             Case{"a.dng", true}, Case{"A.NEF", true}, Case{"x.Nef", true}, Case{"x.nef2", false},
             Case{"x.ne", false}, Case{"x.tar.cr2", true}, Case{".x.dng", false}, Case{".dng", false},
             Case{"IMG_1_quirn.dng", false}, Case{"IMG_1_QUIRN.dng", true}, Case{"a_quirn_2x.dng", false},
             Case{"IMG_1.dng.part", false}, Case{"noext", false}, Case{"name.", false},
             Case{"dir/sub/photo.x3f", true}, Case{"photo.jpg", false}, Case{"x_quirn.tar.cr2", false},
             Case{"3fr.3FR", true}, Case{"a.iiq", true}, Case{"a.gpr", true}, Case{"a.eip", true},
             Case{"\xff\xfe.arw", true},
         }) {
        EXPECT_EQ(is_raw_file(c.path), c.raw) << c.path;
    }
    // Every extension of the table is taken, in any case.
    for (const char* e : {"3fr", "fff", "iiq", "dng", "arw", "sr2", "srf", "cr2", "cr3", "crw",
                          "nef", "nrw", "raf", "rw2", "raw", "rwl", "orf", "ori", "pef", "srw",
                          "erf", "mef", "mos", "mrw", "dcr", "kdc", "gpr", "cap", "eip", "x3f"}) {
        EXPECT_TRUE(is_raw_file(std::string("f.") + e)) << e;
        std::string upper = e;
        // std::toupper is defined for unsigned char values and EOF, so a plain char, which may be
        // negative, is cast first.
        for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_TRUE(is_raw_file("f." + upper)) << upper;
    }
}

TEST(ExpandInputs, FolderAndFiles) {
    const fs::path root = fresh_dir("example");
    const fs::path b = root / "b";
    fs::create_directories(b);
    touch(b / "c.NEF");
    touch(b / "a.arw");
    touch(b / ".x.dng");
    touch(b / "notes.txt");
    // This file is never created: a path that is not a folder is passed on without having to
    // exist.
    const fs::path a = root / "a.dng";
    auto r = expand_inputs({a, b});
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(names(r.value()), (std::vector<std::string>{a.string(), (b / "a.arw").string(), (b / "c.NEF").string()}));

    touch(b / "B.ARW");
    r = expand_inputs({b});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->front(), b / "B.ARW");  // capitals first
}

TEST(ExpandInputs, ByteOrder) {
    const fs::path d = fresh_dir("order");
    // Bytes compare as unsigned: '1' puts IMG_10 before IMG_9, '_' (0x5f) falls between 'Z' (0x5a)
    // and 'a' (0x61), and 0xc3 and 0xff come last. The literal after \xff is split because the hex
    // escape would otherwise take in the letters of "bad".
    const std::vector<std::string> files = {"IMG_9.CR2", "IMG_10.CR2", "img_1.cr2", "Z.dng", "_a.dng",
                                            "\xc3\xa9t\xc3\xa9.dng", "\xff" "bad.dng", "a.dng", "A.dng"};
    for (const auto& f : files) touch(d / f);
    auto r = expand_inputs({d});
    ASSERT_TRUE(r.ok());
    std::vector<std::string> got;
    for (const auto& p : *r) got.push_back(p.filename().string());
    EXPECT_EQ(got, (std::vector<std::string>{"A.dng", "IMG_10.CR2", "IMG_9.CR2", "Z.dng", "_a.dng", "a.dng",
                                             "img_1.cr2", "\xc3\xa9t\xc3\xa9.dng", "\xff" "bad.dng"}));
}

TEST(ExpandInputs, ManyFilesSortAsFew) {
    const fs::path d = fresh_dir("many");
    std::vector<std::string> want;
    for (int k = 0; k < 45; ++k) {
        // 101 is prime, so the 45 names are all different, and they are created out of order: k =
        // 3 gives f10 and k = 11 gives f3, which byte order lists as f10.dng, then f3.dng.
        const std::string n = fmt::format("f{}.dng", (k * 37) % 101);
        touch(d / n);
        want.push_back(n);
    }
    std::sort(want.begin(), want.end());
    auto r = expand_inputs({d});
    ASSERT_TRUE(r.ok());
    std::vector<std::string> got;
    for (const auto& p : *r) got.push_back(p.filename().string());
    EXPECT_EQ(got, want);
}

TEST(ExpandInputs, Failures) {
    const fs::path d = fresh_dir("fail");
    // Both names are filtered out, one by its marker and one by its last extension, so a folder
    // that is not empty still counts as having no raw files.
    touch(d / "IMG_1_quirn.dng");
    touch(d / "IMG_1.dng.part");
    auto r = expand_inputs({d});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), "no raw files in " + d.string());

    // The first failure ends the expansion, whatever comes after it.
    const fs::path good = fresh_dir("good");
    touch(good / "x.dng");
    r = expand_inputs({good, d, good});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "no raw files in " + d.string());

    if (::geteuid() != 0) {  // root may list any folder
        const fs::path closed = fresh_dir("closed");
        touch(closed / "x.dng");
        ::chmod(closed.c_str(), 0);
        r = expand_inputs({closed});
        ::chmod(closed.c_str(), 0755);
        // The mode is restored before this line because a failing ASSERT leaves the test at once,
        // and a folder without permissions could not be emptied later.
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().full(), "cannot open " + closed.string() + ": Permission denied (os error 13)");
    }
}

TEST(ExpandInputs, PassedOnUnchanged) {
    const fs::path d = fresh_dir("plain");
    touch(d / "notes.txt");
    touch(d / ".hidden.dng");
    touch(d / "x.dng");
    // The name filter applies to folder contents, not to paths given directly: a text file, a
    // hidden file, a missing file and a repeated one all come back in the order given.
    const std::vector<fs::path> args = {d / "notes.txt", d / ".hidden.dng", d / "missing.cr2", d / "x.dng", d / "x.dng"};
    auto r = expand_inputs(args);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), args);
    // A folder and a file inside it: both listed.
    r = expand_inputs({d, d / "x.dng"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), (std::vector<fs::path>{d / "x.dng", d / "x.dng"}));
    // No arguments give an empty list, not the error that a folder without raws gives.
    EXPECT_TRUE(expand_inputs({}).value().empty());
}

TEST(ExpandInputs, LinksAndSubfolders) {
    const fs::path d = fresh_dir("links");
    const fs::path raws = d / "raws";
    fs::create_directories(raws / "sub.dng");  // a sub-folder named like a raw is listed as one
    touch(raws / "b.dng");
    fs::create_directory_symlink(raws, d / "to_raws");
    fs::create_symlink(raws / "b.dng", d / "to_b.dng");
    // A link to a folder of raws is expanded like the folder.
    auto r = expand_inputs({d / "to_raws"});
    ASSERT_TRUE(r.ok()) << r.error().full();
    // The results keep the link's own path and are not resolved to the folder behind it.
    EXPECT_EQ(r.value(), (std::vector<fs::path>{d / "to_raws" / "b.dng", d / "to_raws" / "sub.dng"}));
    // A link to a file stays a file.
    r = expand_inputs({d / "to_b.dng"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), (std::vector<fs::path>{d / "to_b.dng"}));
}

TEST(ListRawFiles, ListingOrderAndFilter) {
    const fs::path d = fresh_dir("listing");
    for (const char* f : {"b.dng", "a.arw", "c.txt", ".d.dng"}) touch(d / f);
    auto got = list_raw_files(fs::directory_iterator(d));
    // Gathered in the iterator's own order, which is unspecified, so the comparison expects
    // list_raw_files to filter without sorting. It relies on two passes over an unchanged folder
    // agreeing.
    std::vector<fs::path> want;
    for (const auto& e : fs::directory_iterator(d))
        if (e.path().filename() == "b.dng" || e.path().filename() == "a.arw") want.push_back(e.path());
    EXPECT_EQ(got, want);
}
