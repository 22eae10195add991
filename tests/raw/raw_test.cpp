/*
 * Checks read_raw from DNG bytes to samples and metadata, and the smaller rules beside it: text
 * cleaning, model names, white level, trusted level and sample counting. The file tests build a
 * synthetic DNG from a CfaDngOptions, store it through write or write_raw_bytes in one directory
 * per process, then compare the frame or the error text with expected values. The rule tests need
 * no file and mostly run tables of inputs against exact results. One test also compares the
 * samples with LibRaw's unprocessed_raw program, which has to be on the PATH. The parallel tests
 * read one set of files through the pool and through plain threads.
 */
#include "raw/raw.hpp"
#include "raw/levels.hpp"
#include "raw/text.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <thread>

#include "base/pool.hpp"
#include "dng_fixture.hpp"

namespace fs = std::filesystem;
using namespace quirn;
using quirn::fixture::CfaDngOptions;

namespace {

// The static is initialised by the first call only, so the directory is emptied once per process
// and files written earlier in the run survive later calls. The process id in the name keeps two
// test programs running side by side out of each other's files.
fs::path temp_dir() {
    static const fs::path d = [] {
        fs::path p = fs::temp_directory_path() / ("quirn_raw_" + std::to_string(::getpid()));
        fs::remove_all(p);
        fs::create_directories(p);
        return p;
    }();
    return d;
}

// Uses EXPECT rather than ASSERT because the ASSERT macros return without a value and so need a
// void function. The path is returned even if writing failed, and the test goes on to fail at the
// read.
fs::path write(const std::string& name, const CfaDngOptions& o, const std::vector<uint16_t>& s = {}) {
    const fs::path p = temp_dir() / name;
    EXPECT_TRUE(fixture::write_cfa_dng(p, o, s).ok());
    return p;
}

fs::path write_raw_bytes(const std::string& name, const std::vector<uint8_t>& b) {
    const fs::path p = temp_dir() / name;
    EXPECT_TRUE(fixture::write_bytes(p, b).ok());
    return p;
}

// The text for a successful read is a placeholder, so a file that unexpectedly decodes shows up as
// a mismatch in a table of messages. full() carries the system's reason as well, which message()
// leaves out.
std::string error_of(const fs::path& p) {
    auto r = read_raw(p);
    return r.ok() ? "(no error)" : r.error().full();
}

// The samples LibRaw's own unprocessed_raw writes for a file (a 16-bit PGM).
std::vector<uint16_t> unprocessed(const fs::path& file, size_t& w, size_t& h) {
    const std::string cmd = "unprocessed_raw -q '" + file.string() + "' >/dev/null 2>&1";
    // A tool that is absent or fails gives an empty vector and leaves w and h as the caller set
    // them, so the comparison fails rather than being skipped.
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream in(file.string() + ".pgm", std::ios::binary);
    std::string magic;
    unsigned maxval = 0;
    in >> magic >> w >> h >> maxval;
    // Exactly one whitespace byte separates the header from the samples in a PGM. Left unread, it
    // would shift each sample by one byte.
    in.get();
    std::vector<uint16_t> out(w * h);
    for (auto& v : out) {
        // 16-bit PGM samples are stored high byte first. The two declarators are evaluated in
        // order, so hi is read before lo; two get() calls inside one expression would have no
        // fixed order.
        const int hi = in.get(), lo = in.get();
        v = static_cast<uint16_t>((hi << 8) | lo);
    }
    // A file shorter than its header promises leaves the stream failed, and the partial samples
    // are then discarded.
    return in ? out : std::vector<uint16_t>{};
}

// Capture times are compared as text, so the time zone is pinned to keep the result independent of
// the machine. tzset makes the C library take up the changed variable.
class Raw : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

}  // namespace

