/*
 * Tests the bridge to LibRaw at two levels. The first opens synthetic DNG bytes in memory with
 * reader_open, then compares status, RawInfo and copied rows with the written options and with
 * what LibRaw's raw-identify program prints for the same bytes on disk; that program has to be on
 * the PATH. The second calls the functions in the bridge namespace directly, with hand-made
 * pattern, black, linearity and crop data. Opened ties a reader's lifetime to a test scope, so a
 * failed ASSERT still frees it.
 */
#include "raw_bridge/raw_bridge.hpp"
#include "raw_bridge/rules.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <libraw/libraw.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dng_fixture.hpp"

namespace fs = std::filesystem;
using namespace quirn;
using quirn::fixture::CfaDngOptions;

namespace {

fs::path temp_dir() {
    // Runs on each call; create_directories treats an existing directory as success, so earlier
    // files stay.
    fs::path d = fs::temp_directory_path() / ("quirn_raw_bridge_" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
}

// Owns the reader and frees it on scope exit; when opening failed the pointer handed to
// reader_free is null. Pass it by reference, as open_bytes does: a copy would free the same reader
// twice.
struct Opened {
    int32_t status = 0;
    Reader* reader = nullptr;
    RawInfo info{};
    ~Opened() { reader_free(reader); }
};

// Info is zeroed first, so a test can tell the fields reader_open left alone. Callers pass
// temporary vectors that are gone when this returns, so a reader must not depend on the input
// bytes afterwards, not even in reader_copy_rows.
void open_bytes(const std::vector<uint8_t>& bytes, Opened& o) {
    std::memset(&o.info, 0, sizeof o.info);
    o.status = reader_open(bytes.data(), bytes.size(), &o.reader, &o.info);
}

std::vector<uint8_t> dng(const CfaDngOptions& o, const std::vector<uint16_t>& samples = {}) {
    auto r = fixture::cfa_dng_bytes(o, samples);
    EXPECT_TRUE(r.ok());
    // A fixture failure is recorded by the EXPECT and yields an empty buffer, so the test carries
    // on and fails at the open.
    return r.ok() ? r.value() : std::vector<uint8_t>{};
}

// The lines of LibRaw's own raw-identify -v on a file.
std::vector<std::string> identify(const fs::path& file) {
    // Error output is dropped, so a tool that is absent looks like one that printed nothing. The
    // caller asserts that the list is not empty.
    std::string cmd = "raw-identify -v '" + file.string() + "' 2>/dev/null";
    std::FILE* p = popen(cmd.c_str(), "r");
    std::vector<std::string> lines;
    if (!p) return lines;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) {
        // The buffer takes 4095 characters at a time; a longer line would arrive as several
        // entries.
        std::string s = buf;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        lines.push_back(s);
    }
    pclose(p);
    return lines;
}

// The text after `key` on the first line that begins with it (indent skipped), or none.
std::optional<std::string> field(const std::vector<std::string>& lines, const std::string& key) {
    for (const auto& l : lines) {
        std::string t = l;
        while (!t.empty() && (t[0] == '\t' || t[0] == ' ')) t.erase(0, 1);
        // rfind with position 0 can match only at the start, which makes it a prefix test. An
        // absent line gives nullopt and a line that ends after the key gives an empty string; the
        // callers tell the two apart for the optional tags.
        if (t.rfind(key, 0) == 0) return t.substr(key.size());
    }
    return std::nullopt;
}

// Reading stops at the first piece that is not a number, so "48 x 40" would give 48 alone. Callers
// therefore replace the x by a space first.
std::vector<double> numbers(const std::string& s) {
    std::istringstream in(s);
    std::vector<double> v;
    double x;
    while (in >> x) v.push_back(x);
    return v;
}

// Pins the zone for the bridge and for raw-identify alike, since a child process inherits the
// environment. The expected text for time 0, the first of January 1970 at midnight, holds only in
// UTC.
class TzUtc : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// The base that the cases vary. It sets the optional tags, and its four black levels differ, so a
// level that ends up at the wrong position is noticed.
CfaDngOptions full_options() {
    CfaDngOptions o;
    o.unique_model = "Quirn Fixture Cam";
    o.lens = "Quirn 50mm F1.8";
    o.serial = "SN123";
    o.artist = "A. Photographer";
    o.captured = "2024:05:17 14:03:59";
    o.iso = 400;
    o.exposure_time = 1.0 / 250;
    o.f_number = 2.8;
    o.focal_length = 50;
    o.color_matrix = std::array<double, 9>{0.9, -0.3, -0.1, -0.4, 1.2, 0.2, -0.05, 0.15, 0.6};
    o.as_shot_neutral = std::array<double, 3>{0.5, 1, 0.75};
    o.baseline_exposure = -0.5;
    o.linear_response_limit = 0.9;
    o.black_rows = 2;
    o.black_cols = 2;
    o.black = {510, 512, 514, 516};
    o.orientation = 6;
    return o;
}

}  // namespace

