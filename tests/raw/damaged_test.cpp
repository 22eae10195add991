// Damaged and foreign files through the raw reader: every damaged form of every layout
// the fixture writer makes, maker notes the library must not trust, and the image files
// of Debian's test-data packages. Each read ends in a consistent frame or in one line
// that names the file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "dng_fixture.hpp"
#include "raw/raw.hpp"
#include "raw_bridge/raw_bridge.hpp"
#include "raw_bridge/rules.hpp"

namespace fs = std::filesystem;
using namespace quirn;
using quirn::fixture::CfaDngOptions;

namespace {

fs::path temp_dir() {
    static const fs::path d = [] {
        fs::path p = fs::temp_directory_path() / ("quirn_damaged_" + std::to_string(::getpid()));
        fs::remove_all(p);
        fs::create_directories(p);
        return p;
    }();
    return d;
}

struct CleanUp : ::testing::Environment {
    void TearDown() override { fs::remove_all(temp_dir()); }
};
const auto* const kCleanUp = ::testing::AddGlobalTestEnvironment(new CleanUp);

// Every layout the fixture writer has: plain, with Exif, a black pattern, a crop and a
// colour matrix, an RGBG description, an X-Trans pattern, and the three-sample LinearRaw.
std::vector<std::pair<std::string, std::vector<uint8_t>>> layouts() {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> out;
    CfaDngOptions plain;
    plain.width = 48;
    plain.height = 32;
    out.push_back({"plain", fixture::cfa_dng_bytes(plain).value()});
    CfaDngOptions rich = plain;
    rich.black_rows = rich.black_cols = 2;
    rich.black = {510, 512, 514, 516};
    rich.crop = std::array<uint32_t, 4>{2, 2, 40, 28};
    rich.color_matrix = std::array<double, 9>{0.9, -0.3, -0.1, -0.4, 1.2, 0.2, -0.1, 0.2, 0.6};
    rich.as_shot_neutral = std::array<double, 3>{0.5, 1, 0.7};
    rich.unique_model = "Quirn Fixture";
    rich.lens = "Lens";
    rich.captured = "2024:05:17 14:03:59";
    rich.iso = 200;
    rich.exposure_time = 0.004;
    out.push_back({"rich", fixture::cfa_dng_bytes(rich).value()});
    CfaDngOptions rgbg = plain;
    rgbg.cfa = {0, 1, 3, 2};
    rgbg.plane_colors = {0, 1, 2, 1};
    out.push_back({"rgbg", fixture::cfa_dng_bytes(rgbg).value()});
    CfaDngOptions xtrans = plain;
    xtrans.cfa_rows = xtrans.cfa_cols = 6;
    xtrans.cfa = {1, 1, 0, 1, 1, 2, 1, 1, 2, 1, 1, 0, 2, 0, 1, 0, 2, 1,
                  1, 1, 2, 1, 1, 0, 1, 1, 0, 1, 1, 2, 0, 2, 1, 2, 0, 1};
    xtrans.width = xtrans.height = 48;
    out.push_back({"xtrans", fixture::cfa_dng_bytes(xtrans).value()});
    out.push_back({"linear", fixture::linear_raw_dng_bytes(24, 16)});
    return out;
}

// A read that went well is a frame consistent in itself; a failure is one line that
// names the file, first or after "cannot read ".
void expect_sound(const fs::path& p, const Result<RawFrame>& r) {
    if (r.ok()) {
        const DngMeta& m = r->meta;
        EXPECT_EQ(r->samples.size(), m.width * m.height);
        EXPECT_LE(m.crop[0] + m.crop[2], m.width);
        EXPECT_LE(m.crop[1] + m.crop[3], m.height);
        for (size_t c : m.cfa) EXPECT_LE(c, 2u);
        EXPECT_GT(m.white, m.black[0]);
        return;
    }
    const std::string text = r.error().full();
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    const std::string name = p.string();
    EXPECT_TRUE(text.rfind(name + ": ", 0) == 0 || text.rfind("cannot read " + name + ": ", 0) == 0) << text;
}

}  // namespace

TEST(Damaged, EveryVariantOfEveryLayout) {
    size_t variants = 0, refused = 0;
    for (const auto& [layout, good] : layouts()) {
        for (const auto& d : fixture::damaged_variants(good)) {
            SCOPED_TRACE(layout + ": " + d.name);
            const fs::path p = temp_dir() / (layout + ".dng");
            ASSERT_TRUE(fixture::write_bytes(p, d.bytes).ok());
            const auto r = read_raw(p);
            expect_sound(p, r);
            ++variants;
            refused += !r.ok();
        }
    }
    // The damage is real: most forms are refused, and there are many of them.
    EXPECT_GT(variants, 150u);
    EXPECT_GT(refused, variants / 2);
}

