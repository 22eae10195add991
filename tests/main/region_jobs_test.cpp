// The region jobs of a merge: the grid of regions, the preview grid, the tile codes, the
// progress line, the stop at the first failure, and whole runs written into a DNG that
// LibRaw decodes back.
#include <gtest/gtest.h>
#include <libraw/libraw.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "base/pool.hpp"
#include "burst.hpp"
#include "dng/dng.hpp"
#include "main/region_jobs.hpp"
#include "merge/merge.hpp"

namespace fs = std::filesystem;

namespace quirn {
namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// A fresh folder per test, removed at the end.
class TempDir {
public:
    TempDir() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        std::replace(name.begin(), name.end(), '/', '_');
        path_ = fs::temp_directory_path() / ("quirn-regions-" + std::to_string(::getpid()) + "-" + name);
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

DngMeta picture_meta(size_t w, size_t h) {
    DngMeta m;
    m.make = "Quirn";
    m.model = "Synthetic Burst";
    m.width = w;
    m.height = h;
    m.cfa = {0, 1, 1, 2};
    m.black = {512, 512, 512, 512};
    m.white = 16383;
    m.used_up_to = 16383;
    m.crop = {0, 0, w, h};
    m.wb = {2.0f, 1.0f, 1.5f};
    m.xyz_to_cam = {0.6844f, -0.0996f, -0.0856f, -0.3876f, 1.1761f, 0.2396f, -0.0593f, 0.1772f, 0.6198f};
    return m;
}

// The stored code of a linear value, written out here as the rule states it: in 32-bit
// float, the two additions in that order, clamped, truncated toward zero, NaN 0.
uint16_t reference_code(float v) {
    if (std::isnan(v)) return 0;
    volatile float scaled = v * 64511.0f;  // no fused multiply-add
    volatile float plus_black = scaled + 1024.0f;
    const float c = std::clamp(plus_black + 0.5f, 0.0f, 65535.0f);
    return static_cast<uint16_t>(std::trunc(c));
}

// The red, green and blue codes of a DNG's whole picture, as LibRaw decodes its tiles.
std::vector<uint16_t> decoded_picture(const fs::path& path, size_t w, size_t h) {
    LibRaw lr;
    if (lr.open_file(path.c_str()) != LIBRAW_SUCCESS || lr.unpack() != LIBRAW_SUCCESS) {
        ADD_FAILURE() << "LibRaw cannot decode " << path;
        return {};
    }
    const auto& rd = lr.imgdata.rawdata;
    EXPECT_EQ(rd.sizes.raw_width, w);
    EXPECT_EQ(rd.sizes.raw_height, h);
    EXPECT_EQ(lr.imgdata.idata.colors, 3);
    const size_t pitch = rd.sizes.raw_pitch / 2;
    std::vector<uint16_t> out(w * h * 3);
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x)
            for (size_t c = 0; c < 3; ++c) {
                uint16_t v = 0;
                if (rd.color3_image) v = rd.color3_image[y * (pitch / 3) + x][c];
                else if (rd.color4_image) v = rd.color4_image[y * (pitch / 4) + x][c];
                else ADD_FAILURE() << "no three-colour raw image";
                out[(y * w + x) * 3 + c] = v;
            }
    return out;
}

// A stand-in for the merge of a region, its values fixed by the absolute output pixel
// (X, Y): red follows X, green Y, blue both, so that every pixel shows where it came from.
float standin_value(size_t X, size_t Y, size_t c) {
    switch (c) {
        case 0: return float(X % 4000) / 4000.0f;
        case 1: return float(Y % 3000) / 3000.0f;
        default: return float((X + 7 * Y) % 5003) / 5003.0f;
    }
}

ColorImage standin_merge(const MergeInput&, size_t y, size_t x, size_t w, size_t h, const MergeSettings& s) {
    const size_t k = s.scale;
    ColorImage out(w * k, h * k);
    for (size_t c = 0; c < 3; ++c)
        out[c] = Plane::from_fn(w * k, h * k, [&](size_t i, size_t j) { return standin_value(k * x + i, k * y + j, c); });
    return out;
}

MergeInput standin_input(size_t w, size_t h) {
    MergeInput in;
    in.meta = picture_meta(w, h);
    return in;
}

// The percentages of the progress lines in a captured text of "\rmerging {:3}%" lines.
std::vector<int> percentages(const std::string& text) {
    std::vector<int> out;
    size_t at = 0;
    const std::string head = "\rmerging ";
    while ((at = text.find(head, at)) != std::string::npos) {
        const std::string field = text.substr(at + head.size(), 4);
        EXPECT_EQ(field.back(), '%') << "a field of three characters, then %: " << field;
        out.push_back(std::stoi(field.substr(0, 3)));
        at += head.size();
    }
    return out;
}

// ---- The grid of regions ----------------------------------------------------------

struct GridCase {
    size_t width, height, scale;
    size_t step, across, down;
    size_t last_width, last_height;  // of the bottom-right region
};

class RegionGrid : public ::testing::TestWithParam<GridCase> {};

TEST_P(RegionGrid, CornersRowByRowOnTheStep) {
    const GridCase g = GetParam();
    EXPECT_EQ(region_step(g.scale), g.step);
    const std::vector<RegionCorner> corners = region_corners(g.width, g.height, g.scale);
    ASSERT_EQ(corners.size(), g.across * g.down);
    for (size_t k = 0; k < corners.size(); ++k)
        EXPECT_EQ(corners[k], (RegionCorner{(k % g.across) * g.step, (k / g.across) * g.step})) << k;
    const RegionCorner last = corners.back();
    EXPECT_EQ(std::min(g.step, g.width - last.x), g.last_width);
    EXPECT_EQ(std::min(g.step, g.height - last.y), g.last_height);
}

INSTANTIATE_TEST_SUITE_P(Pictures, RegionGrid,
                         ::testing::Values(GridCase{6000, 4000, 2, 512, 12, 8, 368, 416},
                                           GridCase{6000, 4000, 1, 1024, 6, 4, 880, 928},
                                           GridCase{1024, 1024, 1, 1024, 1, 1, 1024, 1024},
                                           GridCase{1024, 1024, 2, 512, 2, 2, 512, 512},
                                           GridCase{1025, 2049, 1, 1024, 2, 3, 1, 1}));

// ---- The preview grid -----------------------------------------------------------

struct PreviewCase {
    size_t width, height;
    size_t cell, grid_width, grid_height;
};

class PreviewGrid : public ::testing::TestWithParam<PreviewCase> {};

TEST_P(PreviewGrid, CellsOfTheLongerSideOverAThousandAndTwentyFour) {
    const PreviewCase p = GetParam();
    const PreviewSums sums(p.width, p.height);
    EXPECT_EQ(sums.cell, p.cell);
    EXPECT_EQ(sums.grid_width, p.grid_width);
    EXPECT_EQ(sums.grid_height, p.grid_height);
    EXPECT_EQ(sums.sums.size(), p.grid_width * p.grid_height);
    EXPECT_EQ(sums.counts.size(), p.grid_width * p.grid_height);
    for (const Rgb& s : sums.sums) ASSERT_EQ(s, (Rgb{0, 0, 0}));
    for (uint32_t n : sums.counts) ASSERT_EQ(n, 0u);
}

INSTANTIATE_TEST_SUITE_P(Pictures, PreviewGrid,
                         ::testing::Values(PreviewCase{6000, 4000, 6, 1000, 666},
                                           PreviewCase{4000, 6000, 6, 666, 1000},
                                           PreviewCase{1024, 1024, 1, 1024, 1024},
                                           PreviewCase{1025, 1024, 2, 512, 512},
                                           PreviewCase{2048, 1536, 2, 1024, 768},
                                           PreviewCase{2049, 1100, 3, 683, 366}));

// At f = 1 every cell holds exactly one photosite, its own value.
TEST(PreviewSumsAdd, OnePhotositePerCellAtCellOne) {
    PreviewSums grid(1024, 1024);
    ColorImage picture(1024, 1024);
    for (size_t c = 0; c < 3; ++c)
        picture[c] = Plane::from_fn(1024, 1024, [&](size_t x, size_t y) { return standin_value(x, y, c); });
    add_to_preview(grid, picture, 0, 0, 1024, 1024, 1);
    for (size_t y = 0; y < 1024; ++y)
        for (size_t x = 0; x < 1024; ++x) {
            ASSERT_EQ(grid.counts[y * 1024 + x], 1u);
            for (size_t c = 0; c < 3; ++c) ASSERT_EQ(grid.sums[y * 1024 + x][c], standin_value(x, y, c));
        }
}

// The bottom-right region of a 6000 x 4000 picture: rows 3996 to 3999 are past the grid
// and never reach it (they hold NaN here); values are clamped to [0, 1].
TEST(PreviewSumsAdd, BottomRowsPastTheGridStayOut) {
    PreviewSums grid(6000, 4000);
    const size_t x = 5120, y = 3072, w = 880, h = 928;
    ColorImage picture(w, h);
    picture.red = Plane::from_fn(w, h, [&](size_t, size_t r) { return y + r >= 3996 ? kNaN : 0.25f; });
    picture.green = Plane::from_fn(w, h, [&](size_t, size_t r) { return y + r >= 3996 ? kNaN : 1.5f; });
    picture.blue = Plane::from_fn(w, h, [&](size_t, size_t r) { return y + r >= 3996 ? kNaN : -0.5f; });
    add_to_preview(grid, picture, y, x, w, h, 1);

    size_t total = 0;
    for (size_t gy = 0; gy < grid.grid_height; ++gy)
        for (size_t gx = 0; gx < grid.grid_width; ++gx) {
            const size_t k = gy * grid.grid_width + gx;
            total += grid.counts[k];
            // Columns 5120 ... 5999 fall in cells 853 (its last four columns) to 999.
            const size_t expected = gy < 512 || gx < 853 ? 0 : (gx == 853 ? 4 * 6 : 36);
            ASSERT_EQ(grid.counts[k], expected) << gx << " " << gy;
            ASSERT_EQ(grid.sums[k][0], 0.25f * float(expected)) << gx << " " << gy;
            ASSERT_EQ(grid.sums[k][1], float(expected)) << gx << " " << gy;
            ASSERT_EQ(grid.sums[k][2], 0.0f) << gx << " " << gy;
        }
    EXPECT_EQ(total, 880u * 924u);
}

// At scale 2 a photosite is read at the first of its four output pixels only; a NaN
// there is not clamped and shows in its cell's sum of that colour alone.
TEST(PreviewSumsAdd, ScaleTwoReadsTheFirstPixelOfEachPhotosite) {
    PreviewSums grid(2048, 1024);  // f = 2
    const size_t w = 512, h = 512;
    ColorImage picture(2 * w, 2 * h);
    for (size_t c = 0; c < 3; ++c)
        picture[c] = Plane::from_fn(2 * w, 2 * h, [](size_t i, size_t j) { return i % 2 == 0 && j % 2 == 0 ? 0.5f : 0.9f; });
    picture.green.at(2 * 7, 2 * 3) = kNaN;  // photosite (7, 3) of the region
    add_to_preview(grid, picture, 512, 512, w, h, 2);
    const size_t nan_cell = ((512 + 3) / 2) * grid.grid_width + (512 + 7) / 2;
    for (size_t gy = 256; gy < 512; ++gy)
        for (size_t gx = 256; gx < 512; ++gx) {
            const size_t k = gy * grid.grid_width + gx;
            ASSERT_EQ(grid.counts[k], 4u);
            ASSERT_EQ(grid.sums[k][0], 2.0f);
            ASSERT_EQ(grid.sums[k][2], 2.0f);
            if (k == nan_cell) {
                ASSERT_TRUE(std::isnan(grid.sums[k][1]));
            } else {
                ASSERT_EQ(grid.sums[k][1], 2.0f);
            }
        }
    EXPECT_EQ(grid.counts[0], 0u);
}

TEST(DivideByCounts, MeansWithEmptyCellsAtZero) {
    const std::vector<Rgb> sums = {{3, 6, 9}, {0, 0, 0}, {1.5f, kNaN, 0}, {0.75f, 0.5f, 0.25f}};
    const std::vector<uint32_t> counts = {3, 0, 2, 0};
    const std::vector<Rgb> cells = divide_by_counts(sums, counts);
    ASSERT_EQ(cells.size(), 4u);
    EXPECT_EQ(cells[0], (Rgb{1, 2, 3}));
    EXPECT_EQ(cells[1], (Rgb{0, 0, 0}));
    EXPECT_EQ(cells[2][0], 0.75f);
    EXPECT_TRUE(std::isnan(cells[2][1]));
    EXPECT_EQ(cells[2][2], 0.0f);
    EXPECT_EQ(cells[3], (Rgb{0.75f, 0.5f, 0.25f}));  // a count of 0 divides by 1
}

// ---- Codes and tiles ----------------------------------------------------------------

struct CodeCase {
    float value;
    uint16_t code;
};

class TileCodes : public ::testing::TestWithParam<CodeCase> {};

// Both the code of the DNG writer and the tile buffer follow the rule.
TEST_P(TileCodes, LinearValueToSixteenBits) {
    const CodeCase k = GetParam();
    EXPECT_EQ(code_of(k.value), k.code);
    EXPECT_EQ(reference_code(k.value), k.code);
    ColorImage picture(1, 1);
    picture.red.at(0, 0) = k.value;
    picture.green.at(0, 0) = 0.5f;
    picture.blue.at(0, 0) = k.value;
    std::vector<uint16_t> tile(512 * 512 * 3);
    fill_tile(picture, 0, 0, tile);
    EXPECT_EQ(tile[0], k.code);
    EXPECT_EQ(tile[1], 33280);
    EXPECT_EQ(tile[2], k.code);
    EXPECT_EQ(tile[tile.size() - 3], k.code);  // the one pixel repeated to the end
}

INSTANTIATE_TEST_SUITE_P(
    Values, TileCodes,
    ::testing::Values(CodeCase{1.0f, 65535}, CodeCase{0.0f, 1024}, CodeCase{-0.02f, 0}, CodeCase{2.0f, 65535},
                      CodeCase{kNaN, 0}, CodeCase{0.5f, 33280},
                      CodeCase{-std::numeric_limits<float>::infinity(), 0},
                      CodeCase{std::numeric_limits<float>::infinity(), 65535},
                      CodeCase{1.0f / 64511.0f, 1025},
                      // In 32-bit float this rounds up past 8826.5; in 64-bit it would not.
                      CodeCase{std::bit_cast<float>(0x3df7b3c6u), 8827}));

// The right-most region of a 6000-wide picture is 880 wide: its second tile shows
// columns 512 to 879 and then column 879 again; a region 928 high repeats its row 927.
TEST(FillTile, RepeatsTheLastColumnAndRowPastTheRegion) {
    const size_t w = 880, h = 928;
    ColorImage picture(w, h);
    picture.red = Plane::from_fn(w, h, [](size_t x, size_t) { return float(x) / 1000.0f; });
    picture.green = Plane::from_fn(w, h, [](size_t, size_t y) { return float(y) / 1000.0f; });
    picture.blue = Plane::from_fn(w, h, [](size_t x, size_t y) { return float(x + y) / 2000.0f; });
    EXPECT_EQ((w + 511) / 512, 2u);
    for (const auto& [ty, tx] : {std::pair<size_t, size_t>{0, 0}, {0, 512}, {512, 0}, {512, 512}}) {
        std::vector<uint16_t> tile(512 * 512 * 3);
        fill_tile(picture, ty, tx, tile);
        for (size_t i = 0; i < 512; ++i)
            for (size_t j = 0; j < 512; ++j) {
                const size_t X = std::min(tx + j, w - 1), Y = std::min(ty + i, h - 1);
                for (size_t c = 0; c < 3; ++c)
                    ASSERT_EQ(tile[(i * 512 + j) * 3 + c], reference_code(picture[c].at(X, Y)))
                        << "tile " << tx << "," << ty << " pixel " << j << "," << i << " colour " << c;
            }
    }
}

// ---- Progress -------------------------------------------------------------------

TEST(ProgressText, WholePercentRoundedDownInThreeCharacters) {
    EXPECT_EQ(progress_text(0, 24), "\rmerging   0%");
    EXPECT_EQ(progress_text(1, 24), "\rmerging   4%");
    EXPECT_EQ(progress_text(6, 24), "\rmerging  25%");
    EXPECT_EQ(progress_text(23, 24), "\rmerging  95%");
    EXPECT_EQ(progress_text(24, 24), "\rmerging 100%");
    EXPECT_EQ(progress_text(1, 96), "\rmerging   1%");
}

// ---- Whole runs with a stand-in merge -----------------------------------------------

// 6000 x 4000 at scale 1: 24 regions written in any order, each tile where it belongs,
// the progress line at every 24th and a preview of 1000 x 666.
TEST(MergeRegions, TwentyFourRegionsOfASixThousandWidePicture) {
    TempDir dir;
    const fs::path path = dir / "standin.dng";
    const MergeInput input = standin_input(6000, 4000);
    const MergeSettings settings = merge_settings(1);
    auto output = create_dng_file(path, 6000, 4000, 3);
    ASSERT_TRUE(output.ok()) << output.error().full();

    ::testing::internal::CaptureStderr();
    auto preview = test_seam::merge_regions_with(input, settings, *output, true, standin_merge);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(preview.ok()) << preview.error().full();
    EXPECT_EQ(preview->width, 1000u);
    EXPECT_EQ(preview->height, 666u);
    EXPECT_EQ(preview->bytes.size(), 1000u * 666u * 3u);

    std::vector<int> seen = percentages(err);
    std::sort(seen.begin(), seen.end());
    const std::vector<int> expected = {4,  8,  12, 16, 20, 25, 29, 33, 37, 41, 45, 50,
                                       54, 58, 62, 66, 70, 75, 79, 83, 87, 91, 95, 100};
    EXPECT_EQ(seen, expected) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\r'), 24);
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), '\n');
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);

    ASSERT_TRUE(finish_dng(std::move(*output), input.meta, 1, *preview).ok());
    const std::vector<uint16_t> decoded = decoded_picture(path, 6000, 4000);
    ASSERT_EQ(decoded.size(), 6000u * 4000u * 3u);
    size_t wrong = 0;
    for (size_t Y = 0; Y < 4000; ++Y)
        for (size_t X = 0; X < 6000; ++X)
            for (size_t c = 0; c < 3; ++c)
                if (decoded[(Y * 6000 + X) * 3 + c] != reference_code(standin_value(X, Y, c)) && wrong++ < 5)
                    ADD_FAILURE() << "pixel " << X << "," << Y << " colour " << c;
    EXPECT_EQ(wrong, 0u);
}