// Every field of RawInfo on a set of fixtures, against what raw-identify reports.
TEST_F(TzUtc, FieldsAgreeWithRawIdentify) {
    std::vector<CfaDngOptions> cases;
    cases.push_back(full_options());
    cases.push_back(CfaDngOptions{});  // bare: no Exif, no matrix, no neutral
    {
        // One black level instead of a pattern: the library then keeps it apart from its list,
        // which takes the separate path in the black check below.
        CfaDngOptions o = full_options();
        o.cfa = {1, 0, 2, 1};  // GRBG
        o.black_rows = o.black_cols = 1;
        o.black = {256};
        o.orientation = 3;
        o.white = 4095;
        o.width = 48;
        o.height = 40;
        o.baseline_exposure = 0.75;
        cases.push_back(o);
    }
    {
        CfaDngOptions o = full_options();
        o.cfa = {2, 1, 1, 0};  // BGGR
        o.orientation = 8;
        // Without this tag raw-identify prints no linearity line, and linear_max has to be 0.
        o.linear_response_limit.reset();
        // Two seconds before New Year, so a zone shift forward would change even the year.
        o.captured = "2001:12:31 23:59:58";
        cases.push_back(o);
    }
    {
        CfaDngOptions o = full_options();  // a 4 x 4 black pattern
        o.black_rows = o.black_cols = 4;
        // Each of the four positions sees four entries. Position 3 takes rows 1 and 3, columns 1
        // and 3: (511 + 513 + 531 + 537) / 4 = 523.
        o.black = {500, 501, 502, 503, 510, 511, 512, 513, 520, 521, 522, 523, 530, 531, 532, 537};
        cases.push_back(o);
    }
    {
        CfaDngOptions o = full_options();  // a 1 x 2 black pattern
        o.black_rows = 1;
        o.black_cols = 2;
        // Both rows share the single pattern row, so positions 0 and 2 expect 300 and positions 1
        // and 3 expect 340.
        o.black = {300, 340};
        cases.push_back(o);
    }
    const fs::path dir = temp_dir();
    for (size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE("case " + std::to_string(k));
        const CfaDngOptions& o = cases[k];
        const fs::path file = dir / ("oracle" + std::to_string(k) + ".dng");
        auto bytes = dng(o);
        // The file serves raw-identify only; the reader gets the same bytes from memory.
        ASSERT_TRUE(fixture::write_bytes(file, bytes).ok());
        Opened r;
        open_bytes(bytes, r);
        ASSERT_EQ(r.status, 0);
        const RawInfo& i = r.info;
        const auto lines = identify(file);
        ASSERT_FALSE(lines.empty()) << "raw-identify printed nothing";

        EXPECT_EQ(field(lines, "Camera: ").value_or(""),
                  std::string(i.make) + " " + i.model + " ID: 0x0");
        EXPECT_EQ(std::string(i.make), o.make);
        EXPECT_EQ(std::string(i.model), o.model);
        auto size = numbers(field(lines, "Image size: ").value_or("").replace(
            field(lines, "Image size: ").value_or("").find('x'), 1, " "));
        ASSERT_EQ(size.size(), 2u);
        EXPECT_EQ(i.width, size[0]);
        EXPECT_EQ(i.height, size[1]);
        EXPECT_EQ(i.width, static_cast<int32_t>(o.width));
        // Compared with the tool and not with o.orientation, because the library numbers its flips
        // differently: orientation 8 is flip 5. The fallback of -1 matches no flip.
        EXPECT_EQ(i.flip, std::stoi(field(lines, "Image flip: ").value_or("-1")));

        // The pattern: colour letters of rows 0..7, columns 0 and 1.
        const std::string pattern = field(lines, "Filter pattern: ").value_or("");
        ASSERT_GE(pattern.size(), 4u);
        // cfa holds 0, 1 or 2 for red, green or blue, in the order (0,0), (0,1), (1,0), (1,1), and
        // so indexes the letters directly.
        for (int p = 0; p < 4; ++p) EXPECT_EQ("RGB"[i.cfa[p]], pattern[p]) << p;
        for (int p = 0; p < 4; ++p) EXPECT_EQ(i.cfa[p], o.cfa[p]) << p;

        // Black: the library's pattern as raw-identify lists it, seen from each position.
        auto cb = numbers(field(lines, "cblack[6 .. ").value_or("").substr(
            field(lines, "cblack[6 .. ").value_or("").find(':') + 1));
        auto dim = numbers(field(lines, "BlackLevelRepeatDim: ").value_or("").replace(
            field(lines, "BlackLevelRepeatDim: ").value_or("").find('x'), 1, " "));
        ASSERT_EQ(dim.size(), 2u);
        // Checked before the loop below, which indexes cb by these two dimensions.
        ASSERT_EQ(cb.size(), static_cast<size_t>(dim[0] * dim[1]));
        // Each position sees the pattern entries of its own rows and columns.
        const size_t prow = static_cast<size_t>(dim[0]), pcol = static_cast<size_t>(dim[1]);
        for (int p = 0; p < 4; ++p) {
            double sum = 0;
            int count = 0;
            // Steps of two keep to the photosites of position p. Going twice the repeat length
            // meets each entry the position can see equally often: with 3 columns, position 1
            // reads 1, 3, 5, that is entries 1, 0, 2; with 2 columns it reads entry 1 twice, which
            // leaves the mean unchanged.
            for (size_t r = p / 2; r < p / 2 + 2 * prow; r += 2)
                for (size_t c = p % 2; c < p % 2 + 2 * pcol; c += 2, ++count) sum += cb[(r % prow) * pcol + c % pcol];
            // raw-identify does not list a single level, which the library keeps apart.
            const double single = cb.size() == 1 ? o.black[0] : 0.0;
            EXPECT_FLOAT_EQ(i.black[p], single + sum / count) << p;
        }

        const auto limits = field(lines, "Highlight linearity limits: ");
        if (limits) {
            auto v = numbers(*limits);
            ASSERT_EQ(v.size(), 4u);
            // The smallest non-zero channel is expected. The start value is taken from the first
            // channel as it is, and only later zeros are skipped.
            double lin = v[0];
            for (int c = 1; c < 4; ++c)
                if (v[c] != 0 && v[c] < lin) lin = v[c];
            EXPECT_EQ(i.linear_max, lin);
            EXPECT_GT(i.linear_max, 0u);
        } else {
            EXPECT_EQ(i.linear_max, 0u);
        }
        // The bridge passes on the white level stored in the file; no histogram plays a part at
        // this layer.
        EXPECT_EQ(i.maximum, o.white);

        // As-shot multipliers: the line under "Makernotes WB data".
        const auto shot = field(lines, "As shot");
        if (o.as_shot_neutral) {
            ASSERT_TRUE(shot);
            auto v = numbers(*shot);
            ASSERT_GE(v.size(), 4u);
            // The tool prints rounded decimals, so the tolerance grows with the value. The exact
            // check against the file follows: a neutral of 0.5 must give 2.
            for (int c = 0; c < 4; ++c) EXPECT_NEAR(i.cam_mul[c], v[c], 1e-5 * (1 + v[c])) << c;
            EXPECT_FLOAT_EQ(i.cam_mul[0], 1 / (*o.as_shot_neutral)[0]);
        }

        // Matrix: the library's own is empty for this camera, so the file's is taken.
        for (size_t m = 0; m < lines.size(); ++m)
            if (lines[m] == "DNG color matrix 1:") {
                // The three rows of the matrix follow the heading directly, and xyz_to_cam stores
                // them row after row, so row 1, column 2 is element 5.
                for (int row = 0; row < 3; ++row) {
                    auto v = numbers(lines[m + 1 + row]);
                    ASSERT_EQ(v.size(), 3u);
                    for (int c = 0; c < 3; ++c) EXPECT_NEAR(i.xyz_to_cam[3 * row + c], v[c], 1e-4);
                }
            }
        if (o.color_matrix)
            for (int e = 0; e < 9; ++e) EXPECT_FLOAT_EQ(i.xyz_to_cam[e], static_cast<float>((*o.color_matrix)[e]));
        else
            for (int e = 0; e < 9; ++e) EXPECT_EQ(i.xyz_to_cam[e], 0.0f);

        EXPECT_EQ(i.iso, std::stod(field(lines, "ISO speed: ").value_or("-1")));
        if (o.exposure_time) {
            // Formats the bridge's value the way the tool prints it: 1/250 s becomes "1/250.0".
            // That rounds, so the next check compares the value itself with the option.
            EXPECT_EQ(field(lines, "Shutter: ").value_or(""), fmt::format("1/{:.1f}", 1 / i.shutter));
            EXPECT_FLOAT_EQ(i.shutter, static_cast<float>(*o.exposure_time));
        }
        EXPECT_EQ(field(lines, "Aperture: ").value_or(""), fmt::format("f/{:.1f}", i.aperture));
        EXPECT_EQ(field(lines, "Focal length: ").value_or(""), fmt::format("{:.1f} mm", i.focal_length));
        const auto be = field(lines, "Baseline exposure: ");
        // The tool leaves the line out when the file has no such tag, and the bridge then reports
        // 0.
        if (be) EXPECT_EQ(*be, fmt::format("{:.3f}", i.baseline_exposure));
        else EXPECT_EQ(i.baseline_exposure, 0.0f);
        if (o.baseline_exposure) {
            EXPECT_FLOAT_EQ(i.baseline_exposure, static_cast<float>(*o.baseline_exposure));
        }

        if (!o.unique_model.empty()) {
            EXPECT_EQ(field(lines, "UniqueCameraModel: ").value_or(""), "=" + std::string(i.unique_model) + "=");
        }
        EXPECT_EQ(std::string(i.unique_model), o.unique_model);
        if (!o.lens.empty()) {
            EXPECT_EQ(field(lines, "Lens: ").value_or(""), i.lens);
        }
        EXPECT_EQ(std::string(i.lens), o.lens);
        if (!o.serial.empty()) {
            // Serial and owner share one printed line, so the text after the key holds both.
            EXPECT_EQ(field(lines, "Body#: ").value_or(""), std::string(i.serial) + " Owner: " + i.artist);
        }
        EXPECT_EQ(std::string(i.serial), o.serial);
        EXPECT_EQ(std::string(i.artist), o.artist);

        // Time stamp: raw-identify prints it as ctime does.
        const std::string ts = field(lines, "Timestamp: ").value_or("");
        // A file without a date has time stamp 0. The tool prints that as the start of 1970,
        // whereas the bridge must give an empty string.
        if (o.captured.empty()) {
            EXPECT_EQ(std::string(i.captured), "");
            EXPECT_EQ(ts, "Thu Jan  1 00:00:00 1970");
        } else {
            EXPECT_EQ(std::string(i.captured), o.captured);
            std::tm tm{};
            // The weekday wanted by %a below is not in the text; glibc's strptime works it out
            // from the date. For 2024:05:17 14:03:59 the result is "Fri May 17 14:03:59 2024",
            // with %e padding a one-digit day by a space as ctime does.
            ASSERT_NE(strptime(i.captured, "%Y:%m:%d %H:%M:%S", &tm), nullptr);
            char buf[64];
            std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tm);
            EXPECT_EQ(ts, buf);
        }

        // The DNG's default crop does not reach this library's inset crop.
        EXPECT_EQ(i.crop_left, 0);
        EXPECT_EQ(i.crop_top, 0);
        EXPECT_EQ(i.crop_width, i.width);
        EXPECT_EQ(i.crop_height, i.height);
        EXPECT_EQ(i.sensor_code, 0);
        EXPECT_EQ(i.coating_code, 0);
    }
}