TEST_F(Raw, ReadsAFullFrame) {
    CfaDngOptions o;
    o.width = 96;
    o.height = 64;
    o.black_rows = o.black_cols = 2;
    o.black = {512, 512, 512, 512};
    o.white = 16383;
    o.linear_response_limit = 0.9;
    o.as_shot_neutral = std::array<double, 3>{0.5, 1, 0.25};
    o.color_matrix = std::array<double, 9>{0.9, -0.3, -0.1, -0.4, 1.2, 0.2, -0.05, 0.15, 0.6};
    o.unique_model = "Quirn Fixture Mark II";
    o.lens = "Quirn 35mm";
    o.serial = "0042";
    o.artist = "Someone";
    o.captured = "2024:05:17 14:03:59";
    o.iso = 200;
    o.exposure_time = 0.5;
    o.f_number = 8;
    o.focal_length = 35;
    o.baseline_exposure = 0.25;
    o.orientation = 8;
    std::vector<uint16_t> s(o.width * o.height);
    // 131 and 9000 share no factor and there are only 6144 samples, so no value occurs twice: k =
    // 69 gives 9039 % 9000 = 39, hence 639. Any misplaced sample is noticed, and no value can form
    // a pile that would lower the white level.
    for (size_t k = 0; k < s.size(); ++k) s[k] = static_cast<uint16_t>(600 + (k * 131) % 9000);
    const fs::path p = write("full.dng", o, s);
    auto r = read_raw(p);
    ASSERT_TRUE(r.ok()) << r.error().full();
    const DngMeta& m = r->meta;
    EXPECT_EQ(r->samples, s);
    size_t w = 0, h = 0;
    EXPECT_EQ(unprocessed(p, w, h), r->samples);  // LibRaw's own sample dump
    EXPECT_EQ(w, 96u);
    EXPECT_EQ(h, 64u);
    EXPECT_EQ(m.make, "Quirn");
    EXPECT_EQ(m.model, "Fixture Mark II");  // from the unique model, not the library's "Fixture"
    EXPECT_EQ(m.unique_model, "Quirn Fixture Mark II");
    EXPECT_EQ(m.lens, "Quirn 35mm");
    EXPECT_EQ(m.serial, "0042");
    EXPECT_EQ(m.artist, "Someone");
    EXPECT_EQ(m.captured, "2024:05:17 14:03:59");
    EXPECT_EQ(m.description, "");
    EXPECT_EQ(m.width, 96u);
    EXPECT_EQ(m.height, 64u);
    EXPECT_EQ(m.cfa, (std::array<size_t, 4>{0, 1, 1, 2}));
    EXPECT_EQ(m.black, (std::array<float, 4>{512, 512, 512, 512}));
    EXPECT_EQ(m.white, 16383.0f);  // no pile at the top
    // LibRaw's linear limit, 512 + 0.9 (16383 - 512) = 14795.9 cut to 14795, lies above
    // the midpoint.
    EXPECT_EQ(m.used_up_to, 14795.0f);
    EXPECT_EQ(m.crop, (std::array<size_t, 4>{0, 0, 96, 64}));
    EXPECT_EQ(m.orientation, 8);
    // The multipliers are the reciprocals of the neutral 0.5, 1, 0.25.
    EXPECT_EQ(m.wb, (std::array<float, 3>{2.0f, 1.0f, 4.0f}));
    EXPECT_FLOAT_EQ(m.xyz_to_cam[0], 0.9f);
    EXPECT_FLOAT_EQ(m.xyz_to_cam[8], 0.6f);
    EXPECT_EQ(m.iso, 200.0f);
    EXPECT_EQ(m.shutter, 0.5f);
    EXPECT_EQ(m.aperture, 8.0f);
    EXPECT_EQ(m.focal_length, 35.0f);
    EXPECT_EQ(m.baseline_exposure, 0.25f);
    EXPECT_EQ(m.sensor_code, 0);
    EXPECT_EQ(m.coating_code, 0);
}

