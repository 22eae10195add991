// A DNG that the quirn binary merged from a burst reads back to the codes its tiles hold
// (decoded by the tests' own plain decoder) and to the reference frame's metadata.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "../dng/ljpeg_reference.hpp"
#include "../dng/tiff_reader.hpp"
#include "burst.hpp"
#include "dng/dng.hpp"
#include "raw/raw.hpp"
#include "run_quirn.hpp"

namespace fs = std::filesystem;
using namespace quirn;

namespace {

// Merges a two-frame burst with the quirn binary and reads the resulting DNG by two routes:
// read_merged_dng, and reference_codes, which walks the TIFF directories and places the decoded
// tiles itself. Both must give the same size and codes. The metadata is then held against that of
// the first frame as read_raw returns it. Burst and result lie in one temporary folder, made on
// the first call and removed by the test environment.
fs::path work_dir() {
    static const fs::path d = quirn::testing::fresh_work_dir("quirn_merge_readback_");
    return d;
}

struct CleanUp : ::testing::Environment {
    void TearDown() override { fs::remove_all(work_dir()); }
};
const auto* const kCleanUp = ::testing::AddGlobalTestEnvironment(new CleanUp);

// Every tile of the file decoded by the reference decoder, cut to the picture.
std::vector<uint16_t> reference_codes(const fs::path& path, size_t* width, size_t* height) {
    using namespace quirn::test;
    const auto b = read_file(path.string());
    // Bytes 4 to 7 of a TIFF header hold the offset of the first directory. Its tag 330 lists
    // subdirectories, and the first of these describes the merged picture and its tiles.
    const TiffIfd ifd0 = read_ifd(b, le32(b, 4));
    const TiffIfd raw = read_ifd(b, uints(ifd0.at(330))[0]);
    const size_t w = uints(raw.at(256))[0], h = uints(raw.at(257))[0];
    const size_t tw = uints(raw.at(322))[0], th = uints(raw.at(323))[0];
    const auto offsets = uints(raw.at(324)), counts = uints(raw.at(325));
    // Rounds up, since a partly filled tile at the right edge is a column too: with tiles 512
    // wide, a width of 1030 gives (1030 + 511) / 512 = 3.
    const size_t across = (w + tw - 1) / tw;
    std::vector<uint16_t> pic(w * h * 3);
    for (size_t k = 0; k < offsets.size(); ++k) {
        const std::vector<uint8_t> s(b.begin() + offsets[k], b.begin() + offsets[k] + counts[k]);
        const DecodedStream d = reference_decode(s);
        // This is an EXPECT because a fatal ASSERT returns without a value and does not compile in
        // a function that returns one.
        EXPECT_EQ(d.error, "") << k;
        const size_t x0 = (k % across) * tw, y0 = (k / across) * th;
        // The loops stop at the picture's edge, but the source index still steps by the full tile
        // width tw; stepping by the cut width would shear the rows of edge tiles. at() throws if a
        // tile decoded to too few samples.
        for (size_t y = y0; y < std::min(h, y0 + th); ++y)
            for (size_t x = x0; x < std::min(w, x0 + tw); ++x)
                for (size_t c = 0; c < 3; ++c) pic[(y * w + x) * 3 + c] = d.samples.at(((y - y0) * tw + x - x0) * 3 + c);
    }
    *width = w;
    *height = h;
    return pic;
}

}  // namespace

TEST(MergeReadBack, CodesAndMetadataOfAMergedBurst) {
    using namespace quirn::burst;
    const fs::path dir = work_dir() / "burst";
    BurstSpec spec;
    spec.sensor.width = 1030;  // odd tile columns and rows at the edges
    spec.sensor.height = 1024;
    spec.truth_scales = {};
    for (const Motion& m : handheld_motions(2, 3, spec.sensor.width))
        spec.frames.push_back(FrameSpec{m});
    const auto scene = chart_scene(spec.sensor.width, spec.sensor.height);
    ASSERT_TRUE(write_burst(dir, spec, *scene).ok());

    const fs::path out = work_dir() / "merged.dng";
    const auto r = quirn::testing::run_quirn(work_dir(), {"merge", "--keep-noise", "--out", out.string(), dir.string()});
    ASSERT_EQ(r.status, 0) << r.err;

    auto dng = read_merged_dng(out);
    ASSERT_TRUE(dng.ok()) << dng.error().full();
    size_t w = 0, h = 0;
    const auto codes = reference_codes(out, &w, &h);
    EXPECT_EQ(dng->width, w);
    EXPECT_EQ(dng->height, h);
    EXPECT_EQ(w, 1030u);
    EXPECT_TRUE(dng->codes == codes);

    auto frame = read_raw(dir / frame_name(0, 2));
    ASSERT_TRUE(frame.ok()) << frame.error().full();
    const DngMeta& f = frame->meta;
    const DngMeta& m = dng->meta;
    EXPECT_EQ(m.make, f.make);
    EXPECT_EQ(m.model, f.model);
    EXPECT_EQ(m.unique_model, unique_camera_text(f, 3));
    EXPECT_EQ(m.lens, f.lens);
    EXPECT_EQ(m.serial, f.serial);
    EXPECT_EQ(m.artist, f.artist);
    EXPECT_EQ(m.captured, f.captured);
    EXPECT_EQ(m.crop, f.crop);
    EXPECT_EQ(m.orientation, f.orientation);
    // White balance is compared relative to its size (a gain of 2 may differ by 2e-6), matrix
    // entries absolutely, to half a unit of the fourth decimal.
    for (size_t c = 0; c < 3; ++c) EXPECT_NEAR(m.wb[c], f.wb[c], 1e-6 * f.wb[c]) << c;
    for (size_t i = 0; i < 9; ++i) EXPECT_NEAR(m.xyz_to_cam[i], f.xyz_to_cam[i], 5e-5) << i;
    // The merged file is expected to hold the whole part of the ISO value: 125.9 would come back
    // as 125.
    EXPECT_EQ(m.iso, std::trunc(f.iso));
    EXPECT_NEAR(m.shutter, f.shutter, 5e-7);
    EXPECT_NEAR(m.aperture, f.aperture, 5e-7 * f.aperture);
    EXPECT_NEAR(m.focal_length, f.focal_length, 5e-7 * f.focal_length);
    EXPECT_NEAR(m.baseline_exposure, f.baseline_exposure, 5e-7);
    EXPECT_EQ(m.white, 0.0f);
}