TEST(ReaderOpen, CopiesTheVisibleRows) {
    CfaDngOptions o;
    o.width = 37;  // the library refuses sizes below 22
    o.height = 23;
    std::vector<uint16_t> s(o.width * o.height);
    // 7919 and 16000 share no factor, so the 851 samples all differ, and they stay below 16000.
    // None can be mistaken for the 0xFFFF that marks an untouched element.
    for (size_t k = 0; k < s.size(); ++k) s[k] = static_cast<uint16_t>((k * 7919) % 16000);
    Opened r;
    open_bytes(dng(o, s), r);
    ASSERT_EQ(r.status, 0);
    std::vector<uint16_t> out(s.size(), 0xFFFF);
    reader_copy_rows(r.reader, out.data());
    EXPECT_EQ(out, s);
    // A stretch of rows goes where the whole copy puts it, and nothing else is written;
    // a stretch reaching past the last row stops there.
    struct Stretch {
        size_t first, count;
    };
    for (const Stretch& st : {Stretch{0, 1}, Stretch{5, 7}, Stretch{20, 3}, Stretch{20, 100}, Stretch{23, 4},
                              Stretch{40, 2}, Stretch{3, 0}}) {
        // The 8 extra elements lie behind the last row and catch a copy that runs over the end.
        std::vector<uint16_t> part(s.size() + 8, 0xFFFF);
        reader_copy_rows(r.reader, part.data(), st.first, st.count);
        for (size_t k = 0; k < part.size(); ++k) {
            const size_t row = k / o.width;
            // For 20 + 100 only rows 20 to 22 count as copied. Stretches starting at 23 or 40 lie
            // below the frame and, like the one of length 0, must write nothing.
            const bool copied = k < s.size() && row >= st.first && row < st.first + st.count;
            ASSERT_EQ(part[k], copied ? s[k] : 0xFFFF) << "rows " << st.first << " + " << st.count << " at " << k;
        }
    }
}

