// Light and noise of raw frames: the noise model measured from one frame (shot and
// read noise on the normalised scale).
#pragma once

#include "light/levels.hpp"
#include "light/noise.hpp"
#include "light/noise_fit.hpp"
