// fuzz_seeds FOLDER: writes the seed corpus of every fuzz target, made by the project's
// own fixture writers, into FOLDER/<target>/.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "dng/dng.hpp"
#include "dng_fixture.hpp"
#include "support/dng_files.hpp"
#include "support/merged_dng.hpp"

namespace fs = std::filesystem;
using namespace quirn;
using quirn::fixture::CfaDngOptions;

namespace {

// The folder must already exist; main creates all of them first. A failure is printed here, so
// callers only pass the false on.
bool put(const fs::path& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
    const Status s = fixture::write_bytes(dir / name, bytes);
    if (!s.ok()) std::fprintf(stderr, "%s\n", s.error().full().c_str());
    return s.ok();
}

// The braces hold two iterators, which cannot be bytes, so the vector is built from the range of
// characters.
std::vector<uint8_t> text_bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Words of a command line, each ended by a zero byte, as fuzz_command_line splits them.
std::vector<uint8_t> words(const std::vector<std::string>& args) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < args.size(); ++i) {
        // The zero goes between words only. The fuzz target adds the last word itself when the
        // input ends, so a closing zero would give one more, empty argument: "merge" and "a"
        // become seven bytes.
        out.insert(out.end(), args[i].begin(), args[i].end());
        if (i + 1 < args.size()) out.push_back(0);
    }
    return out;
}

// Writes each of the five whole files and then its damaged variants, so the fuzzer starts both
// from input with a complete structure and from input broken in known ways. The first failed write
// ends it.
bool raw_seeds(const fs::path& dir) {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    CfaDngOptions plain;
    plain.width = 32;
    plain.height = 24;
    files.push_back({"plain.dng", fixture::cfa_dng_bytes(plain).value()});

    // Starts from the plain options and so keeps their 32 x 24 size, which bounds the crop below:
    // 2 + 28 = 30 and 2 + 20 = 22. The 2 x 2 black pattern needs exactly four levels.
    CfaDngOptions rich = plain;
    rich.black_rows = rich.black_cols = 2;
    rich.black = {510, 512, 514, 516};
    rich.linear_response_limit = 0.9;
    rich.crop = std::array<uint32_t, 4>{2, 2, 28, 20};
    rich.color_matrix = std::array<double, 9>{0.9, -0.3, -0.1, -0.4, 1.2, 0.2, -0.1, 0.2, 0.6};
    rich.as_shot_neutral = std::array<double, 3>{0.5, 1, 0.7};
    rich.baseline_exposure = -0.5;
    rich.unique_model = "Quirn Fixture";
    rich.lens = "Lens 50mm";
    rich.serial = "1234";
    rich.artist = "Someone";
    rich.captured = "2024:05:17 14:03:59";
    rich.iso = 200;
    rich.exposure_time = 0.004;
    rich.f_number = 5.6;
    rich.focal_length = 50;
    rich.orientation = 6;
    files.push_back({"rich.dng", fixture::cfa_dng_bytes(rich).value()});

    CfaDngOptions rgbg = plain;
    // The pattern uses four different numbers, while the last entry of plane_colors repeats 1.
    // fuzz_read_raw allows no number above 2 in the pattern of a frame that was read, so this seed
    // exercises that rule.
    rgbg.cfa = {0, 1, 3, 2};
    rgbg.plane_colors = {0, 1, 2, 1};
    files.push_back({"rgbg.dng", fixture::cfa_dng_bytes(rgbg).value()});

    CfaDngOptions xtrans = plain;
    xtrans.cfa_rows = xtrans.cfa_cols = 6;
    xtrans.cfa = {1, 1, 0, 1, 1, 2, 1, 1, 2, 1, 1, 0, 2, 0, 1, 0, 2, 1,
                  1, 1, 2, 1, 1, 0, 1, 1, 0, 1, 1, 2, 0, 2, 1, 2, 0, 1};
    // The 6 x 6 pattern takes 36 entries, and a side of 36 holds six whole repeats of it.
    xtrans.width = xtrans.height = 36;
    files.push_back({"xtrans.dng", fixture::cfa_dng_bytes(xtrans).value()});
    files.push_back({"linear.dng", fixture::linear_raw_dng_bytes(16, 12)});

    for (const auto& [name, bytes] : files) {
        if (!put(dir, name, bytes)) return false;
        // The variant's name joins the stem and the damage, with underscores for spaces: a damage
        // called "a b" of plain.dng is written as plain-a_b.dng.
        const std::string stem = name.substr(0, name.find('.'));
        for (const auto& d : fixture::damaged_variants(bytes)) {
            std::string damage = d.name;
            for (char& c : damage)
                if (c == ' ') c = '_';
            if (!put(dir, stem + "-" + damage + ".dng", d.bytes)) return false;
        }
    }
    return true;
}

