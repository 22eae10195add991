// Light and noise of raw frames: light corrections between frames and the noise models.
//
// The block levels and the smooth gain that bring a frame to the reference's light
// (light/levels.hpp), the noise model measured from one frame (shot and read noise on the
// normalised scale, light/noise.hpp) and its line fit on a merged picture
// (light/noise_fit.hpp), both fits drawing their line with light/line_fit.hpp.
#pragma once

#include "light/levels.hpp"
#include "light/noise.hpp"
#include "light/noise_fit.hpp"