TEST(ReaderOpen, BrokenInput) {
    CfaDngOptions o;
    auto good = dng(o);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int32_t status;
    };
    // A cut in the header and a cut in the image give the same code, and input too small for the
    // library counts as unsupported, just like random bytes.
    std::vector<Case> cases = {
        {"random bytes", fixture::random_bytes(4096, 7), -2},
        {"empty", {}, LIBRAW_IO_ERROR},
        {"cut inside the image", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2), -100009},
        {"cut inside the header", std::vector<uint8_t>(good.begin(), good.begin() + 100), -100009},
        {"too small for the library", dng([] { CfaDngOptions s; s.width = 21; return s; }()), -2},
        // One byte short still unpacks; only the last sample is wrong.
        {"one byte short", std::vector<uint8_t>(good.begin(), good.end() - 1), 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A deliberately invalid pointer. If reader_open left it alone on failure, the null check
        // would report it; so the function has to set the handle on each path, whatever it held
        // before.
        Reader* handle = reinterpret_cast<Reader*>(1);
        RawInfo info{};
        const int32_t st = reader_open(c.bytes.data(), c.bytes.size(), &handle, &info);
        EXPECT_EQ(st, c.status);
        if (st == 0) {
            EXPECT_NE(handle, nullptr);
        } else {
            EXPECT_EQ(handle, nullptr);
        }
        // Reached after failures too, so reader_free has to accept null.
        reader_free(handle);
    }
}

