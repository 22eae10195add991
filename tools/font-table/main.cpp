// quirn_font_table FONT OUT: turns an 8 x 8 console font (PSF 1 or 2, gzip-compressed or
// not) into a C++ table of the glyphs of U+0000 to U+007F, found through the font's
// Unicode table (by glyph number when it has none). Each glyph is eight row bytes, top row
// first, bit j being the pixel in column j from the left. Characters the font lacks are
// left blank.
#include <zlib.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using Glyphs = std::array<std::array<uint8_t, 8>, 128>;

std::optional<std::vector<uint8_t>> read_font(const char* path) {
    gzFile f = gzopen(path, "rb");
    if (!f) return std::nullopt;
    std::vector<uint8_t> bytes;
    uint8_t buffer[65536];
    int n;
    while ((n = gzread(f, buffer, sizeof buffer)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    bool ok = n == 0;
    gzclose(f);
    if (!ok) return std::nullopt;
    return bytes;
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// PSF stores the leftmost pixel in the top bit; the table wants it in bit 0.
uint8_t mirrored(uint8_t row) {
    uint8_t out = 0;
    for (int j = 0; j < 8; ++j)
        if (row & (0x80 >> j)) out |= uint8_t(1u << j);
    return out;
}

struct Font {
    size_t count = 0;
    size_t glyph_bytes = 0;
    size_t glyph_start = 0;
    std::vector<std::vector<uint32_t>> code_points;  // per glyph, single characters only
    bool has_table = false;
};

// Decodes one UTF-8 sequence of a PSF 2 table; false at a byte that starts none.
bool next_utf8(const std::vector<uint8_t>& b, size_t& at, size_t end, uint32_t& cp) {
    uint8_t c = b[at];
    int more = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : -1;
    if (more < 0 || at + more >= end) return false;
    cp = more == 0 ? c : c & (0x3F >> more);
    for (int i = 1; i <= more; ++i) cp = cp << 6 | (b[at + i] & 0x3F);
    at += more + 1;
    return true;
}

std::optional<Font> parse(const std::vector<uint8_t>& b, std::string& why) {
    Font font;
    size_t table = 0;
    bool psf2 = false;
    if (b.size() >= 4 && b[0] == 0x36 && b[1] == 0x04) {
        font.count = (b[2] & 0x01) ? 512 : 256;
        font.has_table = (b[2] & 0x06) != 0;
        font.glyph_bytes = b[3];
        font.glyph_start = 4;
        if (font.glyph_bytes != 8) return why = "the font is not 8 pixels high", std::nullopt;
    } else if (b.size() >= 32 && le32(b, 0) == 0x864AB572) {
        psf2 = true;
        font.glyph_start = le32(b, 8);
        font.has_table = le32(b, 12) & 1;
        font.count = le32(b, 16);
        font.glyph_bytes = le32(b, 20);
        if (le32(b, 24) != 8 || le32(b, 28) != 8 || font.glyph_bytes != 8)
            return why = "the font is not 8 x 8 pixels", std::nullopt;
    } else {
        return why = "not a PSF console font", std::nullopt;
    }
    table = font.glyph_start + font.count * font.glyph_bytes;
    if (table > b.size()) return why = "the font ends inside its glyphs", std::nullopt;
    font.code_points.resize(font.count);
    if (!font.has_table) return font;
    size_t at = table;
    for (size_t g = 0; g < font.count; ++g) {
        bool sequence = false;  // multi-character sequences do not name a single character
        for (;;) {
            if (psf2) {
                if (at >= b.size()) return why = "the font's Unicode table ends early", std::nullopt;
                if (b[at] == 0xFF) { ++at; break; }
                if (b[at] == 0xFE) { sequence = true; ++at; continue; }
                uint32_t cp = 0;
                if (!next_utf8(b, at, b.size(), cp)) return why = "bad UTF-8 in the font's Unicode table", std::nullopt;
                if (!sequence) font.code_points[g].push_back(cp);
            } else {
                if (at + 2 > b.size()) return why = "the font's Unicode table ends early", std::nullopt;
                uint32_t u = uint32_t(b[at]) | uint32_t(b[at + 1]) << 8;
                at += 2;
                if (u == 0xFFFF) break;
                if (u == 0xFFFE) { sequence = true; continue; }
                if (!sequence) font.code_points[g].push_back(u);
            }
        }
    }
    return font;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: quirn_font_table FONT.psf[.gz] OUT.cpp\n");
        return 2;
    }
    auto bytes = read_font(argv[1]);
    if (!bytes) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    std::string why;
    auto font = parse(*bytes, why);
    if (!font) {
        std::fprintf(stderr, "cannot use %s: %s\n", argv[1], why.c_str());
        return 1;
    }
    Glyphs glyphs{};
    std::array<bool, 128> found{};
    for (size_t g = 0; g < font->count; ++g) {
        std::vector<uint32_t> cps = font->code_points[g];
        if (!font->has_table) cps = {uint32_t(g)};
        for (uint32_t cp : cps) {
            if (cp >= 128 || found[cp]) continue;
            found[cp] = true;
            for (size_t r = 0; r < 8; ++r)
                glyphs[cp][r] = mirrored((*bytes)[font->glyph_start + g * font->glyph_bytes + r]);
        }
    }
    std::string out = "// Made at build time by quirn_font_table from " + std::string(argv[1]) +
                      "; do not edit.\n#include \"preview/label_font.hpp\"\n\nnamespace quirn {\n\n"
                      "const std::array<std::array<uint8_t, 8>, 128> kLabelFont = {{\n";
    char line[96];
    for (size_t cp = 0; cp < 128; ++cp) {
        std::snprintf(line, sizeof line, "    {{0x%02x, 0x%02x, 0x%02x, 0x%02x, 0x%02x, 0x%02x, 0x%02x, 0x%02x}},\n",
                      glyphs[cp][0], glyphs[cp][1], glyphs[cp][2], glyphs[cp][3], glyphs[cp][4],
                      glyphs[cp][5], glyphs[cp][6], glyphs[cp][7]);
        out += line;
    }
    out += "}};\n\n}  // namespace quirn\n";
    std::string temp = std::string(argv[2]) + ".part";
    {
        std::ofstream f(temp, std::ios::binary | std::ios::trunc);
        f << out;
        if (!f.flush()) {
            std::fprintf(stderr, "cannot write %s\n", temp.c_str());
            return 1;
        }
    }
    if (std::rename(temp.c_str(), argv[2]) != 0) {
        std::fprintf(stderr, "cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
