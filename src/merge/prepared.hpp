// The samples of one frame that can land in one merge window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quirn {

// A rectangle of a frame's photosites, x1 and y1 exclusive.
struct SourceRect {
    size_t x0 = 0;
    size_t y0 = 0;
    size_t x1 = 0;
    size_t y1 = 0;

    size_t width() const { return x1 > x0 ? x1 - x0 : 0; }
    size_t height() const { return y1 > y0 ? y1 - y0 : 0; }
    size_t area() const { return width() * height(); }
    bool operator==(const SourceRect&) const = default;
};

// One frame's light-corrected samples over `source`, row by row, on the scale 0 at
// black and 1 at white; NaN where a sample is unusable. The shadow iterations subtract
// their corrections from `samples` in place. `signs` holds +1 or -1 per sample when the
// merge carries signs, else it is empty (a byte each: a quarter of a float's room, and
// exact as a float wherever it is used).
struct PreparedFrame {
    std::vector<float> samples;
    std::vector<int8_t> signs;
    SourceRect source;
};

}  // namespace quirn
