// Alignment of every frame of a merge with the reference: the coarse shift, then up to
// 15 cycles of patch matching and a robust weighted least-squares fit of the motion.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "align/motion.hpp"
#include "align/patch.hpp"
#include "align/phase.hpp"
#include "raw/raw.hpp"

namespace quirn {

// Called once per frame other than the reference, in frame order, as soon as it and the
// frames before it are done; one call at a time, possibly on a worker thread.
using AlignReport = std::function<void(size_t index, const Alignment& alignment)>;

// Patch side of a W x H frame: min(W, H) / 3, at most 384, made even.
size_t patch_size(size_t width, size_t height);

// The 12 x 16 top-left corners of the patches of side n, row by row, all even.
std::vector<PatchCorner> patch_list(size_t width, size_t height, size_t n);

// The two rows of the design matrix of a match centred at (cx, cy): they give (dx, dy)
// of the motion parameters.
std::array<std::array<double, 8>, 2> pseudo_perspective_rows(double cx, double cy, double width, double height);

struct MotionFit {
    Motion correction;   // to be added to the current motion
    double uncertainty;  // photosites; NaN without matches
};

// Robust weighted least-squares fit of the motion to the matches' leftover shifts.
MotionFit fit_motion(std::span<const PatchMatch> matches, size_t width, size_t height);

// Aligns frame k (k = 0 is the reference) and reports it.
Alignment align_frame(size_t k, std::span<const uint16_t> frame, std::span<const uint16_t> reference,
                      const DngMeta& meta, const FftPlans& plans, const ComplexBuffer& reference_spectrum,
                      std::span<const PatchCorner> patches, size_t n, const AlignReport& report);

// Aligns all frames (reference first; each meta.width x meta.height samples) with the
// reference, a few at once; one Alignment per frame in frame order.
std::vector<Alignment> align_frames(std::span<const std::span<const uint16_t>> frames, const DngMeta& meta,
                                    const AlignReport& report);

}  // namespace quirn
