// The merge of one region of the output: the region widened by a margin into a window,
// the starting picture of the window from the reference alone, the samples of every
// frame that can land in the window, the reconstruction, and the margin cropped away.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "align/motion.hpp"
#include "gpu/gpu.hpp"
#include "grid/grid.hpp"
#include "merge/merge_input.hpp"
#include "merge/passes.hpp"
#include "merge/prepared.hpp"
#include "merge/shadow.hpp"
#include "raw/raw.hpp"

namespace quirn {

inline constexpr size_t kWindowMargin = 48;  // photosites on each side of a region
inline constexpr size_t kStartMargin = 16;   // more photosites for the demosaic of the start
inline constexpr size_t kSourceMargin = 3;   // photosites around a frame's source rectangle

// A region (x, y, width, height) widened by the margin, clipped to the W x H picture.
PhotositeRect region_window(size_t width_w, size_t height_h, size_t y, size_t x, size_t width, size_t height);

// A merged window's picture, its prepared frames handed back and, when the merge
// carries signs, its noise image.
struct MergedWindow {
    ColorImage picture;
    std::vector<PreparedFrame> frames;
    std::optional<ColorImage> noise;
};

// The (width * scale) x (height * scale) picture of the region with corner (x, y).
ColorImage merge_tile(const MergeInput& input, size_t y, size_t x, size_t width, size_t height,
                      const MergeSettings& settings);

// The reference's light-corrected samples over the window (plus 16 photosites),
// clipped samples taken at their plain normalised value, demosaiced and cropped back to
// the window: a ColorImage of width x height at scale 1.
ColorImage starting_picture(const MergeInput& input, size_t y0, size_t x0, size_t width, size_t height);

// The merge of the window at (x0, y0) of the size of start, which it takes over (a
// caller that keeps its own passes a copy). keep_samples asks the graphics processor to
// hand back the corrected samples; the processor always does.
MergedWindow merge_window(const MergeInput& input, ColorImage start, size_t y0, size_t x0,
                          const MergeSettings& settings, bool keep_samples);

// The settings of the passes of the window at (x0, y0) of width x height, derived once
// from the merge settings: the processor runs them, and gpu_job hands the graphics
// processor the same numbers.
struct WindowPasses {
    ShadowSettings shadow;  // the window at scale 1
    MainPassSettings main;  // the tile at output scale
    size_t shadow_iterations = 2;
    bool with_signs = false;  // the merge carries signs (and a noise image)
};
WindowPasses window_passes(const MergeInput& input, size_t y0, size_t x0, size_t width, size_t height,
                           const MergeSettings& settings);

// What the graphics processor gets for a window: the frames (as many as frames and
// motions both have), picture0 (start at output scale), start, the corner and settings.
GpuJob gpu_job(const MergeInput& input, std::span<const PreparedFrame> frames, const ColorImage& picture0,
               const ColorImage& start, size_t y0, size_t x0, const MergeSettings& settings, bool keep_samples);

// The merge of a window on the processor: the shadow iterations correct the frames'
// samples in place, then the main passes make picture (and noise, with signs) afresh.
void merge_on_processor(const MergeInput& input, std::span<PreparedFrame> frames, const ColorImage& start,
                        size_t y0, size_t x0, const MergeSettings& settings, ColorImage& picture,
                        std::optional<ColorImage>& noise);

// One PreparedFrame per frame of input.frames, in order.
std::vector<PreparedFrame> prepare_frames(const MergeInput& input, size_t y0, size_t x0, size_t width,
                                          size_t height, bool with_signs);

// The rectangle of a frame's photosites that can land in the window (plus 3), clamped
// to the frame; meta is the reference's.
PhotositeRect source_window(const Motion& motion, const DngMeta& meta, size_t y0, size_t x0, size_t width,
                            size_t height);

// The +1 / -1 pattern of frame k over a source rectangle, row by row; it depends only on
// the absolute photosite and k.
std::vector<int8_t> sample_signs(const PhotositeRect& source, size_t k);

// A ColorImage of zeros of the image's size.
ColorImage zero_color(const ColorImage& image);

}  // namespace quirn