TEST(Damaged, FilesOfAFewBytesAreRefusedByTheLibrary) {
    const auto good = layouts().front().second;
    for (size_t n : {1, 2, 4, 8, 16}) {
        const fs::path p = temp_dir() / "few.dng";
        ASSERT_TRUE(fixture::write_bytes(p, std::vector<uint8_t>(good.begin(), good.begin() + n)).ok());
        const auto r = read_raw(p);
        ASSERT_FALSE(r.ok()) << n;
        EXPECT_EQ(r.error().full().rfind(p.string() + ": LibRaw cannot decode this file (", 0), 0u)
            << r.error().full();
    }
}

// LibRaw 0.20 reads far outside its tables for a CFAPattern of 36 entries whose repeat is
// not 6 x 6 (the process died in parse_tiff_ifd); such a file is refused before the
// library parses it, and a true X-Trans pattern still goes to the library.
TEST(Damaged, PatternOf36WithoutItsRepeatIsRefusedBeforeTheLibrary) {
    const auto all = layouts();
    const auto& xtrans = all[3].second;
    EXPECT_FALSE(bridge::breaks_library(xtrans));
    size_t caught = 0;
    for (const auto& d : fixture::damaged_variants(xtrans)) {
        if (d.name.rfind("colour pattern of ", 0) != 0 || d.name.find(" x ") == std::string::npos) continue;
        SCOPED_TRACE(d.name);
        EXPECT_TRUE(bridge::breaks_library(d.bytes));
        Reader* handle = nullptr;
        RawInfo info{};
        EXPECT_EQ(reader_open(d.bytes.data(), d.bytes.size(), &handle, &info), -100008);
        EXPECT_EQ(handle, nullptr);
        const fs::path p = temp_dir() / "pattern.dng";
        ASSERT_TRUE(fixture::write_bytes(p, d.bytes).ok());
        const auto r = read_raw(p);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().full(), p.string() + ": LibRaw cannot decode this file (Corrupted data or unexpected EOF)");
        ++caught;
    }
    EXPECT_EQ(caught, 4u);
    // A plain 2 x 2 pattern is left alone, whatever else is broken.
    for (const auto& d : fixture::damaged_variants(all[0].second)) {
        EXPECT_FALSE(bridge::breaks_library(d.bytes)) << d.name;
    }
    // Big-endian files and SubIFDs are looked at as well.
    std::vector<uint8_t> be = {'M', 'M', 0, 42, 0, 0, 0, 8,
                               0, 2,                                   // IFD0: two entries
                               0x01, 0x4A, 0, 4, 0, 0, 0, 1, 0, 0, 0, 38,  // SubIFDs: one, at 38
                               0x82, 0x8E, 0, 1, 0, 0, 0, 4, 0, 1, 1, 2,   // a 2 x 2 pattern
                               0, 0, 0, 0,
                               0, 1,                                   // the SubIFD: one entry
                               0x82, 0x8E, 0, 1, 0, 0, 0, 36, 0, 0, 0, 0,  // 36 entries, no repeat
                               0, 0, 0, 0};
    EXPECT_TRUE(bridge::breaks_library(be));
    be[47] = 4;  // 4 entries
    EXPECT_FALSE(bridge::breaks_library(be));
}