// Covers what a reader of the metadata gets when the file leaves the optional tags out: neutral
// multipliers, empty text and a zero matrix instead of an error.
TEST_F(Raw, BareFrame) {
    CfaDngOptions o;
    o.cfa = {1, 2, 0, 1};  // GBRG
    auto r = read_raw(write("bare.dng", o));
    ASSERT_TRUE(r.ok()) << r.error().full();
    const DngMeta& m = r->meta;
    EXPECT_EQ(m.cfa, (std::array<size_t, 4>{1, 2, 0, 1}));
    EXPECT_EQ(m.wb, (std::array<float, 3>{1, 1, 1}));  // no as-shot neutral
    EXPECT_EQ(m.captured, "");
    EXPECT_EQ(m.model, "Fixture");  // no unique model: the library's model
    EXPECT_EQ(m.orientation, 1);
    // No linear maximum: 0.983 of the way from black to white, in float.
    EXPECT_EQ(m.used_up_to, 0.0f + 0.983f * 16383.0f);
    for (float x : m.xyz_to_cam) EXPECT_EQ(x, 0.0f);
}

// Only the upright code and the pure rotations 3, 6 and 8 survive the trip. The mirrored codes 2,
// 4, 5 and 7 come back as 1, so a mirrored file is shown unmirrored.
TEST_F(Raw, Orientation) {
    // TIFF code written, the library's flip, the code read back.
    const std::vector<std::pair<uint16_t, uint16_t>> cases = {{1, 1}, {2, 1}, {3, 3}, {4, 1},
                                                               {5, 1}, {6, 6}, {7, 1}, {8, 8}};
    for (auto [written, read] : cases) {
        CfaDngOptions o;
        o.orientation = written;
        auto r = read_raw(write("orient" + std::to_string(written) + ".dng", o));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->meta.orientation, read) << written;
    }
}

TEST_F(Raw, ModelAndTexts) {
    CfaDngOptions fuji;
    fuji.make = "FUJIFILM";
    fuji.unique_model = "Fujifilm X100V";
    fuji.model = "X100V";
    auto f = read_raw(write("fuji.dng", fuji));
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->meta.make, "Fujifilm");  // the library's own spelling
    EXPECT_EQ(f->meta.model, "X100V");

    CfaDngOptions messy;
    // The literal is split because a hex escape takes in as many hex digits as follow, and a, b
    // and c are hex digits. The byte 0xff is not valid UTF-8 and comes back as U+FFFD, while the
    // outer blanks and the tab are trimmed.
    messy.artist = "  \xff" "abc\t ";
    // Cleaning trims the ends but keeps the double space inside. The model then loses the make and
    // the blanks after it, leaving "Cam".
    messy.unique_model = " Quirn  Cam ";
    auto m = read_raw(write("messy.dng", messy));
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->meta.artist, "\xEF\xBF\xBD" "abc");
    EXPECT_EQ(m->meta.unique_model, "Quirn  Cam");
    EXPECT_EQ(m->meta.model, "Cam");

    CfaDngOptions same;
    same.unique_model = "QUIRN";
    auto s = read_raw(write("same.dng", same));
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->meta.model, "");  // the unique model is the make alone
}

// The make is cut from the front of the unique name without regard to case. If the make is empty
// or the unique name does not begin with it, as with "Nikon" and "Nikkor Z 7", the library's name
// is used. A unique name equal to the make gives an empty model, not the library's. The Leica row
// has an em space and a no-break space, which count as blanks too.
TEST(ModelName, Table) {
    struct Case { const char* make; const char* unique; const char* library; const char* want; };
    for (const Case& c : {Case{"Canon", "Canon EOS R5", "whatever", "EOS R5"},
                          Case{"FUJIFILM", "Fujifilm X100V", "x", "X100V"},
                          Case{"", "Canon EOS R5", "EOS R5 (lib)", "EOS R5 (lib)"},
                          Case{"Nikon", "Nikon", "Z 7", ""},
                          Case{"Nikon", "Nikkor Z 7", "Z 7", "Z 7"},
                          Case{"Sony", "Son", "A7", "A7"},
                          Case{"Leica", "LEICA\xE2\x80\x83M11\xC2\xA0", "M", "M11"}}) {
        EXPECT_EQ(model_name(c.make, c.unique, c.library), c.want) << c.make << "|" << c.unique;
    }
}