// With standard error not a terminal nothing at all is written on it.
TEST(MergeRegions, NoProgressWhenStandardErrorIsNoTerminal) {
    TempDir dir;
    const MergeInput input = standin_input(1500, 1100);
    for (size_t scale : {size_t{1}, size_t{2}}) {
        auto output = create_dng_file(dir / ("quiet" + std::to_string(scale) + ".dng"), 1500 * scale, 1100 * scale, 3);
        ASSERT_TRUE(output.ok()) << output.error().full();
        ::testing::internal::CaptureStderr();
        auto preview = test_seam::merge_regions_with(input, merge_settings(scale), *output, false, standin_merge);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        ASSERT_TRUE(preview.ok()) << preview.error().full();
        EXPECT_EQ(preview->width, 750u);
        EXPECT_EQ(preview->height, 550u);
    }
}

// A stand-in merge that, as region `fail_at` is merged, brings the file to its size
// limit, so that this region's first append fails and every later one too.
struct FailingRun {
    size_t fail_at;
    DngOutput* output = nullptr;
    std::atomic<size_t> calls{0};

    RegionMerge merge() {
        return [this](const MergeInput& in, size_t y, size_t x, size_t w, size_t h, const MergeSettings& s) {
            if (calls.fetch_add(1) == fail_at) {
                EXPECT_TRUE(test_seam::move_end_for_test(*output, kDngSizeLimit - 16).ok());
            }
            return standin_merge(in, y, x, w, h, s);
        };
    }
};

