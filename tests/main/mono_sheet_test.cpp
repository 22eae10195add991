// `quirn mono --sheet` from end to end: the sheet's name and report, the looks it shows,
// and its name tested before the colour DNG is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "../preview/sheet_oracle.hpp"
#include "color_dng.hpp"
#include "run_quirn.hpp"

namespace fs = std::filesystem;
using namespace quirn;
using quirn::testing::run_quirn;
using quirn::testing::slurp;

namespace {

// A fresh folder per test holding a.dng, a 1200 x 800 colour DNG of soft gradients.
class MonoSheet : public ::testing::Test {
protected:
    // The test's name goes into the folder name, so tests running side by side do not share files.
    // Red runs from 0.1 to almost 0.6 across and green from 0.15 to almost 0.45 down, with blue at
    // 0.3, all well short of white.
    void SetUp() override {
        auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = quirn::testing::fresh_work_dir(std::string("quirn_mono_sheet_") + info->name() + "_");
        ColorDng dng = fixture::make_color_dng(
            1200, 800,
            [](size_t x, size_t y) { return std::array{0.1f + 0.5f * x / 1200, 0.15f + 0.3f * y / 800, 0.3f}; },
            fixture::merged_meta(1200, 800));
        ASSERT_TRUE(fixture::write_color_dng(dir / "a.dng", dng));
    }
    // Runs after a failed ASSERT too, so a failing test leaves no folder behind.
    void TearDown() override { fs::remove_all(dir); }

    // Sorted because directory_iterator promises no order. Comparing the whole list also catches a
    // stray file that a check for one name would miss.
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path dir;
};

// x and y must lie inside the picture, as nothing checks them here. At a width of 2480, pixel
// (1548, 728) starts at byte (728 * 2480 + 1548) * 3 = 5420964. The bound of 250 leaves room for
// JPEG loss.
bool white(const test::DecodedJpeg& j, int x, int y) {
    const uint8_t* p = &j.rgb[(size_t(y) * j.width + x) * 3];
    return p[0] > 250 && p[1] > 250 && p[2] > 250;
}

}  // namespace

TEST_F(MonoSheet, WritesTheSheetAndPrintsItsPath) {
    auto r = run_quirn(dir, {"mono", "a.dng", "--sheet"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The printed path is the resolved one, so the expected folder goes through canonical too, in
    // case dir is reached through a link.
    EXPECT_EQ(r.out, (fs::canonical(dir) / "a_filters.jpg").string() + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(listing(), (std::vector<std::string>{"a.dng", "a_filters.jpg"}));
    auto j = test::decode_jpeg_file(dir / "a_filters.jpg");
    ASSERT_EQ(j.error, "");
    // Blocks of 2: thumbnails of 600 x 400, seven of them in two rows.
    EXPECT_EQ(j.width, 4 * 616 + 16);
    EXPECT_EQ(j.height, 2 * 464 + 16);
    EXPECT_EQ(j.subsampling, TJSAMP_444);
    // x = 1548 is in the third column and y = 728 in the second row: look 4 + 3 = 7. The next
    // probe is one column of 616 further on, at x = 2164.
    EXPECT_FALSE(white(j, 16 + 2 * 616 + 300, 464 + 64 + 200));  // blue, the seventh
    EXPECT_TRUE(white(j, 16 + 3 * 616 + 300, 464 + 64 + 200));   // no eighth
}

TEST_F(MonoSheet, TheMixIsTheEighthAndOutNamesTheSheet) {
    auto r = run_quirn(dir, {"mono", "a.dng", "--sheet", "--mix", "0.6,0.4,0", "--out", "look.jpg"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, (fs::canonical(dir) / "look.jpg").string() + "\n");
    EXPECT_EQ(listing(), (std::vector<std::string>{"a.dng", "look.jpg"}));
    auto j = test::decode_jpeg_file(dir / "look.jpg");
    ASSERT_EQ(j.error, "");
    EXPECT_FALSE(white(j, 16 + 3 * 616 + 300, 464 + 64 + 200));
}

TEST_F(MonoSheet, AnExistingSheetNeedsForce) {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // program starts.
    std::ofstream(dir / "a_filters.jpg") << "earlier";
    auto r = run_quirn(dir, {"mono", "a.dng", "--sheet"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: a_filters.jpg exists already; use --force to replace it\n");
    EXPECT_EQ(slurp(dir / "a_filters.jpg"), "earlier");
    r = run_quirn(dir, {"mono", "a.dng", "--sheet", "--force"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::decode_jpeg_file(dir / "a_filters.jpg").error, "");
    EXPECT_EQ(listing(), (std::vector<std::string>{"a.dng", "a_filters.jpg"}));
}

TEST_F(MonoSheet, TheNameIsTestedBeforeTheInputIsRead) {
    std::ofstream(dir / "b.dng") << "not a DNG";
    std::ofstream(dir / "b_filters.jpg") << "earlier";
    auto r = run_quirn(dir, {"mono", "b.dng", "--sheet"});
    EXPECT_EQ(r.status, 1);
    // Reading b.dng first would have given the "cannot use" error tested below, so this message
    // proves the order.
    EXPECT_EQ(r.err, "error: b_filters.jpg exists already; use --force to replace it\n");
    // Force lets an old sheet be replaced, but not the input itself.
    r = run_quirn(dir, {"mono", "a.dng", "--sheet", "--out", "a.dng", "--force"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: a.dng is one of the frames\n");
    // A file that is not a colour DNG: its error, and no sheet.
    r = run_quirn(dir, {"mono", "b.dng", "--sheet", "--out", "c.jpg"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("error: cannot use b.dng")) << r.err;
    EXPECT_FALSE(fs::exists(dir / "c.jpg"));
}

TEST_F(MonoSheet, AMissingFolderIsTheWritersError) {
    auto r = run_quirn(dir, {"mono", "a.dng", "--sheet", "--out", "gone/s.jpg"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: cannot write gone/s.jpg: No such file or directory (os error 2)\n");
    // The missing folder is not created either.
    EXPECT_EQ(listing(), (std::vector<std::string>{"a.dng"}));
}