TEST(CleanText, Table) {
    EXPECT_EQ(clean_text("  a b  "), "a b");
    EXPECT_EQ(clean_text("\xE3\x80\x80x\xE2\x80\xA8"), "x");  // ideographic space, line separator
    EXPECT_EQ(clean_text("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
    // A continuation byte without a lead byte becomes one replacement character, and the text
    // after it is kept.
    EXPECT_EQ(clean_text("\x80z"), "\xEF\xBF\xBDz");
    EXPECT_EQ(clean_text(" \t\n "), "");
}

// The white level from the histogram.
namespace {
std::vector<uint16_t> histogram_case(std::vector<std::pair<uint16_t, size_t>> piles, size_t total,
                                     uint16_t rest) {
    std::vector<uint16_t> s;
    for (auto [v, n] : piles) s.insert(s.end(), n, v);
    // The max keeps resize from cutting piles that already exceed total. With a pile of 301, a
    // total of 5000 and rest 1000, the result is 301 pile samples and 4699 of value 1000.
    s.resize(std::max(total, s.size()), rest);
    return s;
}
}  // namespace

TEST(WhiteLevel, Table) {
    struct Case { const char* name; std::vector<uint16_t> samples; uint32_t maximum; float want; };
    std::vector<uint16_t> example = histogram_case({{15000, 5000}}, 5000, 0);
    // These 200 samples spread over 14848 to 14923, two or three per value, just below the pile of
    // 5000 at 15000. They must not disturb the result.
    for (int k = 0; k < 200; ++k) example.push_back(static_cast<uint16_t>(14848 + k % 76));
    example.resize(20000, 3000);
    // The rows come in pairs around each bound: 300 samples are too few for a pile and 301 are
    // enough; 1000 against a neighbour of 200 is not clear and 1001 is, so the count has to exceed
    // five times 200. When no pile qualifies the result is the given maximum, and a pile above the
    // maximum does not raise it.
    const std::vector<Case> cases = {
        {"the worked example", example, 16383, 15000},
        {"fewer than 20 non-zero", histogram_case({{16000, 19}}, 1000, 0), 16383, 16383},
        {"25 at the top: too few", histogram_case({{16383, 25}}, 5000, 15000), 16383, 16383},
        {"a clear pile of 301", histogram_case({{15000, 301}}, 5000, 1000), 16383, 15000},
        {"a pile of 300 is too small", histogram_case({{15000, 300}}, 5000, 1000), 16383, 16383},
        {"pile not clear", histogram_case({{15000, 1000}, {14900, 200}}, 5000, 1000), 16383, 16383},
        {"just clear", histogram_case({{15000, 1001}, {14900, 200}}, 5000, 1000), 16383, 15000},
        {"pile above the maximum", histogram_case({{15000, 5000}}, 6000, 1000), 12000, 12000},
        {"t below 4", histogram_case({{3, 5000}}, 6000, 0), 16383, 16383},
        {"all zero", std::vector<uint16_t>(1000, 0), 4095, 4095},
    };
    for (const auto& c : cases) EXPECT_EQ(white_from_histogram(c.samples, c.maximum), c.want) << c.name;
}

TEST(WhiteLevel, LargeFramesCountInParts) {
    // More samples than one counting stretch holds: the pile lies in the last part.
    std::vector<uint16_t> s(5'000'000, 2000);
    // With 400 samples the pile is over the size bound only if the counts of the last part reach
    // the total.
    std::fill(s.end() - 400, s.end(), 9000);
    EXPECT_EQ(white_from_histogram(s, 16383), 9000.0f);
}

TEST(CountSamples, EveryValueCountedOnceWhateverTheSizeAndTheFill) {
    // Sizes that split unevenly into stretches and blocks, one row, one column, none.
    struct Size {
        size_t width, height;
    };
    // 3 x 0 checks that an empty frame gives 65536 zero counts.
    for (const Size& z : {Size{6000, 37}, Size{4099, 9}, Size{1, 70001}, Size{50000, 1}, Size{3, 0}}) {
        std::vector<uint16_t> want(z.width * z.height);
        uint32_t x = 99;
        for (auto& v : want) {
            // Unsigned arithmetic wraps at 2^32 by definition, so the sequence is the same on each
            // run. The upper half is used because the low bits of such a generator repeat after
            // short periods.
            x = x * 1664525u + 1013904223u;
            v = static_cast<uint16_t>(x >> 16);
        }
        std::vector<uint32_t> plain(65536, 0);
        for (uint16_t v : want) ++plain[v];
        EXPECT_EQ(count_samples(want.data(), z.width, z.height, nullptr), plain) << z.width << " x " << z.height;
        // With a fill: each row put in place exactly once, before it is counted.
        std::vector<uint16_t> filled(want.size(), 0);
        // The counters are atomic because the fill may be called from several threads at once. The
        // buffer starts at zero, so a row counted before its fill would land in bin 0 and spoil
        // the comparison.
        std::vector<std::atomic<int>> times(z.height);
        const auto counts = count_samples(filled.data(), z.width, z.height, [&](size_t first, size_t rows) {
            for (size_t r = first; r < first + rows; ++r) {
                times[r].fetch_add(1);
                std::copy_n(want.begin() + static_cast<std::ptrdiff_t>(r * z.width), z.width,
                            filled.begin() + static_cast<std::ptrdiff_t>(r * z.width));
            }
        });
        EXPECT_EQ(counts, plain) << z.width << " x " << z.height;
        EXPECT_EQ(filled, want);
        for (size_t r = 0; r < z.height; ++r) ASSERT_EQ(times[r].load(), 1) << "row " << r;
    }
}

// NaN entries are skipped, wherever they stand, instead of spreading into the result. If nothing
// but NaN is left the answer is infinity, which a caller has to be ready for.
TEST(LowestBlack, PassesOverNaN) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(lowest_black(std::array<float, 4>{512, 512, 512, nan}), 512.0f);
    EXPECT_EQ(lowest_black(std::array<float, 4>{nan, 600, 500, 700}), 500.0f);
    EXPECT_EQ(lowest_black(std::array<float, 4>{nan, nan, nan, nan}), std::numeric_limits<float>::infinity());
}

TEST(TrustedLevel, Table) {
    // 512 + 0.983 * 15871 is about 16113.2, the cap on the result. A linear limit counts only
    // between the midpoint, 8447.5 here, and this cap; 0 stands for no limit.
    const float hi = 512.0f + 0.983f * (16383.0f - 512.0f);
    EXPECT_EQ(trusted_level(16383, 512, 0), hi);
    EXPECT_EQ(trusted_level(16383, 512, 15000), 15000.0f);
    EXPECT_EQ(trusted_level(16383, 512, 16383), hi);           // above hi: hi
    EXPECT_EQ(trusted_level(16383, 512, 8000), hi);            // below the midpoint: ignored
    // Pins the float nearest to 0.983, since the other tests compare results exactly.
    EXPECT_EQ(0.983f, 0.98299998f);
}

TEST_F(Raw, WhiteFromAPileInAFile) {
    CfaDngOptions o;
    o.width = o.height = 128;
    std::vector<uint16_t> s(o.width * o.height, 3000);
    std::fill(s.begin(), s.begin() + 5000, 15000);
    // 5000 + 200 of the 16384 samples are now set and the other 11184 stay at 3000. The file's
    // white of 16383 must give way to 15000, and used_up_to must follow the lowered value: 0.983 *
    // 15000 with black at 0.
    for (int k = 0; k < 200; ++k) s[5000 + k] = static_cast<uint16_t>(14848 + k % 76);
    auto r = read_raw(write("pile.dng", o, s));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->meta.white, 15000.0f);
    EXPECT_EQ(r->meta.used_up_to, 0.983f * 15000.0f);
}

