// Demosaicing of a Bayer window into red, green and blue at every photosite.
//
// Directional filtering with an a-posteriori decision (Menon, Andriani and Calvagno, 2007)
// and its refining step.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "grid/grid.hpp"

namespace quirn {

// mosaic: one linear sample per photosite (no NaN). cfa: the colours (0 red, 1 green,
// 2 blue) of the 2 x 2 positions, the photosite in column x, row y of the window having
// colour cfa[2 * (y % 2) + (x % 2)]; it must be a Bayer pattern (DngMeta::cfa of a frame
// whose window starts at even coordinates). Every measured sample survives unchanged in
// its own colour. A window narrower or lower than 2 photosites is a fault.
ColorImage demosaic(const Plane& mosaic, const std::array<size_t, 4>& cfa);

// The direction that demosaic decides for each photosite, row by row: 1 along the row
// (horizontal), 0 along the column.
std::vector<uint8_t> demosaic_directions(const Plane& mosaic, const std::array<size_t, 4>& cfa);

}  // namespace quirn
