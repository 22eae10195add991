// Alignment of frames to the reference, from the coarse shift to the fitted motion.
//
// The motion model of a frame, the coarse shift by phase correlation, sub-pixel patch
// matching, the motion fit and align_frames, and the dense linear solver.
#pragma once

#include "align/motion.hpp"
#include "align/solve.hpp"
#include "align/phase.hpp"
#include "align/patch.hpp"
#include "align/frames.hpp"