TEST(ReaderOpen, LinearRawIsNoMosaic) {
    Opened r;
    open_bytes(fixture::linear_raw_dng_bytes(32, 24), r);
    // Status 1 lies between success and the negative library errors: the file decoded but is no
    // mosaic. A reader is still handed out and has to be freed.
    ASSERT_EQ(r.status, 1);
    ASSERT_NE(r.reader, nullptr);
    EXPECT_EQ(r.info.width, 32);
    EXPECT_EQ(r.info.height, 24);
    EXPECT_STREQ(r.info.make, "Quirn");
    EXPECT_STREQ(r.info.model, "Linear");
    // Everything after make and model stays zero.
    EXPECT_EQ(r.info.maximum, 0u);
    EXPECT_EQ(r.info.cfa[0], 0);
    EXPECT_STREQ(r.info.unique_model, "");
}

TEST(ReaderOpen, NonBayerPatternsAreRefused) {
    CfaDngOptions xtrans;  // a 6 x 6 pattern
    xtrans.cfa_rows = xtrans.cfa_cols = 6;
    xtrans.cfa = {1, 1, 0, 1, 1, 2, 1, 1, 2, 1, 1, 0, 2, 0, 1, 0, 2, 1,
                  1, 1, 2, 1, 1, 0, 1, 1, 0, 1, 1, 2, 0, 2, 1, 2, 0, 1};
    xtrans.width = xtrans.height = 48;
    CfaDngOptions cmyg;  // four colours of their own
    // In the DNG numbering these are cyan, magenta, yellow and green, so the pattern is 2 x 2 but
    // not red, green and blue.
    cmyg.plane_colors = {3, 4, 5, 1};
    cmyg.cfa = {0, 1, 2, 3};
    for (const auto* o : {&xtrans, &cmyg}) {
        Opened r;
        open_bytes(dng(*o), r);
        // Either outcome will do: the library opens the file and the bridge marks the pattern with
        // -1, or the library refuses it with a negative status. A caller has to check both, since
        // status 0 alone does not promise a Bayer pattern.
        if (r.status == 0) {
            EXPECT_EQ(r.info.cfa[0], -1);
        } else {
            EXPECT_LT(r.status, 0);  // refused by the library itself
        }
    }
}

