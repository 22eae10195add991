// The samples of one frame that can land in one merge window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "grid/grid.hpp"

namespace quirn {

// One frame's light-corrected samples over `source`, row by row, on the scale 0 at
// black and 1 at white; NaN where a sample is unusable. The shadow iterations subtract
// their corrections from `samples` in place. `signs` holds +1 or -1 per sample when the
// merge carries signs, else it is empty (a byte each: a quarter of a float's room, and
// exact as a float wherever it is used).
struct PreparedFrame {
    std::vector<float> samples;
    std::vector<int8_t> signs;
    PhotositeRect source;  // x1 and y1 exclusive
};

}  // namespace quirn
