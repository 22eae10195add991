// The decisions the layer over LibRaw takes on the library's data, apart from the
// library itself so that every case can be tried: the CFA colours and black levels,
// the linear maximum, the default crop and the baseline exposure.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "raw_bridge/raw_bridge.hpp"

namespace quirn::bridge {

// What the library knows of the colour layout and the black level.
struct CfaSource {
    unsigned filters = 0;       // the library's filter code; 1000 or less: no 2 x 2 mosaic
    unsigned fuji_width = 0;    // non-zero: a rotated Fuji layout
    const char* cdesc = "";     // colour letters, indexed by colour number
    std::function<int(int, int)> color;  // colour number of (row, column)
    unsigned black = 0;
    std::span<const unsigned> cblack;    // the library's table: 4 per colour, rows, columns, pattern
};

// Fills info.cfa and info.black; cfa[0] = -1 when there is no usable pattern.
void fill_cfa_and_black(const CfaSource& source, RawInfo& info);

// The first channel's linear maximum lowered to any smaller non-zero value of the others.
uint32_t linear_maximum(std::span<const int64_t, 4> channels);

// The library's inset crop in raw-image coordinates.
struct InsetCrop {
    uint16_t cleft = 0, ctop = 0, cwidth = 0, cheight = 0;
};

// Sets the crop fields of info from the inset crop when it lies inside the visible
// area, else to the whole visible area (info.width and info.height must be set).
void fill_crop(const InsetCrop& crop, int32_t left_margin, int32_t top_margin, RawInfo& info);

// Whether a TIFF-based file holds what this library (0.20) cannot parse without reading
// far outside its tables: a CFAPattern of 36 entries in an IFD whose CFARepeatPatternDim
// is not 6 x 6. Such a file is refused before the library sees it. IFD0, its chain and
// their SubIFDs are looked at; bytes that are no TIFF give false.
bool breaks_library(std::span<const uint8_t> file);

// Whether a file of `file_size` bytes is far too short to hold the photosites its header
// claims: no raw coding spends less than an eighth of a bit on one. The library then
// decodes bytes it does not have into a picture of chance values, slowly when the claim is
// large; such a file is refused before it is unpacked.
bool too_short_for_picture(uint64_t file_size, uint64_t raw_width, uint64_t raw_height);

// The library's baseline exposure, or 0 when it has none (-999), is -100 or below, or NaN.
float baseline_exposure(float library_value);

}  // namespace quirn::bridge
