// Files written by the DNG writer, opened by other programs: LibRaw (the library and its
// raw-identify), exiftool and libtiff's tiffinfo/tiffdump.
#include <gtest/gtest.h>

#include <libraw/libraw.h>

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>

#include "dng/dng.hpp"
#include "dng_fixture.hpp"
#include "tiff_reader.hpp"

using namespace quirn;
using namespace quirn::test;

namespace {

// Writes DNGs with write_dng into a folder per test and checks that independent readers report the
// values that went in. LibRaw is linked in and compared sample by sample, while the other readers
// run as shell commands through run(), which returns their status and text in an Output. Tests
// look for phrases in that text and stream all of it into a failure message, so a changed tool
// wording can be told from a wrong file. The tools must be on the PATH, and their output format is
// part of what the tests expect.
struct Output {
    // Stays -1 when popen fails, so a command that never started cannot pass for one that ended
    // with status 0.
    int status = -1;
    std::string out;
};

// Runs a command line of the test (never of the program) and collects both streams.
Output run(const std::string& cmd) {
    Output r;
    // The redirection binds to the last command of the line: in "cd dir && dcraw_emu ..." it is
    // the tool's stderr that joins the collected text.
    std::FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    // pclose gives a wait status, not the bare exit code: on Linux exit code 1 arrives as 256.
    // Comparing with 0 is therefore the meaningful test.
    r.status = pclose(p);
    return r;
}

// Single quotes keep the shell from splitting or expanding the path. The path itself must not
// contain a single quote.
std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

// Four different tiles: constant, ramp, random 16-bit noise, ramp again (transposed).
std::vector<uint16_t> test_tile(size_t k, size_t samples) {
    // Tiles are 512 x 512 with interleaved samples, whatever the picture size. The tile depends on
    // k and samples alone, so asking for it twice gives the same codes.
    std::vector<uint16_t> v(512 * 512 * samples);
    switch (k % 4) {
        case 0:
            return constant_tiles(samples, 31000)(k);
        case 1:
            // (i / samples) % 512 is the column. The largest code is 1024 + 511 * 120 + 2 * 7 =
            // 62358, so the ramp never wraps in 16 bits.
            for (size_t i = 0; i < v.size(); ++i) v[i] = uint16_t(1024 + (i / samples) % 512 * 120 + (i % samples) * 7);
            return v;
        case 2:
            return noise_tiles(samples, 17)(k);
        default:
            // Falls by 100 per row, down to 60000 - 511 * 100 - 2 = 8898, so the subtraction stays
            // above zero.
            for (size_t y = 0; y < 512; ++y)
                for (size_t x = 0; x < 512; ++x)
                    for (size_t c = 0; c < samples; ++c) v[(y * 512 + x) * samples + c] = uint16_t(60000 - y * 100 - c);
            return v;
    }
}

// LibRaw keeps the default crop of each directory to itself in this version.
class RawHandle : public LibRaw {
public:
    libraw_data_t* raw = &imgdata;
    // Finds a directory by its width, because the preview and the raw picture each have one.
    // Returns null when no directory is that wide; the caller must therefore use different widths
    // for the two, as 16 and 1024 here.
    const libraw_dng_levels_t* levels_of(size_t width) const {
        for (unsigned i = 0; i < libraw_internal_data.identify_data.tiff_nifds; ++i)
            if (tiff_ifd[i].t_width == int(width)) return &tiff_ifd[i].dng_levels;
        return nullptr;
    }
};

}  // namespace

// The parameter is the number of samples per pixel: 3 for colour, 1 for monochrome.
class LibRawReads : public ::testing::TestWithParam<size_t> {};

