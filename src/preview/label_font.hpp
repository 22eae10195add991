// The 8 x 8 bitmap font of the contact sheet's labels.
#pragma once

#include <array>
#include <cstdint>

namespace quirn {

// U+0000 to U+007F: eight row bytes per character, top row first, bit j the pixel in
// column j from the left; characters the font lacks are blank. Made at build time from a
// console font of the system.
extern const std::array<std::array<uint8_t, 8>, 128> kLabelFont;

}  // namespace quirn