TEST_F(Raw, BadInput) {
    const fs::path dir = temp_dir();
    CfaDngOptions good;
    auto bytes = fixture::cfa_dng_bytes(good).value();
    fs::create_directories(dir / "folder.dng");
    CfaDngOptions xtrans;
    xtrans.cfa_rows = xtrans.cfa_cols = 6;
    xtrans.cfa = {1, 1, 0, 1, 1, 2, 1, 1, 2, 1, 1, 0, 2, 0, 1, 0, 2, 1,
                  1, 1, 2, 1, 1, 0, 1, 1, 0, 1, 1, 2, 0, 2, 1, 2, 0, 1};
    xtrans.width = xtrans.height = 48;
    // Black above white and black equal to white are both refused, as neither leaves a range to
    // scale.
    CfaDngOptions high_black;
    high_black.black = {16000};
    high_black.white = 15000;
    CfaDngOptions equal_black;
    equal_black.black = {15000};
    equal_black.white = 15000;

    // Whole messages are compared, path included, so a change of wording in the reader has to be
    // repeated here. The system texts and numbers are those of Linux.
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {dir / "missing.dng", "cannot read " + (dir / "missing.dng").string() + ": No such file or directory (os error 2)"},
        {dir / "folder.dng", "cannot read " + (dir / "folder.dng").string() + ": Is a directory (os error 21)"},
        {write_raw_bytes("empty.dng", {}),
         (dir / "empty.dng").string() + ": LibRaw cannot decode this file (Input/output error)"},
        {write_raw_bytes("random.nef", fixture::random_bytes(10000, 3)),
         (dir / "random.nef").string() + ": LibRaw cannot decode this file (Unsupported file format or not RAW file)"},
        {write_raw_bytes("cut.dng", std::vector<uint8_t>(bytes.begin(), bytes.begin() + bytes.size() / 2)),
         (dir / "cut.dng").string() + ": LibRaw cannot decode this file (Input/output error)"},
        {write_raw_bytes("linear.dng", fixture::linear_raw_dng_bytes()),
         (dir / "linear.dng").string() + ": not a mosaic raw (already demosaiced, or a reduced-size raw)"},
        {write("xtrans.dng", xtrans),
         (dir / "xtrans.dng").string() + ": this sensor does not have a Bayer pattern; only Bayer sensors are supported so far"},
        {write("black.dng", high_black), (dir / "black.dng").string() + ": implausible black (16000) and white (15000) levels"},
        {write("black2.dng", equal_black), (dir / "black2.dng").string() + ": implausible black (15000) and white (15000) levels"},
    };
    for (const auto& [path, message] : cases) EXPECT_EQ(error_of(path), message);

    // One byte short still reads; only the last sample differs.
    auto r = read_raw(write_raw_bytes("short.dng", std::vector<uint8_t>(bytes.begin(), bytes.end() - 1)));
    ASSERT_TRUE(r.ok());
    auto full = read_raw(write_raw_bytes("whole.dng", bytes));
    ASSERT_TRUE(full.ok());
    ASSERT_EQ(r->samples.size(), full->samples.size());
    // The last sample is left out because its second byte is missing from the short file.
    EXPECT_TRUE(std::equal(r->samples.begin(), r->samples.end() - 1, full->samples.begin()));
}