TEST_P(LibRawReads, EveryTileBitForBit) {
    const size_t samples = GetParam();
    TempDir dir;
    auto path = dir / "oracle.dng";
    const size_t w = 1024, h = 1024;
    DngMeta meta = full_meta();
    // Four different numbers, so that a swap of origin and size or of x and y shows up in the
    // checks below.
    meta.crop = {16, 8, 990, 1000};
    TileMaker tiles = [samples](size_t k) { return test_tile(k, samples); };
    // The last argument names the four tiles in shuffled order. The comparison below goes by
    // position in the picture, so a tile stored in the wrong place fails.
    ASSERT_TRUE(write_dng(path, w, h, samples, tiles, meta, 1, gray_image(16, 16), {2, 0, 3, 1}).ok());

    RawHandle lr;
    ASSERT_EQ(lr.open_file(path.c_str()), LIBRAW_SUCCESS);
    // unpack() fills rawdata and needs a successful open_file() first, hence the ASSERTs rather
    // than EXPECTs.
    ASSERT_EQ(lr.unpack(), LIBRAW_SUCCESS);
    const auto& s = lr.raw->sizes;
    EXPECT_EQ(s.raw_width, w);
    EXPECT_EQ(s.raw_height, h);
    // The visible size equals the full raw size: the default crop is kept apart in the directory's
    // levels and does not shrink it.
    EXPECT_EQ(s.width, w);
    EXPECT_EQ(s.height, h);
    const libraw_dng_levels_t* raw_levels = lr.levels_of(w);
    ASSERT_NE(raw_levels, nullptr);
    EXPECT_EQ(raw_levels->default_crop[0], 16u);
    EXPECT_EQ(raw_levels->default_crop[1], 8u);
    EXPECT_EQ(raw_levels->default_crop[2], 990u);
    EXPECT_EQ(raw_levels->default_crop[3], 1000u);
    EXPECT_FLOAT_EQ(lr.raw->color.dng_levels.baseline_exposure, 0.35f);
    EXPECT_EQ(lr.raw->color.maximum, 65535u);
    // LibRaw may split a black level between the common value and the one per channel, so only
    // their sum is compared.
    for (size_t c = 0; c < samples; ++c) EXPECT_EQ(lr.raw->color.cblack[c] + lr.raw->color.black, 1024u) << c;
    EXPECT_EQ(lr.raw->idata.colors, samples == 3 ? 3 : 1);
    // One byte for each part of the version: 1.4.0.0.
    EXPECT_EQ(lr.raw->idata.dng_version, 0x01040000u);

    // The decoded samples of every tile, as LibRaw's own lossless-JPEG decoder sees them.
    const auto& rd = lr.raw->rawdata;
    // raw_pitch counts bytes. With three samples and rows of 1024 pixels without padding it is
    // 6144, giving 3072 units here and 3072 / 3 = 1024 pixels per row below.
    size_t pitch = rd.sizes.raw_pitch / 2;  // in 16-bit units
    // Which buffer LibRaw fills depends on the samples per pixel and its decoder. Without a buffer
    // the answer is -1, which no 16-bit code equals, so it counts as a mismatch instead of reading
    // through null.
    auto decoded = [&](size_t x, size_t y, size_t c) -> int {
        if (samples == 1) return rd.raw_image ? rd.raw_image[y * pitch + x] : -1;
        if (rd.color3_image) return rd.color3_image[y * (pitch / 3) + x][c];
        if (rd.color4_image) return rd.color4_image[y * (pitch / 4) + x][c];
        return -1;
    };
    size_t mismatches = 0;
    for (size_t k = 0; k < 4; ++k) {
        auto codes = tiles(k);
        // Tiles run row by row in a grid two wide: tile 3 starts at x 512, y 512.
        size_t x0 = (k % 2) * 512, y0 = (k / 2) * 512;
        for (size_t y = 0; y < 512; ++y)
            for (size_t x = 0; x < 512; ++x)
                for (size_t c = 0; c < samples; ++c)
                    if (decoded(x0 + x, y0 + y, c) != codes[(y * 512 + x) * samples + c]) {
                        // Five mismatches are described one by one and the rest only counted; a
                        // wrong stream could otherwise report over three million.
                        if (mismatches++ < 5)
                            ADD_FAILURE() << "tile " << k << " x " << x << " y " << y << " c " << c << ": "
                                          << decoded(x0 + x, y0 + y, c) << " != " << codes[(y * 512 + x) * samples + c];
                    }
    }
    EXPECT_EQ(mismatches, 0u);
}

INSTANTIATE_TEST_SUITE_P(Samples, LibRawReads, ::testing::Values(size_t(3), size_t(1)));

