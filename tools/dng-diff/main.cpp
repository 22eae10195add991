// Compares two merged colour DNGs of the same size code by code: the largest difference,
// how many codes differ by more than 16 and by more than 1000, how many of those lie on
// a row or column next to a multiple of 256, and the largest few with their places.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dng/reader.hpp"

namespace {

struct Far {
    int diff;
    size_t x, y, c;
    int a, b;
};

// Next to the edge of a block of 256 (the last or first row or column of one).
bool at_edge(size_t v) { return v % 256 == 255 || v % 256 == 0; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: dng-diff A.dng B.dng [places to list]\n");
        return 2;
    }
    const size_t listed = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 12;
    auto a = quirn::read_merged_dng(argv[1]);
    auto b = quirn::read_merged_dng(argv[2]);
    if (!a || !b) {
        std::fprintf(stderr, "%s\n", (!a ? a.error() : b.error()).full().c_str());
        return 1;
    }
    if (a->width != b->width || a->height != b->height) {
        std::fprintf(stderr, "the two pictures differ in size\n");
        return 1;
    }
    const size_t w = a->width, h = a->height;
    int largest = 0;
    size_t over16 = 0, over1000 = 0, edge16 = 0, differ = 0;
    std::vector<Far> far;
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x)
            for (size_t c = 0; c < 3; ++c) {
                const size_t i = (y * w + x) * 3 + c;
                const int d = std::abs(int(a->codes[i]) - int(b->codes[i]));
                if (d == 0) continue;
                ++differ;
                largest = std::max(largest, d);
                if (d > 16) {
                    ++over16;
                    if (at_edge(y) || at_edge(x)) ++edge16;
                    far.push_back({d, x, y, c, a->codes[i], b->codes[i]});
                }
                if (d > 1000) ++over1000;
            }
    fmt::print("{} x {}: {} codes differ, largest {}, {} over 16 ({} next to a multiple of 256), {} over 1000\n", w,
               h, differ, largest, over16, edge16, over1000);
    std::sort(far.begin(), far.end(), [](const Far& p, const Far& q) { return p.diff > q.diff; });
    for (size_t i = 0; i < std::min(listed, far.size()); ++i)
        fmt::print("  y {} x {} {}: {} against {} ({})\n", far[i].y, far[i].x, "RGB"[far[i].c], far[i].a, far[i].b,
                   far[i].diff);
    return 0;
}