TEST(MergeRegions, FirstFailingAppendStopsFurtherJobs) {
    TempDir dir;
    const MergeInput input = standin_input(6000, 4000);  // 24 regions
    for (size_t threads : {size_t{1}, size_t{8}}) {
        ASSERT_TRUE(init_pool(threads).ok());
        auto output = create_dng_file(dir / "failing.dng", 6000, 4000, 3);
        ASSERT_TRUE(output.ok()) << output.error().full();
        FailingRun failing{.fail_at = 5, .output = &*output};

        ::testing::internal::CaptureStderr();
        auto preview = test_seam::merge_regions_with(input, merge_settings(1), *output, true, failing.merge());
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(preview.ok()) << threads;
        EXPECT_EQ(preview.error().full(), "the DNG would exceed 4 GB");
        if (threads == 1) {
            // Jobs run one after another: the failing one is the last to start, and the
            // five before it were counted.
            EXPECT_EQ(failing.calls.load(), 6u);
            EXPECT_EQ(percentages(err), (std::vector<int>{4, 8, 12, 16, 20}));
        } else {
            // Only jobs already under way when the failure came may still start a merge.
            EXPECT_LE(failing.calls.load(), failing.fail_at + 1 + (pool_threads() - 1));
            EXPECT_LT(failing.calls.load(), 24u);
        }
        // The progress line is closed, so the error line that follows starts on its own.
        if (!percentages(err).empty()) {
            EXPECT_EQ(err.back(), '\n');
        }
    }
    ASSERT_TRUE(init_pool(0).ok());
    EXPECT_FALSE(fs::exists(dir / "failing.dng.part"));
    EXPECT_FALSE(fs::exists(dir / "failing.dng"));
}