TEST(ReaderOpen, LongMakeIsCut) {
    CfaDngOptions o;
    // 70 characters come back as 63, followed by the terminating zero.
    o.make = std::string(70, 'M');
    Opened r;
    open_bytes(dng(o), r);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(std::string(r.info.make), std::string(63, 'M'));
}

// The table sets the bound: -99.5 passes through, while -100 and below read as 0, the same as a
// file without the tag. NaN gives 0 as well, so later arithmetic gets a plain number.
TEST(ReaderOpen, BaselineExposure) {
    struct Case { std::optional<double> written; float read; };
    for (const Case& c : {Case{std::nullopt, 0}, Case{-999, 0}, Case{-100, 0}, Case{-99.5, -99.5f},
                          Case{-0.5, -0.5f}, Case{1.25, 1.25f}}) {
        CfaDngOptions o;
        o.baseline_exposure = c.written;
        Opened r;
        open_bytes(dng(o), r);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.info.baseline_exposure, c.read) << c.written.value_or(-1e9);
    }
    EXPECT_EQ(bridge::baseline_exposure(NAN), 0.0f);
    EXPECT_EQ(bridge::baseline_exposure(-999.0f), 0.0f);
}

TEST_F(TzUtc, NoTimeStampLeavesCapturedEmpty) {
    CfaDngOptions o;
    Opened r;
    open_bytes(dng(o), r);
    ASSERT_EQ(r.status, 0);
    EXPECT_STREQ(r.info.captured, "");
}

TEST(ReaderTexts, ErrorsAndVersion) {
    // The spelling is the library's own; correcting it here would break the comparison.
    EXPECT_STREQ(reader_error_text(-100007), "Unsufficient memory");
    EXPECT_STREQ(reader_error_text(-2), "Unsupported file format or not RAW file");
    EXPECT_STREQ(reader_error_text(-100008), "Corrupted data or unexpected EOF");
    EXPECT_STREQ(reader_version(), libraw_version());
}

// The rules on the library's data, with layouts no DNG fixture reaches.
namespace {

// Runs fill_cfa_and_black on a made-up source, with the colour of each photosite supplied by a
// function. In cblack, entries 0 to 3 are per colour number, 4 and 5 give the rows and columns of
// a repeating pattern, and its values start at 6.
RawInfo cfa_of(unsigned filters, const char* cdesc, std::function<int(int, int)> color,
               std::vector<unsigned> cblack = std::vector<unsigned>(LIBRAW_CBLACK_SIZE, 0),
               unsigned black = 0, unsigned fuji_width = 0) {
    bridge::CfaSource s;
    s.filters = filters;
    s.fuji_width = fuji_width;
    s.cdesc = cdesc;
    s.color = std::move(color);
    s.black = black;
    // Tests may pass a short or empty list; the rest is filled with zeros, which means no extra
    // black.
    cblack.resize(LIBRAW_CBLACK_SIZE, 0);
    s.cblack = cblack;
    RawInfo info{};
    bridge::fill_cfa_and_black(s, info);
    return info;
}

// Numbers the four positions row by row: 0 is red, 3 is blue, and 1 and 2 are both green with
// colour number 1.
int rggb(int r, int c) { return (r % 2) * 2 + (c % 2) == 0 ? 0 : (r % 2) * 2 + (c % 2) == 3 ? 2 : 1; }
// Four colour numbers, the second green being number 3.
int rgbg(int r, int c) { return r % 2 == 0 ? (c % 2 == 0 ? 0 : 1) : (c % 2 == 0 ? 3 : 2); }

}  // namespace

