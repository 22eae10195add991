#include "raw_bridge/rules.hpp"

#include <cstring>

namespace quirn::bridge {

void fill_cfa_and_black(const CfaSource& s, RawInfo& info) {
    if (s.filters <= 1000 || s.fuji_width != 0) {
        info.cfa[0] = -1;
        return;
    }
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
        if (c >= 0 && static_cast<size_t>(c) < letters) {
            const char* at = std::strchr("RGB", s.cdesc[c]);
            ok = at != nullptr;
            if (ok) info.cfa[p] = static_cast<int32_t>(at - "RGB");
        }
        for (int r = row; ok && r <= row + 14; r += 2)
            for (int k = col; ok && k <= col + 14; k += 2)
                if (s.color(r, k) != c) ok = false;
        float black = static_cast<float>(s.black);
        if (c >= 0 && c < 4) black += static_cast<float>(cb(static_cast<size_t>(c)));
        if (pattern) {
            double sum = 0;
            for (uint64_t i = 0, r = row; i < pat_rows; ++i, r += 2)
                for (uint64_t j = 0, k = col; j < pat_cols; ++j, k += 2)
                    sum += s.cblack[6 + (r % pat_rows) * pat_cols + (k % pat_cols)];
            black += static_cast<float>(sum / (static_cast<double>(pat_rows) * pat_cols));
        }
        info.black[p] = black;
        if (!ok) {
            info.cfa[0] = -1;
            return;
        }
    }
}

uint32_t linear_maximum(std::span<const int64_t, 4> ch) {
    uint32_t lin = static_cast<uint32_t>(ch[0]);
    for (int c = 1; c < 4; ++c) {
        const uint32_t v = static_cast<uint32_t>(ch[c]);
        if (v != 0 && v < lin) lin = v;
    }
    return lin;
}

void fill_crop(const InsetCrop& c, int32_t left, int32_t top, RawInfo& info) {
    const int64_t l = left, t = top;
    const bool use = c.cwidth != 0 && c.cheight != 0 && c.cleft != 65535 && c.ctop != 65535 &&
                     c.cleft >= l && c.ctop >= t && c.cleft + int64_t{c.cwidth} <= l + info.width &&
                     c.ctop + int64_t{c.cheight} <= t + info.height;
    if (use) {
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

float baseline_exposure(float v) { return v > -100.0f ? v : 0.0f; }

}  // namespace quirn::bridge