bool mix_seeds(const fs::path& dir) {
    // The sums include 1, 3, 100 and 0, beside a negative weight, a nan, blanks, an exponent and
    // lists of two and four values. The fuzz target demands weights that sum to 1 within 0.001, or
    // an error with a message.
    const std::vector<std::string> mixes = {"0.6,0.4,0", "1,1,1", "30,50,20", "-1,2,0", "0,0,0",
                                            "1e2,0,0", " 0.2 , 0.3 , 0.5 ", "nan,1,1", "1,2", "1,2,3,4"};
    for (size_t k = 0; k < mixes.size(); ++k)
        if (!put(dir, "mix_" + std::to_string(k), text_bytes(mixes[k]))) return false;
    return true;
}

bool command_line_seeds(const fs::path& dir) {
    // No line starts with the program's name, because the fuzz target puts it in front itself.
    // Some lines are deliberately incomplete or misspelt, such as --mix without a value.
    const std::vector<std::vector<std::string>> lines = {
        {"merge", "a.dng", "b.dng"},
        {"merge", "--scale", "2", "--out", "x.dng", "--threads", "4", "--keep-noise", "--force", "f"},
        {"merge", "-s", "3", "a"},
        {"mono", "m.dng", "--filter", "red", "--filter", "yellow", "--mix", "0.2,0.3,0.5"},
        {"mono", "m.dng", "--sheet", "--keep-fringes", "-o", "out.jpg"},
        {"mergemono", "a", "b", "--mono-only", "--out", "folder", "--filter=green"},
        {"info", "a.nef", "folder"},
        {"help", "merge"},
        {"--version"},
        {"--help"},
        {"merge", "--help"},
        {"mono", "--mix"},
        {"merge", "--threds", "2"},
        {"info"},
    };
    for (size_t k = 0; k < lines.size(); ++k)
        if (!put(dir, "cli_" + std::to_string(k), words(lines[k]))) return false;
    return true;
}

// Merged colour DNGs: one from the writer (a single tile of one code, the smallest a
// 512 x 512 tile can be, with all metadata) and small hand-made ones with small tiles,
// so that most of the fuzzer's changes land in the structure and the tile streams.
bool merged_dng_seeds(const fs::path& dir) {
    DngMeta meta = test::full_meta();
    meta.crop = {2, 2, 300, 200};
    // write_dng creates this file itself instead of returning bytes, so its status is checked here
    // and not in put.
    const Status s = test::write_dng(dir / "writer.dng", 300, 200, 3, test::constant_tiles(3, 20000), meta, 1,
                                     test::gray_image(4, 3, 90));
    if (!s.ok()) {
        std::fprintf(stderr, "%s\n", s.error().full().c_str());
        return false;
    }

    std::vector<uint16_t> picture;
    // The picture does not divide evenly into tiles: 40 / 16 needs three columns and 24 / 16 needs
    // two rows, so the right and bottom tiles are partly filled.
    auto parts = fixture::merged_dng_parts(40, 24, 16, 16, &picture);
    parts.exif = {IfdEntry::rationals(33434, {0.004}), IfdEntry::shorts(34855, {100}),
                  IfdEntry::ascii(42036, "Lens")};
    // These are appended, so the entries that merged_dng_parts made stay in place.
    parts.ifd0.push_back(IfdEntry::ascii(271, "Maker"));
    parts.ifd0.push_back(IfdEntry::srationals(50721, {1, 0, 0, 0, 1, 0, 0, 0, 1}));
    parts.ifd0.push_back(IfdEntry::rationals(50728, {0.5, 1, 0.7}));
    if (!put(dir, "tiles16.dng", fixture::merged_dng_bytes(parts))) return false;
    // The 8 x 8 picture is exactly one tile, while 6 x 5 in tiles of 4 needs two by two with
    // partial edges.
    return put(dir, "tile8.dng", fixture::merged_dng_bytes(fixture::merged_dng_parts(8, 8, 8, 8, &picture))) &&
           put(dir, "tiles4.dng", fixture::merged_dng_bytes(fixture::merged_dng_parts(6, 5, 4, 4, &picture)));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds FOLDER\n");
        return 2;
    }
    const fs::path root = argv[1];
    // The folder names must match the paths passed below, since the writers do not create folders.
    // Folders left from an earlier run are no error.
    for (const char* t : {"fuzz_read_raw", "fuzz_parse_mix", "fuzz_command_line", "fuzz_read_merged_dng"})
        fs::create_directories(root / t);
    // The first group that fails stops the rest and gives status 1; a wrong argument count gives
    // 2.
    const bool ok = raw_seeds(root / "fuzz_read_raw") && mix_seeds(root / "fuzz_parse_mix") &&
                    command_line_seeds(root / "fuzz_command_line") &&
                    merged_dng_seeds(root / "fuzz_read_merged_dng");
    return ok ? 0 : 1;
}