TEST_F(Raw, ParallelReadsMatchOneThread) {
    std::vector<fs::path> paths;
    for (int k = 0; k < 12; ++k) {
        CfaDngOptions o;
        // Width, black level, name and sample step differ from file to file, so a frame returned
        // in another's place, or mixed with it, is noticed.
        o.width = 200 + 16 * k;
        o.height = 150;
        o.black = {static_cast<float>(100 + k)};
        o.unique_model = "Quirn Thread " + std::to_string(k);
        // 1 + k % 9 stays between 1 and 9, which keeps the day at two digits. Files 0 and 9
        // therefore share a date.
        o.captured = "2020:01:0" + std::to_string(1 + k % 9) + " 10:00:00";
        std::vector<uint16_t> s(o.width * o.height);
        for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint16_t>(200 + (i * (k + 3)) % 12000);
        paths.push_back(write("thread" + std::to_string(k) + ".dng", o, s));
    }
    std::vector<RawFrame> one;
    for (const auto& p : paths) {
        auto r = read_raw(p);
        ASSERT_TRUE(r.ok());
        one.push_back(std::move(r).value());
    }
    // An ASSERT in here leaves only the lambda, not the test around it. Its size check has to come
    // first, as the loop indexes many by the length of one.
    auto check = [&](const std::vector<RawFrame>& many) {
        ASSERT_EQ(many.size(), one.size());
        for (size_t k = 0; k < one.size(); ++k) {
            EXPECT_EQ(many[k].samples, one[k].samples) << k;
            EXPECT_EQ(many[k].meta.unique_model, one[k].meta.unique_model);
            EXPECT_EQ(many[k].meta.captured, one[k].meta.captured);
            EXPECT_EQ(many[k].meta.black, one[k].meta.black);
            EXPECT_EQ(many[k].meta.white, one[k].meta.white);
            EXPECT_EQ(many[k].meta.width, one[k].meta.width);
        }
    };
    // Repeated because a clash between threads need not appear in a single round.
    for (int round = 0; round < 3; ++round) {
        auto pooled = try_parallel_map(paths.size(), [&](size_t i) { return read_raw_job(paths[i]); });
        ASSERT_TRUE(pooled.ok());
        check(pooled.value());
    }
    // Plain threads as well, started at once.
    std::vector<RawFrame> threaded(paths.size());
    std::vector<std::thread> ts;
    for (size_t k = 0; k < paths.size(); ++k)
        ts.emplace_back([&, k] { threaded[k] = read_raw(paths[k]).value(); });
    // Joining all threads first makes their writes visible to check.
    for (auto& t : ts) t.join();
    check(threaded);
}