TEST(Damaged, MakerNotesOfEveryMakeThatTheLibraryParses) {
    // The library reads a maker note by the make's rules; broken notes must not reach
    // beyond the file.
    const std::vector<std::string> makes = {"Canon", "NIKON CORPORATION", "SONY", "OLYMPUS IMAGING CORP.",
                                            "Panasonic", "FUJIFILM", "PENTAX", "RICOH", "Hasselblad",
                                            "Leica Camera AG", "SAMSUNG", "Phase One", "KODAK", "SIGMA",
                                            "Apple", "DJI", "Minolta", "Kyocera", "Samsung Techwin"};
    std::mt19937 gen(29);
    size_t k = 0;
    for (const auto& make : makes) {
        for (int variant = 0; variant < 4; ++variant) {
            CfaDngOptions o;
            o.width = 32;
            o.height = 24;
            o.make = make;
            o.iso = 100;
            std::vector<uint8_t> note(variant == 0 ? 6 : 300);
            for (auto& b : note) b = static_cast<uint8_t>(gen());
            if (variant >= 2) {
                // The shape of a note that starts like an IFD, with counts and offsets of chance.
                const std::string head = variant == 2 ? std::string("Nikon\0\2\0\0\0II*\0\0\0\0\x08", 18)
                                                      : std::string("II*\0\x08\0\0\0", 8);
                std::copy(head.begin(), head.end(), note.begin());
            }
            o.maker_note = note;
            SCOPED_TRACE(make + " " + std::to_string(variant));
            const fs::path p = temp_dir() / ("note" + std::to_string(k++) + ".dng");
            ASSERT_TRUE(fixture::write_cfa_dng(p, o).ok());
            expect_sound(p, read_raw(p));
        }
    }
}

TEST(Damaged, ImageFilesOfDebianTestDataAreRefusedInOneLine) {
    // Debian ships no camera raws; the image files of its test-data packages (JPEG with
    // and without Exif, PNG, PNM, PFM) are what a folder of photographs also holds.
    const fs::path root = "/usr/share/libjxl-testdata";
    if (!fs::is_directory(root)) GTEST_SKIP() << "libjxl-testdata is not installed";
    size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        const std::string ext = e.path().extension().string();
        if (ext != ".jpg" && ext != ".png" && ext != ".pam" && ext != ".pgm" && ext != ".ppm" && ext != ".pfm")
            continue;
        if (e.file_size() > 4'000'000) continue;
        SCOPED_TRACE(e.path().string());
        const auto r = read_raw(e.path());
        expect_sound(e.path(), r);
        ++n;
    }
    EXPECT_GT(n, 50u);
}

// Found by fuzz_read_raw: 380 bytes whose TIFF header claims 10528 x 33423 photosites of
// lossless JPEG. The library decoded them into 350 million samples of chance values in
// seconds, and the frame was taken as sound.
TEST(Damaged, FileFarTooShortForItsPictureIsRefusedBeforeDecoding) {
    const std::string hex =
        "49492a00080000001600fe000400010000001803000000010400010000002029000001010400010000008f8200000201"
        "030001000000100000000301030001000000070000000601030001000000238000000f01020006000000160100001001"
        "020000000069080000001c01000011010400010000010000120103000100000001000000150103000100000001000000"
        "160104001e13b4134a14e01476150c16a2163317cd17631c121da81d3d1ed31e440dda0d700e060f9b0f3110105da4ff"
        "ffffffffffffffffffffffbababababababaffffff01fefffffffffffc1e1b7c1c121da81d3d1ed31e691fda0d700e06"
        "0f9b0f301041105d11121da81d3d1ed31e691fda380d700e060f9b0f3110c7105d11f31189121e13b4134a14e0147615"
        "0c16a2163717cd176318f9188f1925e61b1a1bba501a7c1c121da81d3d1ed31e691fffffffffffffffffffffffffffff"
        "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff1f";
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    ASSERT_EQ(bytes.size(), 380u);
    Reader* handle = nullptr;
    RawInfo info{};
    EXPECT_EQ(reader_open(bytes.data(), bytes.size(), &handle, &info), 2);
    EXPECT_EQ(handle, nullptr);
    const fs::path p = temp_dir() / "claims.dng";
    ASSERT_TRUE(fixture::write_bytes(p, bytes).ok());
    const auto r = read_raw(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(),
              p.string() + ": the file is too short for the 10528 x 33423 photosites it claims, it is damaged");
}

TEST(Damaged, ShortestFileForAPictureIsAnEighthOfABitPerPhotosite) {
    struct Case {
        uint64_t bytes, width, height;
        bool refused;
    };
    for (const Case& c : {Case{1000, 256, 250, false}, Case{1000, 257, 250, true}, Case{0, 0, 0, false},
                          Case{0, 1, 1, true}, Case{380, 10528, 33423, true},
                          // A 24 MP frame as a nearly black lossless JPEG of one bit a photosite.
                          Case{3'000'000, 6000, 4000, false}, Case{(65535ull * 65535 + 63) / 64, 65535, 65535, false}}) {
        EXPECT_EQ(bridge::too_short_for_picture(c.bytes, c.width, c.height), c.refused)
            << c.bytes << " bytes, " << c.width << " x " << c.height;
    }
}
