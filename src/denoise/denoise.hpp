// Noise reduction of a merged window, layer by layer, against the merge's own noise image.
//
// The picture is split into luminance and two colour differences, each into two detail
// layers (a-trous smoothing at steps 1 and 2) and a smooth rest; every detail layer is
// shrunk by the local energy of the noise at that scale against the local energy of the
// detail. The noise comes from the merge's noise image (the samples' +-1 signs merged like
// their values), scaled by the merged picture's noise model at the local level.
#pragma once

#include <array>
#include <cstddef>

#include "grid/grid.hpp"

namespace quirn {

// The plane smoothed by the 5-tap kernel (1, 4, 6, 4, 1) / 16 with holes of `step`,
// rows first, then columns; neighbours reflect once about the edge sample without
// repeating it and clamp where they reach past a second edge.
Plane atrous_smooth(const Plane& plane, size_t step);

// The denoised picture, the size of `picture`. noise: the merge's noise image of the
// same size; wb: the reference's white balance (red, green, blue, all positive); shot
// and read: the merged picture's noise model. Planes without samples are a fault.
ColorImage denoise(ColorImage picture, ColorImage noise, const std::array<float, 3>& wb, float shot, float read);

}  // namespace quirn
