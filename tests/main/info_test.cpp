// The info command end to end: the real binary on fixture files.
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "dng_fixture.hpp"
#include "run_quirn.hpp"
#include "raw_bridge/raw_bridge.hpp"

namespace fs = std::filesystem;
using namespace quirn;
using quirn::fixture::CfaDngOptions;

namespace {

using quirn::testing::Outcome;
using quirn::testing::run_quirn;
using quirn::testing::slurp;

fs::path work_dir() {
    static const fs::path d = quirn::testing::fresh_work_dir("quirn_info_");
    return d;
}


// A frame of three flat levels, each over a third of the tiles and none noisy: the fit
// finds no slope and no intercept, so shot falls to 1e-6 and read to half a raw level.
// The rows below the last whole tile hold a ramp up to 16000, so that the top of the
// histogram holds no clear pile.
std::vector<uint16_t> flat_thirds(const CfaDngOptions& o) {
    std::vector<uint16_t> s(o.width * o.height);
    const size_t tiled = o.height / 16 * 16;
    for (size_t y = 0; y < o.height; ++y)
        for (size_t x = 0; x < o.width; ++x) {
            const size_t third = 3 * x / o.width;
            const size_t k = (y - std::min(y, tiled)) * o.width + x;
            s[y * o.width + x] = y < tiled ? static_cast<uint16_t>(2000 + 3000 * third)
                                           : static_cast<uint16_t>(9000 + k * 7000 / (o.width * (o.height - tiled)));
        }
    return s;
}

const std::string kLibRaw = std::string("LibRaw ") + reader_version() + "\n";

}  // namespace

TEST(Info, GoodAndBadFiles) {
    const fs::path d = work_dir();
    CfaDngOptions o;
    o.width = 480;
    o.height = 392;  // 30 x 24 tiles, 240 to a level
    o.black_rows = o.black_cols = 2;
    o.black = {512, 512, 512, 512};
    o.as_shot_neutral = std::array<double, 3>{0.5, 1, 0.25};
    o.make = "Quirn";
    o.unique_model = "Quirn Test Body";
    ASSERT_TRUE(fixture::write_cfa_dng(d / "good.dng", o, flat_thirds(o)).ok());
    auto bytes = fixture::cfa_dng_bytes(CfaDngOptions{}).value();
    bytes.resize(bytes.size() / 2);
    ASSERT_TRUE(fixture::write_bytes(d / "damaged.dng", bytes).ok());
    ASSERT_TRUE(fixture::write_cfa_dng(d / "small.dng", CfaDngOptions{}).ok());

    const Outcome r = run_quirn({"info", (d / "good.dng").string(), (d / "damaged.dng").string(),
                             (d / "missing.nef").string(), (d / "small.dng").string()});
    EXPECT_EQ(r.status, 1);
    // used up to: 512 + 0.983 x (16383 - 512) = 16113.19; read: 0.5 / 15871 = 3.15e-5.
    // The small frame has no bins: shot 1e-4, read sqrt(1e-6) = 1e-3.
    EXPECT_EQ(r.out, kLibRaw +
                         d.string() + "/good.dng: Quirn Test Body\n"
                         "  480 x 392, RGGB, black [512.0, 512.0, 512.0, 512.0], white 16383, used up to 16113\n"
                         "  white balance [2.0, 1.0, 4.0], noise 1.00e-6 shot, 3.15e-5 read\n" +
                         d.string() + "/damaged.dng: LibRaw cannot decode this file (Input/output error)\n"
                         "cannot read " + d.string() + "/missing.nef: No such file or directory (os error 2)\n" +
                         d.string() + "/small.dng: Quirn Fixture\n"
                         "  64 x 64, RGGB, black [0.0, 0.0, 0.0, 0.0], white 16383, used up to 16104\n"
                         "  white balance [1.0, 1.0, 1.0], noise 1.00e-4 shot, 1.00e-3 read\n");
    // The library's own note on the cut file ("unknown file: Unexpected end of file",
    // naming no file) stays quiet: quirn's line above says it all.
    EXPECT_EQ(r.err, "error: some files cannot be used\n");
}

