/*
 * Turns what the library reports into fields of RawInfo, and judges from a file's bytes and size
 * whether the library should go on with it. In reader_open, breaks_library runs before the file is
 * opened and too_short_for_picture between opening and unpacking; the others work on the decoded
 * result. No state is kept between calls.
 */
#include "raw_bridge/rules.hpp"

#include <cstring>
#include <vector>

namespace quirn::bridge {

void fill_cfa_and_black(const CfaSource& s, RawInfo& info) {
    // This return leaves the black levels as the caller set them; reader_open has zeroed them.
    if (s.filters <= 1000 || s.fuji_width != 0) {
        info.cfa[0] = -1;
        return;
    }
    // Entries past the end of the table read as 0, so a short table means no pattern.
    const auto cb = [&](size_t i) -> unsigned { return i < s.cblack.size() ? s.cblack[i] : 0; };
    const unsigned pat_rows = cb(4), pat_cols = cb(5);
    // A pattern larger than the library's table cannot be one it holds.
    const bool pattern = pat_rows != 0 && pat_cols != 0 &&
                         static_cast<uint64_t>(pat_rows) * pat_cols + 6 <= s.cblack.size();
    const size_t letters = std::strlen(s.cdesc);
    for (int p = 0; p < 4; ++p) {
        const int row = p / 2, col = p % 2;
        const int c = s.color(row, col);
        bool ok = false;
        // Without the length test a colour number could pick the terminating zero, which strchr
        // finds at index 3 of "RGB".
        if (c >= 0 && static_cast<size_t>(c) < letters) {
            const char* at = std::strchr("RGB", s.cdesc[c]);
            ok = at != nullptr;
            if (ok) info.cfa[p] = static_cast<int32_t>(at - "RGB");
        }
        // The colour must repeat at every second photosite over 16 x 16, which turns down layouts
        // with a longer period such as 6 x 6.
        for (int r = row; ok && r <= row + 14; r += 2)
            for (int k = col; ok && k <= col + 14; k += 2)
                if (s.color(r, k) != c) ok = false;
        float black = static_cast<float>(s.black);
        if (c >= 0 && c < 4) black += static_cast<float>(cb(static_cast<size_t>(c)));
        if (pattern) {
            double sum = 0;
            // Averages the pattern entries this position meets when stepping by two. In a 2 x 2
            // pattern, position 1 meets entry 7 four times, so the mean is that entry itself.
            for (uint64_t i = 0, r = row; i < pat_rows; ++i, r += 2)
                for (uint64_t j = 0, k = col; j < pat_cols; ++j, k += 2)
                    sum += s.cblack[6 + (r % pat_rows) * pat_cols + (k % pat_cols)];
            black += static_cast<float>(sum / (static_cast<double>(pat_rows) * pat_cols));
        }
        info.black[p] = black;
        if (!ok) {
            // Earlier positions may already hold valid colours; cfa[0] alone marks the pattern as
            // unusable.
            info.cfa[0] = -1;
            return;
        }
    }
}

uint32_t linear_maximum(std::span<const int64_t, 4> ch) {
    // A first channel of 0 stays 0 whatever the others hold; 15000, 0, 14000, 16000 gives 14000.
    uint32_t lin = static_cast<uint32_t>(ch[0]);
    for (int c = 1; c < 4; ++c) {
        const uint32_t v = static_cast<uint32_t>(ch[c]);
        if (v != 0 && v < lin) lin = v;
    }
    return lin;
}

void fill_crop(const InsetCrop& c, int32_t left, int32_t top, RawInfo& info) {
    const int64_t l = left, t = top;
    // An inset reaching even one photosite outside the visible area is dropped whole, not clipped.
    const bool use = c.cwidth != 0 && c.cheight != 0 && c.cleft != 65535 && c.ctop != 65535 &&
                     c.cleft >= l && c.ctop >= t && c.cleft + int64_t{c.cwidth} <= l + info.width &&
                     c.ctop + int64_t{c.cheight} <= t + info.height;
    if (use) {
        // With a left margin of 100, a cleft of 112 becomes 12.
        info.crop_left = static_cast<int32_t>(c.cleft - l);
        info.crop_top = static_cast<int32_t>(c.ctop - t);
        info.crop_width = c.cwidth;
        info.crop_height = c.cheight;
    } else {
        info.crop_left = 0;
        info.crop_top = 0;
        info.crop_width = info.width;
        info.crop_height = info.height;
    }
}

// A claim of 6000 x 4000 photosites needs at least 375000 bytes to pass.
bool too_short_for_picture(uint64_t file_size, uint64_t raw_width, uint64_t raw_height) {
    // Both sides are at most 65535 in the library, so the product does not wrap.
    return raw_width * raw_height > 64 * file_size;
}

// Comparisons with NaN are false, so the test in this direction also sends NaN to 0.
float baseline_exposure(float v) { return v > -100.0f ? v : 0.0f; }

namespace {

// Reads the numbers of a TIFF file in its byte order; reads past the end give 0.
struct TiffBytes {
    std::span<const uint8_t> b;
    bool big = false;
    uint32_t u16(uint64_t at) const {
        if (at + 2 > b.size()) return 0;
        return big ? (b[at] << 8 | b[at + 1]) : (b[at] | b[at + 1] << 8);
    }
    uint32_t u32(uint64_t at) const {
        if (at + 4 > b.size()) return 0;
        return big ? (u16(at) << 16 | u16(at + 2)) : (u16(at) | u16(at + 2) << 16);
    }
};

}  // namespace

bool breaks_library(std::span<const uint8_t> file) {
    if (file.size() < 8) return false;
    TiffBytes t{file, file[0] == 'M'};
    if (!((file[0] == 'I' && file[1] == 'I') || (file[0] == 'M' && file[1] == 'M')) || t.u16(2) != 42)
        return false;
    // IFD offsets still to visit; seen stops links that form a loop.
    std::vector<uint32_t> todo{t.u32(4)}, seen;
    constexpr size_t kMaxIfds = 64;
    while (!todo.empty() && seen.size() < kMaxIfds) {
        const uint32_t at = todo.back();
        todo.pop_back();
        // Also drops the 0 that ends a chain or comes from a read past the end.
        if (at < 8 || at + 2 > file.size()) continue;
        bool known = false;
        for (uint32_t s : seen) known = known || s == at;
        if (known) continue;
        seen.push_back(at);
        const uint32_t n = t.u16(at);
        bool six_by_six = false, pattern_of_36 = false;
        for (uint32_t k = 0; k < n; ++k) {
            // An IFD at 8 with 3 entries has them at 10, 22 and 34, and its next link at 46.
            const uint64_t e = at + 2 + 12ull * k;
            if (e + 12 > file.size()) break;
            const uint32_t tag = t.u16(e), type = t.u16(e + 2), count = t.u32(e + 4);
            if (tag == 33421) six_by_six = type == 3 && count == 2 && t.u16(e + 8) == 6 && t.u16(e + 10) == 6;
            if (tag == 33422) pattern_of_36 = count == 36;
            if (tag == 330 && (type == 4 || type == 13)) {
                // A single offset sits in the entry itself; several sit in a list the entry points
                // to.
                if (count == 1) todo.push_back(t.u32(e + 8));
                for (uint32_t i = 0; count > 1 && i < count && i < 16; ++i) todo.push_back(t.u32(t.u32(e + 8) + 4ull * i));
            }
        }
        // Decided after the loop, so the order of the two tags does not matter.
        if (pattern_of_36 && !six_by_six) return true;
        todo.push_back(t.u32(at + 2 + 12ull * n));
    }
    return false;
}

}  // namespace quirn::bridge
