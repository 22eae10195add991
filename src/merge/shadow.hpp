// Shadow iterations: before the main passes, each frame's samples are corrected where
// its light differs locally from a soft merge of all frames (a moving shadow, a cloud),
// in cells of kCellSide x kCellSide photosites per 2x2 position, textured samples counting
// less.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "align/motion.hpp"
#include "grid/grid.hpp"
#include "merge/passes.hpp"
#include "merge/prepared.hpp"

namespace quirn {

// The squared slope of the texture measure along one axis, from a coefficient and its
// two neighbours: 2 ((next - here)^2 + (here - prev)^2). On a straight ramp this is the
// squared central difference (next - prev)^2; unlike that difference it also sees detail
// of period two photosites (bars, checkerboards), where next == prev.
inline float texture_slope2(float prev, float here, float next) {
    const float a = next - here;
    const float b = here - prev;
    return 2.0f * (a * a + b * b);
}

// How far a cell's mean errors of the four 2x2 positions agree, as a factor on its
// correction: 1 where they share one sign, falling to 0 where they cancel out. Light
// (a shadow, a cloud, one position darker) moves the positions alike or leaves some
// alone; detail of period two photosites that the soft merge smoothed away is seen
// by a frame's positions at opposite phases, so their errors cancel, and however flat
// the soft picture looks there, it is texture and is left alone.
inline float position_agreement(const std::array<float, 4>& mean) {
    float sum = 0;
    float size = 0;
    for (float m : mean) {
        sum += m;
        size += std::fabs(m);
    }
    if (!(size > 0)) return 1.0f;
    return std::clamp((std::fabs(sum) / size - kAgreeFrom) / kAgreeSpan, 0.0f, 1.0f);
}

// What the shadow iterations of one window need besides the frames.
struct ShadowSettings {
    TileGeometry geometry;   // the window at scale 1 (zoom 1, tile = window size)
    float shot = 0;          // the reference frame's noise model
    float read = 0;
    float light_cells = 1.5f;  // blur of the corrections, in cells
};

// The soft merge: every usable value splatted with sigma kSoftSigma, normalised where the
// weight passes kSoftThreshold, the starting picture elsewhere.
// Its bands of band_rows tile rows run in parallel (the result does not depend on it).
ColorImage soft_merge(std::span<const PreparedFrame> frames, std::span<const Motion> motions,
                      const TileGeometry& g, const ColorImage& start, size_t band_rows = kBandRows);

// The nine cell planes of one frame: totals and counts per position, and all samples.
struct CellPlanes {
    std::array<Plane, 4> total;
    std::array<Plane, 4> count;
    Plane all;
};

// Cells across and down of a source: cells_across of its width and of its height.
CellPlanes empty_cells(const PhotositeRect& source);

// Adds every usable sample's clamped, texture-weighted error against the soft picture
// (its spline coefficients soft_coef) into the frame's cells.
void collect_cells(const PreparedFrame& frame, const Motion& motion, const ShadowSettings& s,
                   const ColorImage& soft_coef, CellPlanes& cells);

// blur of four planes with sigma and taps outside counting as 0.
void blur_cell_planes(std::array<Plane, 4>& planes, float sigma);

// Turns blurred cells into corrections per cell and position (in cells.total).
void fix_cells(CellPlanes& cells);

// Subtracts the bilinear correction of its cell from every present sample.
void apply_cells(PreparedFrame& frame, const CellPlanes& cells);

// One iteration over all frames: soft merge first, then frame by frame collect, blur,
// fix and apply.
void shadow_iteration(std::span<PreparedFrame> frames, std::span<const Motion> motions,
                      const ShadowSettings& s, const ColorImage& start);

// iterations rounds of shadow_iteration.
void shadow_iterations(std::span<PreparedFrame> frames, std::span<const Motion> motions,
                       const ShadowSettings& s, const ColorImage& start, size_t iterations);

}  // namespace quirn