TEST(Info, FolderOfFiles) {
    const fs::path d = work_dir() / "folder";
    fs::create_directories(d);
    CfaDngOptions o;
    o.make = "Quirn";
    o.model = "Two";
    o.cfa = {2, 1, 1, 0};
    o.white = 4095;
    o.black = {256};
    ASSERT_TRUE(fixture::write_cfa_dng(d / "b.DNG", o).ok());
    ASSERT_TRUE(fixture::write_cfa_dng(d / "a.dng", o).ok());
    ASSERT_TRUE(fixture::write_cfa_dng(d / "x_quirn.dng", o).ok());
    const Outcome r = run_quirn({"info", d.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // 256 + 0.983 x (4095 - 256) = 4029.7
    const std::string frame = ": Quirn Two\n  64 x 64, BGGR, black [256.0, 256.0, 256.0, 256.0], white 4095, used up to 4030\n"
                              "  white balance [1.0, 1.0, 1.0], noise 1.00e-4 shot, 1.00e-3 read\n";
    EXPECT_EQ(r.out, kLibRaw + (d / "a.dng").string() + frame + (d / "b.DNG").string() + frame);
}

TEST(Info, ListingFailureEndsBeforeAnyFile) {
    const fs::path d = work_dir() / "empty";
    fs::create_directories(d);
    ASSERT_TRUE(fixture::write_cfa_dng(work_dir() / "first.dng", CfaDngOptions{}).ok());
    const Outcome r = run_quirn({"info", (work_dir() / "first.dng").string(), d.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kLibRaw);
    EXPECT_EQ(r.err, "error: no raw files in " + d.string() + "\n");
}

TEST(Info, BadInputMessages) {
    const fs::path d = work_dir() / "bad";
    fs::create_directories(d / "folder.nef");
    ASSERT_TRUE(fixture::write_bytes(d / "empty.dng", {}).ok());
    ASSERT_TRUE(fixture::write_bytes(d / "random.cr2", fixture::random_bytes(5000, 11)).ok());
    ASSERT_TRUE(fixture::write_bytes(d / "linear.dng", fixture::linear_raw_dng_bytes()).ok());
    CfaDngOptions xtrans;
    xtrans.cfa_rows = xtrans.cfa_cols = 6;
    xtrans.cfa = {1, 1, 0, 1, 1, 2, 1, 1, 2, 1, 1, 0, 2, 0, 1, 0, 2, 1,
                  1, 1, 2, 1, 1, 0, 1, 1, 0, 1, 1, 2, 0, 2, 1, 2, 0, 1};
    xtrans.width = xtrans.height = 48;
    ASSERT_TRUE(fixture::write_cfa_dng(d / "xtrans.dng", xtrans).ok());
    CfaDngOptions black;
    black.black = {5000};
    black.white = 4095;
    ASSERT_TRUE(fixture::write_cfa_dng(d / "black.dng", black).ok());
    // Listed from the folder, in byte order; the sub-folder named like a raw is read as a file.
    const std::string p = d.string() + "/";
    const Outcome r = run_quirn({"info", d.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kLibRaw +
                         p + "black.dng: implausible black (5000) and white (4095) levels\n" +
                         p + "empty.dng: LibRaw cannot decode this file (Input/output error)\n" +
                         "cannot read " + p + "folder.nef: Is a directory (os error 21)\n" +
                         p + "linear.dng: not a mosaic raw (already demosaiced, or a reduced-size raw)\n" +
                         p + "random.cr2: LibRaw cannot decode this file (Unsupported file format or not RAW file)\n" +
                         p + "xtrans.dng: this sensor does not have a Bayer pattern; only Bayer sensors are supported so far\n");
    EXPECT_EQ(r.err, "error: some files cannot be used\n");
}