TEST(CfaRules, Rgbg) {
    RawInfo i = cfa_of(0x94949494, "RGBG", rgbg);
    EXPECT_EQ(i.cfa[0], 0);
    EXPECT_EQ(i.cfa[1], 1);
    EXPECT_EQ(i.cfa[2], 1);  // colour 3 is green
    EXPECT_EQ(i.cfa[3], 2);
}

TEST(CfaRules, Refused) {
    // X-Trans, a four-colour sensor, a rotated Fuji layout, a pattern that changes at (14, 15).
    EXPECT_EQ(cfa_of(9, "RGBG", rggb).cfa[0], -1);
    EXPECT_EQ(cfa_of(1, "RGBG", rggb).cfa[0], -1);
    EXPECT_EQ(cfa_of(0xe1e4e1e4, "GMCY", rgbg).cfa[0], -1);
    // The same filters and letters are accepted elsewhere with fuji_width 0, so the width alone
    // causes this refusal.
    EXPECT_EQ(cfa_of(0x94949494, "RGBG", rggb, {}, 0, 4).cfa[0], -1);
    // Position (14, 15) should be green and is made red. A check of the first 2 x 2 block would
    // miss it, so the rule has to compare the pattern at least that far out.
    RawInfo late = cfa_of(0x94949494, "RGBG", [](int r, int c) { return r == 14 && c == 15 ? 0 : rggb(r, c); });
    EXPECT_EQ(late.cfa[0], -1);
    // Position 1 fails (its letter is C): it keeps its black level, the later positions keep 0.
    std::vector<unsigned> cb(LIBRAW_CBLACK_SIZE, 0);
    cb[0] = 10;
    cb[1] = 20;
    cb[2] = 30;
    RawInfo cmy = cfa_of(0x94949494, "RCBG", rggb, cb, 100);
    EXPECT_EQ(cmy.cfa[0], -1);
    // The common level of 100 plus the entry for colour 0. The loop over positions writes the
    // black level before it tests the letter, then stops at the first failure.
    EXPECT_EQ(cmy.black[0], 110.0f);
    EXPECT_EQ(cmy.black[1], 120.0f);  // written although its letter is C
    EXPECT_EQ(cmy.black[2], 0.0f);
    EXPECT_EQ(cmy.black[3], 0.0f);
}