// ---- Whole runs of a synthetic burst ----------------------------------------------

struct SyntheticBurst {
    std::vector<std::vector<uint16_t>> samples;
    MergeInput input;
};

// Four frames of the test chart with sub-photosite shifts and noise.
SyntheticBurst synthetic_burst(size_t w, size_t h) {
    burst::Sensor sensor;
    sensor.width = w;
    sensor.height = h;
    sensor.subsamples = 2;
    const auto scene = burst::chart_scene(w, h);
    const std::vector<Motion> motions = {burst::translation(0, 0), burst::translation(0.5, 0.25),
                                         burst::translation(-0.3, 0.6), burst::translation(1.2, -0.7)};
    SyntheticBurst b;
    for (size_t k = 0; k < motions.size(); ++k) {
        burst::FrameSpec frame;
        frame.motion = motions[k];
        b.samples.push_back(burst::render_frame(*scene, sensor, frame, 3, k));
    }
    b.input = make_merge_input(b.samples, motions, picture_meta(w, h));
    return b;
}

// The codes of merge_tile of every region, placed in the output picture.
std::vector<uint16_t> merged_in_memory(const MergeInput& input, const MergeSettings& settings) {
    const size_t s = settings.scale, W = input.meta.width * s, H = input.meta.height * s;
    std::vector<uint16_t> codes(W * H * 3);
    const size_t step = region_step(s);
    for (const RegionCorner& k : region_corners(input.meta.width, input.meta.height, s)) {
        const size_t w = std::min(step, input.meta.width - k.x), h = std::min(step, input.meta.height - k.y);
        const ColorImage region = merge_tile(input, k.y, k.x, w, h, settings);
        for (size_t y = 0; y < s * h; ++y)
            for (size_t x = 0; x < s * w; ++x)
                for (size_t c = 0; c < 3; ++c)
                    codes[((s * k.y + y) * W + s * k.x + x) * 3 + c] = reference_code(region[c].at(x, y));
    }
    return codes;
}

