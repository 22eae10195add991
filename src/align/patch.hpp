// Sub-pixel matching of one square patch of a frame with the reference under the
// frame's current motion: Gauss-Newton on a shift and a gain between the blurred frame
// mosaic and the spline-interpolated, blurred reference mosaic, with robust weights.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "align/motion.hpp"
#include "grid/grid.hpp"
#include "raw/raw.hpp"

namespace quirn {

// One matched patch: the information matrix of the shift (order x, y; the inverse of
// its covariance, 1 / square photosites), the shift left over after the current motion
// (the frame's photosite p lands at p + d(p) + t on the reference) and the patch centre.
// `explained`: the moved reference explains the frame's patch, its residual scale below
// half the patch's own spread. A patch of another scene, of noise or of a black frame
// (or against a flat reference) still ends with some shift and an information matrix
// that vouches for it; a faint but true patch of a dark, noisy frame fails the test too,
// so it only tells whether a frame has enough real matches, and every match serves the fit.
struct PatchMatch {
    double m00 = 0, m01 = 0, m10 = 0, m11 = 0;
    double tx = 0, ty = 0;
    double cx = 0, cy = 0;
    bool explained = false;
};

// The top-left photosite of an n x n patch.
struct PatchCorner {
    size_t y = 0;
    size_t x = 0;
};

// The mosaic under the n x n square at (x0, y0), black subtracted and divided by
// white - black of each photosite's 2 x 2 position. The square must lie inside.
Plane raw_window(std::span<const uint16_t> samples, const DngMeta& meta, size_t x0, size_t y0, size_t n);

// The displacement rounded to an even number of photosites, halves away from zero, so
// that two windows keep the same 2 x 2 colour position (3 gives 4, -1 gives -2).
double even_offset(double displacement);

// What a patch's matching needs of the frame, which no motion changes: the blurred
// frame window's values at the sample points (every other photosite, 12 or more from
// each edge, row by row), and their robust spread. Made once per frame and patch.
struct FramePatch {
    bool inside = false;  // the n x n frame window lies inside the frame
    std::vector<float> values;
    double spread = 0;  // 1.4826 x the median absolute deviation of the values
};
FramePatch frame_patch(std::span<const uint16_t> frame, const DngMeta& meta, size_t y, size_t x, size_t n);
// frame_patch of every patch, on the worker pool, in patch order.
std::vector<FramePatch> frame_patches(std::span<const PatchCorner> patches, std::span<const uint16_t> frame,
                                      const DngMeta& meta, size_t n);

// Matches the patch at (y, x); none when a window leaves its mosaic, the reference
// window is too clipped, or the result is not finite.
std::optional<PatchMatch> match_patch(std::span<const uint16_t> reference, const FramePatch& frame,
                                      const DngMeta& meta, const Motion& motion, size_t y, size_t x, size_t n);
// The same with the frame patch made from the frame's samples.
std::optional<PatchMatch> match_patch(std::span<const uint16_t> reference, std::span<const uint16_t> frame,
                                      const DngMeta& meta, const Motion& motion, size_t y, size_t x, size_t n);

// match_patch keeps the buffers of a match for the next one; this gives back those not
// in use (after the last match of an alignment).
void release_patch_work();

// match_patch of every patch on the worker pool; the matches that succeed, in patch order.
std::vector<PatchMatch> match_patches(std::span<const PatchCorner> patches, std::span<const uint16_t> reference,
                                      std::span<const FramePatch> frame, const DngMeta& meta, const Motion& motion,
                                      size_t n);
// The same with the frame patches made from the frame's samples.
std::vector<PatchMatch> match_patches(std::span<const PatchCorner> patches, std::span<const uint16_t> reference,
                                      std::span<const uint16_t> frame, const DngMeta& meta, const Motion& motion,
                                      size_t n);

}  // namespace quirn
