// The same burst merged with one worker, four and the pool's default gives the same DNG
// byte for byte, whose decoded pixels agree bit for bit; its monochrome DNGs are the
// same byte for byte from one run to the next too.
#include <gtest/gtest.h>
#include <libraw/libraw.h>

#include <filesystem>
#include <string>
#include <vector>

#include "burst.hpp"
#include "run_quirn.hpp"

namespace fs = std::filesystem;
using namespace quirn;
using quirn::testing::Outcome;
using quirn::testing::run_quirn;

namespace {

fs::path work_dir() {
    static const fs::path d = quirn::testing::fresh_work_dir("quirn_determinism_");
    return d;
}

struct CleanUp : ::testing::Environment {
    void TearDown() override { fs::remove_all(work_dir()); }
};
const auto* const kCleanUp = ::testing::AddGlobalTestEnvironment(new CleanUp);

// The three codes of every pixel, as LibRaw decodes the tiles.
struct Decoded {
    std::vector<uint16_t> codes;
};

Decoded decoded_dng(const fs::path& path, size_t w, size_t h) {
    Decoded d;
    LibRaw lr;
    if (lr.open_file(path.c_str()) != LIBRAW_SUCCESS || lr.unpack() != LIBRAW_SUCCESS) {
        ADD_FAILURE() << "LibRaw cannot decode " << path;
        return d;
    }
    const auto& rd = lr.imgdata.rawdata;
    EXPECT_EQ(rd.sizes.raw_width, w);
    EXPECT_EQ(rd.sizes.raw_height, h);
    if (!rd.color3_image && !rd.color4_image) {
        ADD_FAILURE() << "no three-colour raw image in " << path;
        return d;
    }
    const size_t pitch = rd.sizes.raw_pitch / 2;
    d.codes.resize(w * h * 3);
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x)
            for (size_t c = 0; c < 3; ++c)
                d.codes[(y * w + x) * 3 + c] = rd.color3_image ? rd.color3_image[y * (pitch / 3) + x][c]
                                                               : rd.color4_image[y * (pitch / 4) + x][c];
    return d;
}

}  // namespace

// The regions take different times, so their tiles used to reach the file in the order
// they were done; the bytes are compared whole, after the pixels.
TEST(Determinism, OneFourAndAllWorkersGiveTheSameFile) {
    // Two noisy frames of the chart, the second shifted by odd and fractional photosites
    // and slightly turned, 1100 x 1030: four regions, those at the right and bottom cut
    // short. The default run, with the merged noise measured and the noise reduced.
    const fs::path d = work_dir() / "burst";
    burst::BurstSpec spec;
    spec.sensor.width = 1100;
    spec.sensor.height = 1030;
    spec.sensor.subsamples = 1;
    spec.truth_scales = {};
    burst::FrameSpec a, b;
    b.motion = burst::similarity(3.35, -1.6, 0.0012, 0.0003, 1100);
    spec.frames = {a, b};
    ASSERT_TRUE(burst::write_burst(d, spec, *burst::chart_scene(1100, 1030)).ok());

    std::vector<Decoded> runs;
    std::vector<std::string> files;
    for (const char* threads : {"1", "4", ""}) {
        const std::string out = std::string("merged_") + (*threads ? threads : "all") + ".dng";
        std::vector<std::string> args = {"merge", d.string(), "--out", out};
        if (*threads) args.insert(args.end(), {"--threads", threads});
        const Outcome r = run_quirn(work_dir(), args);
        ASSERT_EQ(r.status, 0) << r.err;
        runs.push_back(decoded_dng(work_dir() / out, 1100, 1030));
        ASSERT_EQ(runs.back().codes.size(), 1100u * 1030 * 3);
        files.push_back(quirn::testing::slurp(work_dir() / out));
    }
    for (size_t k = 1; k < runs.size(); ++k) {
        size_t differ = 0;
        for (size_t i = 0; i < runs[0].codes.size(); ++i)
            if (runs[k].codes[i] != runs[0].codes[i] && differ++ < 5)
                ADD_FAILURE() << "run " << k << ": pixel " << (i / 3) % 1100 << "," << (i / 3) / 1100 << " colour "
                              << i % 3 << ": " << runs[k].codes[i] << " != " << runs[0].codes[i];
        EXPECT_EQ(differ, 0u) << "run " << k;
        EXPECT_TRUE(files[k] == files[0]) << "run " << k << " differs in its bytes from the run with one worker";
    }

    // The monochrome step, twice on the same colour DNG: its tiles are made on every
    // worker at once and take different times as well.
    std::vector<std::string> monos;
    for (const char* out : {"mono_a.dng", "mono_b.dng"}) {
        const Outcome r = run_quirn(work_dir(), {"mono", "merged_all.dng", "--filter", "red", "--out", out});
        ASSERT_EQ(r.status, 0) << r.err;
        monos.push_back(quirn::testing::slurp(work_dir() / out));
        ASSERT_GT(monos.back().size(), 1000u);
    }
    EXPECT_TRUE(monos[0] == monos[1]) << "two monochrome runs differ in their bytes";
}