struct BurstCase {
    size_t width, height, scale;
    bool denoise;
};

class BurstThroughTheDng : public ::testing::TestWithParam<BurstCase> {};

// The DNG's tiles, as LibRaw decodes them, are the codes of the regions merged in
// memory, bit for bit, with one worker or eight.
TEST_P(BurstThroughTheDng, TilesAreTheMergedRegionsCodes) {
    const BurstCase p = GetParam();
    const SyntheticBurst b = synthetic_burst(p.width, p.height);
    MergeSettings settings = merge_settings(p.scale);
    if (p.denoise) settings.merged_noise = NoiseModel{b.input.noise.shot * 0.25f, b.input.noise.read * 0.5f};
    const size_t W = p.width * p.scale, H = p.height * p.scale;
    const std::vector<uint16_t> expected = merged_in_memory(b.input, settings);

    TempDir dir;
    std::vector<std::vector<uint16_t>> decoded;
    for (size_t threads : {size_t{1}, size_t{8}}) {
        ASSERT_TRUE(init_pool(threads).ok());
        const fs::path path = dir / ("burst" + std::to_string(threads) + ".dng");
        auto output = create_dng_file(path, W, H, 3);
        ASSERT_TRUE(output.ok()) << output.error().full();
        auto preview = merge_regions(b.input, settings, *output, false);
        ASSERT_TRUE(preview.ok()) << preview.error().full();
        const PreviewSums grid(p.width, p.height);
        EXPECT_EQ(preview->width, grid.grid_width);
        EXPECT_EQ(preview->height, grid.grid_height);
        ASSERT_TRUE(finish_dng(std::move(*output), b.input.meta, p.scale, *preview).ok());
        decoded.push_back(decoded_picture(path, W, H));
    }
    ASSERT_TRUE(init_pool(0).ok());

    ASSERT_EQ(decoded[0].size(), expected.size());
    size_t wrong = 0;
    for (size_t i = 0; i < expected.size(); ++i)
        if (decoded[0][i] != expected[i] && wrong++ < 5)
            ADD_FAILURE() << "pixel " << (i / 3) % W << "," << (i / 3) / W << " colour " << i % 3 << ": "
                          << decoded[0][i] << " != " << expected[i];
    EXPECT_EQ(wrong, 0u);
    EXPECT_TRUE(decoded[0] == decoded[1]) << "one worker and eight give other pixels";
}

// Scale 1: a region 1024 wide and one of 76; scale 2: regions of 1024 and 176 output
// pixels across, both 600 high (two tile rows, the second cut short).
INSTANTIATE_TEST_SUITE_P(Bursts, BurstThroughTheDng,
                         ::testing::Values(BurstCase{1100, 560, 1, false}, BurstCase{600, 300, 2, true}));

}  // namespace
}  // namespace quirn