TEST(RawIdentify, SeesTheLinearRaw) {
    TempDir dir;
    auto path = dir / "id.dng";
    ASSERT_TRUE(write_dng(path, 1000, 700, 3, ramp_tiles(3), full_meta(), 1, gray_image(10, 7)).ok());
    Output r = run("raw-identify -v " + quoted(path));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Raw colors: 3"), std::string::npos) << r.out;
    // The picture size is expected, not that of the 2 x 2 tile grid, which covers 1024 x 1024.
    EXPECT_NE(r.out.find("Full size:   1000 x 700"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("cblack[0 .. 3]: 1024 1024 1024"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Baseline exposure: 0.350"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("UniqueCameraModel: =Canon EOS 5D Mark II="), std::string::npos) << r.out;
    // The output lands beside the input, under its name with ".tiff" added, so it goes away with
    // the folder.
    Output conv = run("cd " + quoted(dir.path()) + " && dcraw_emu -T " + quoted(path));
    EXPECT_EQ(conv.status, 0) << conv.out;
    EXPECT_TRUE(std::filesystem::exists(dir / "id.dng.tiff")) << conv.out;
}

TEST(Exiftool, ReadsEveryTagWithoutAWarning) {
    TempDir dir;
    auto path = dir / "exif.dng";
    DngMeta meta = full_meta();
    meta.unique_model = "Canon EOS 5D Mark II";
    meta.shutter = 1.0f / 8000;
    meta.aperture = 2.8f;
    // Shows that the fraction is dropped, not rounded: 100.9 is expected as ISO 100.
    meta.iso = 100.9f;
    meta.crop = {10, 20, 980, 660};
    ASSERT_TRUE(write_dng(path, 1000, 700, 3, ramp_tiles(3), meta, 1, gray_image(10, 7)).ok());
    Output r = run("exiftool -a -G1 -s -n -validate -warning -error -Make -Model -UniqueCameraModel "
                "-LocalizedCameraModel -ExposureTime -FNumber -ISO -ColorMatrix1 -AsShotNeutral -BaselineExposure "
                "-Orientation -DefaultCropOrigin -DefaultCropSize -Software -LensModel -FocalLength " +
                quoted(path));
    ASSERT_EQ(r.status, 0) << r.out;
    std::map<std::string, std::string> tags;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        // Turns "[IFD0]  Make   : Canon" into the key "Make" and the value "Canon". Splitting at
        // the first " : " leaves later colons in the value. If a tag appears in several groups,
        // the last line wins.
        auto colon = line.find(" : ");
        if (colon == std::string::npos) continue;
        std::string key = line.substr(0, colon);
        // Without a "]" find() gives npos, and npos + 1 is 0, so the whole text is kept.
        key = key.substr(key.find(']') + 1);
        key.erase(0, key.find_first_not_of(' '));
        key.erase(key.find_last_not_of(' ') + 1);
        tags[key] = line.substr(colon + 3);
    }
    // count() leaves the map as it is. The tags[...] lookups below add an empty string for an
    // absent tag, which then fails the comparison.
    EXPECT_EQ(tags.count("Warning"), 0u) << r.out;
    EXPECT_EQ(tags.count("Error"), 0u) << r.out;
    EXPECT_EQ(tags["Validate"], "0 0 0") << r.out;  // errors, warnings, minor warnings
    EXPECT_EQ(tags["Make"], "Canon");
    EXPECT_EQ(tags["Model"], "Canon EOS 5D MarkII");
    EXPECT_EQ(tags["UniqueCameraModel"], "Canon EOS 5D Mark II");
    EXPECT_EQ(tags["LocalizedCameraModel"], "Canon EOS 5D MarkII");
    EXPECT_EQ(tags["ExposureTime"], "0.000125");
    EXPECT_EQ(tags["FNumber"], "2.8");
    EXPECT_EQ(tags["ISO"], "100");
    EXPECT_EQ(tags["FocalLength"], "50");
    EXPECT_EQ(tags["ColorMatrix1"], "0.6844 -0.0996 -0.0856 -0.3876 1.1761 0.2396 -0.0593 0.1772 0.6198");
    // The inverse of the white balance 2, 1, 1.5, with green at 1.
    EXPECT_EQ(tags["AsShotNeutral"], "0.5 1 0.666667");
    EXPECT_EQ(tags["BaselineExposure"], "0.35");
    EXPECT_EQ(tags["Orientation"], "6");
    EXPECT_EQ(tags["DefaultCropOrigin"], "10 20");
    EXPECT_EQ(tags["DefaultCropSize"], "980 660");
    EXPECT_EQ(tags["Software"], "Quirn " QUIRN_VERSION);
    EXPECT_EQ(tags["LensModel"], "EF 50mm f/1.4 USM");
}

TEST(Libtiff, SeesThreeDirectoriesAndTheTiles) {
    TempDir dir;
    auto path = dir / "tiff.dng";
    ASSERT_TRUE(write_dng(path, 1000, 700, 3, ramp_tiles(3), full_meta(), 1, gray_image(10, 7)).ok());
    Output info = run("tiffinfo " + quoted(path));
    ASSERT_EQ(info.status, 0) << info.out;
    // Directory 0 is the 10 x 7 preview; the full picture is reached through its SubIFD.
    EXPECT_NE(info.out.find("Image Width: 10 Image Length: 7"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("EXIF directory within directory 0"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("SubIFD 0 of chain 0"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Image Width: 1000 Image Length: 700"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Tile Width: 512 Tile Length: 512"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Samples/Pixel: 3"), std::string::npos) << info.out;
    Output dump = run("tiffdump " + quoted(path));
    ASSERT_EQ(dump.status, 0) << dump.out;
    EXPECT_NE(dump.out.find("Magic: 0x4949 <little-endian> Version: 0x2a"), std::string::npos) << dump.out;
    EXPECT_NE(dump.out.find("Directory 0: offset"), std::string::npos) << dump.out;
    // A TIFF text counts its closing NUL, hence size() + 1 and the printed "\0".
    const std::string software = "Quirn " QUIRN_VERSION;
    EXPECT_NE(dump.out.find("Software (305) ASCII (2) " + std::to_string(software.size() + 1) + "<" + software + "\\0>"),
              std::string::npos)
        << dump.out;
}

TEST(DcrawEmu, CameraNeutralRendersGray) {
    // Camera values in the proportion of AsShotNeutral: with the camera's balance and the
    // colour matrix, LibRaw's rendering is gray at about the same linear level.
    TempDir dir;
    auto path = dir / "neutral.dng";
    DngMeta meta = full_meta();
    meta.wb = {2.0f, 1.0f, 1.5f};
    meta.crop = {0, 0, 512, 512};
    TileMaker tiles = [&](size_t) {
        std::vector<uint16_t> t(512 * 512 * 3);
        // Gives levels 0.1, 0.2 and 0.1333; multiplied by the balance 2, 1, 1.5, each becomes 0.2.
        for (size_t i = 0; i < t.size(); ++i) t[i] = code_of(0.2f / meta.wb[i % 3]);
        return t;
    };
    ASSERT_TRUE(write_dng(path, 512, 512, 3, tiles, meta, 1, gray_image(1, 1)).ok());
    // -w applies the camera's white balance and -4 asks for linear 16-bit output, without which
    // the level of 0.2 could not be compared directly.
    Output conv = run("cd " + quoted(dir.path()) + " && dcraw_emu -w -T -4 " + quoted(path));
    ASSERT_EQ(conv.status, 0) << conv.out;
    auto tiff = read_file((dir / "neutral.dng.tiff").string());
    ASSERT_GT(tiff.size(), 8u);
    ASSERT_EQ(tiff[0], 'I');
    TiffIfd ifd = read_ifd(tiff, le32(tiff, 4));
    ASSERT_EQ(uints(ifd.at(258)), (std::vector<uint32_t>{16, 16, 16}));
    // Byte position of pixel (256, 256), at 6 bytes per pixel: 131328 * 6 = 787968 past the first
    // strip. This counts on uncompressed, interleaved rows.
    size_t at = uints(ifd.at(273))[0] + (256 * 512 + 256) * 6;
    int r = le16(tiff, at), g = le16(tiff, at + 2), b = le16(tiff, at + 4);
    // 40 steps of 65535 leave room for rounding in the colour matrices, while a missing balance
    // would put the channels far apart.
    EXPECT_NEAR(r, g, 40);
    EXPECT_NEAR(b, g, 40);
    EXPECT_NEAR(g / 65535.0, 0.2, 0.02);
}