TEST_F(Raw, ParallelReadStopsAtAFailure) {
    std::vector<fs::path> paths;
    for (int k = 0; k < 6; ++k) paths.push_back(write("ok" + std::to_string(k) + ".dng", CfaDngOptions{}));
    // The missing file becomes job 3 of 7, with good files on both sides. It is the only failure,
    // so the reported error does not depend on scheduling.
    paths.insert(paths.begin() + 3, temp_dir() / "nowhere.dng");
    auto r = try_parallel_map(paths.size(), [&](size_t i) { return read_raw_job(paths[i]); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "cannot read " + (temp_dir() / "nowhere.dng").string());
}

TEST_F(Raw, DamagedHeadersNeverBreakTheReader) {
    // Bytes of the header and IFDs changed at random: every read ends in a frame of the
    // size it reports, or in an error.
    CfaDngOptions o;
    o.width = 96;
    o.height = 64;
    o.unique_model = "Quirn Damaged";
    o.captured = "2024:01:02 03:04:05";
    o.iso = 100;
    const auto good = fixture::cfa_dng_bytes(o).value();
    // The samples take the last 96 * 64 * 2 = 12288 bytes, so what comes before them is header and
    // directories.
    const size_t head = good.size() - size_t{96} * 64 * 2;
    std::mt19937 gen(17);
    size_t read = 0;
    for (int k = 0; k < 300; ++k) {
        auto bytes = good;
        const int changes = 1 + static_cast<int>(gen() % 4);
        // The first 8 bytes, the TIFF header, are spared so that the file still presents itself as
        // a TIFF. The seed is fixed, and the right side of an assignment is evaluated first since
        // C++17, so the same damage is done on each run.
        for (int c = 0; c < changes; ++c) bytes[8 + gen() % (head - 8)] = static_cast<uint8_t>(gen());
        const fs::path p = write_raw_bytes("damaged.dng", bytes);
        auto r = read_raw(p);
        if (r.ok()) {
            ++read;
            EXPECT_EQ(r->samples.size(), r->meta.width * r->meta.height);
            // A crop reaching past the frame would send later code outside the samples.
            EXPECT_LE(r->meta.crop[0] + r->meta.crop[2], r->meta.width);
        } else {
            EXPECT_FALSE(r.error().message().empty());
        }
    }
    // Guards against a run in which each damaged file is refused and the size checks above are
    // never reached.
    EXPECT_GT(read, 0u);
}