TEST(CfaRules, BlackLevels) {
    std::vector<unsigned> cb(LIBRAW_CBLACK_SIZE, 0);
    cb[0] = 1;
    cb[1] = 2;
    cb[2] = 3;
    cb[3] = 4;
    RawInfo plain = cfa_of(0x94949494, "RGBG", rgbg, cb, 500);
    EXPECT_EQ(plain.black[0], 501.0f);
    EXPECT_EQ(plain.black[1], 502.0f);
    // The level is looked up by the library's colour number, before 3 is folded into green:
    // position (1, 0) has colour 3 and takes cb[3] = 4. Looking it up after the fold would give
    // 502.
    EXPECT_EQ(plain.black[2], 504.0f);  // colour 3
    EXPECT_EQ(plain.black[3], 503.0f);
    // A 1 x 1 pattern adds its entry everywhere.
    std::vector<unsigned> one(LIBRAW_CBLACK_SIZE, 0);
    one[4] = one[5] = 1;
    one[6] = 7;
    RawInfo i1 = cfa_of(0x94949494, "RGBG", rggb, one, 500);
    for (int p = 0; p < 4; ++p) EXPECT_EQ(i1.black[p], 507.0f);
    // A 2 x 2 pattern adds each position its own entry.
    std::vector<unsigned> two(LIBRAW_CBLACK_SIZE, 0);
    two[4] = two[5] = 2;
    // The entries run row by row, so they match positions 0 to 3 in order when the pattern is 2 x
    // 2.
    two[6] = 10;
    two[7] = 20;
    two[8] = 30;
    two[9] = 40;
    RawInfo i2 = cfa_of(0x94949494, "RGBG", rggb, two, 500);
    EXPECT_EQ(i2.black[0], 510.0f);
    EXPECT_EQ(i2.black[1], 520.0f);
    EXPECT_EQ(i2.black[2], 530.0f);
    EXPECT_EQ(i2.black[3], 540.0f);
    // A 1 x 3 pattern: position (0, 1) sees columns 1, 3 and 5, that is entries 1, 0 and 2.
    std::vector<unsigned> wide(LIBRAW_CBLACK_SIZE, 0);
    wide[4] = 1;
    wide[5] = 3;
    wide[6] = 3;
    wide[7] = 6;
    wide[8] = 9;
    // With an odd number of columns each position comes past all three entries, so both means are
    // 18 / 3.
    RawInfo i3 = cfa_of(0x94949494, "RGBG", rggb, wide, 0);
    EXPECT_FLOAT_EQ(i3.black[0], 6.0f);  // (3 + 9 + 6) / 3
    EXPECT_FLOAT_EQ(i3.black[1], 6.0f);
}

// The smallest non-zero channel wins, but a zero in the first channel means no limit at all: {0,
// 15000, 15000, 15000} gives 0, whereas {16000, 0, 15000, 0} skips its zeros and gives 15000.
TEST(LinearMaximum, Table) {
    struct Case { std::array<int64_t, 4> ch; uint32_t want; };
    for (const Case& c : {Case{{16000, 0, 15000, 0}, 15000}, Case{{0, 15000, 15000, 15000}, 0},
                          Case{{0, 0, 0, 0}, 0}, Case{{14000, 15000, 16000, 0}, 14000},
                          Case{{16383, 16383, 16383, 16382}, 16382}}) {
        EXPECT_EQ(bridge::linear_maximum(std::span<const int64_t, 4>(c.ch)), c.want);
    }
}

// The crop comes in sensor coordinates and is stored relative to the visible area: (10, 12) less
// the margins (4, 2) is (6, 10). A crop that is unset, empty or partly outside is dropped for the
// full area, not trimmed: left 5 with width 100 ends at 105, past the edge at 104.
TEST(DefaultCrop, Table) {
    struct Case { bridge::InsetCrop crop; std::array<int32_t, 4> want; };
    // Visible area 100 x 80 at margins (4, 2).
    const std::vector<Case> cases = {
        {{10, 12, 50, 40}, {6, 10, 50, 40}},
        {{4, 2, 100, 80}, {0, 0, 100, 80}},    // exactly the visible area
        {{65535, 2, 10, 10}, {0, 0, 100, 80}}, // unset
        {{4, 65535, 10, 10}, {0, 0, 100, 80}},
        {{0, 0, 0, 0}, {0, 0, 100, 80}},
        {{10, 10, 0, 10}, {0, 0, 100, 80}},
        {{3, 2, 50, 40}, {0, 0, 100, 80}},     // left of the visible area
        {{4, 1, 50, 40}, {0, 0, 100, 80}},     // above it
        {{5, 2, 100, 80}, {0, 0, 100, 80}},    // one photosite beyond on the right
        {{4, 3, 100, 80}, {0, 0, 100, 80}},    // and at the bottom
    };
    for (const auto& c : cases) {
        RawInfo info{};
        // fill_crop takes the visible size from info, so width and height have to be set before
        // the call.
        info.width = 100;
        info.height = 80;
        bridge::fill_crop(c.crop, 4, 2, info);
        EXPECT_EQ((std::array<int32_t, 4>{info.crop_left, info.crop_top, info.crop_width, info.crop_height}), c.want)
            << c.crop.cleft << "," << c.crop.ctop << "," << c.crop.cwidth << "," << c.crop.cheight;
    }
}
