// The merge's region jobs: the picture is cut into square regions of 1024 output pixels,
// each merged and turned into 512 x 512 tiles of 16-bit codes on the worker pool, a few
// at a time, and appended to the DNG in the order of the regions, so that the same run
// always gives the same file. Each job also adds a reduced copy of its region to the
// preview grid and counts itself for the progress line on standard error.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "dng/writer.hpp"
#include "grid/grid.hpp"
#include "merge/merge_input.hpp"
#include "preview/preview.hpp"

namespace quirn {

// The top-left photosite of a region, in reference photosites.
struct RegionCorner {
    size_t x = 0;
    size_t y = 0;
    bool operator==(const RegionCorner&) const = default;
};

// Side of a region in reference photosites: 1024 / scale.
size_t region_step(size_t scale);

// Regions merged at once: few, so that memory does not grow with the cores; the passes
// of each region run on the whole pool.
inline constexpr size_t kRegionsInFlight = 4;
size_t regions_in_flight(size_t threads);

// The corners of every region of a width x height reference at this scale, row by row,
// each row left to right.
std::vector<RegionCorner> region_corners(size_t width, size_t height, size_t scale);

// The preview grid: colour sums and counts over cells of cell x cell reference
// photosites. Photosites past grid_width * cell columns or grid_height * cell rows are
// left out.
struct PreviewSums {
    size_t cell = 1;         // ceil(max(W, H) / 1024)
    size_t grid_width = 0;   // floor(W / cell)
    size_t grid_height = 0;  // floor(H / cell)
    std::mutex lock;         // guards sums and counts together
    std::vector<Rgb> sums;   // row by row
    std::vector<uint32_t> counts;

    // The empty grid of a W x H reference.
    PreviewSums(size_t width, size_t height);
};

// Adds the region whose corner is row y and column x, w x h photosites, whose merged
// picture is `picture` (scale * w by scale * h), under the grid's lock: per photosite the
// first of its output pixels, each colour clamped to [0, 1] (a NaN stays NaN). Like
// merge_tile, the functions of regions take the corner's row before its column.
void add_to_preview(PreviewSums& preview, const ColorImage& picture, size_t y, size_t x, size_t w, size_t h,
                    size_t scale);

// What one region adds to the preview grid, summed apart from it: the cells from
// (first_x, first_y), across x down of them, that the region reaches.
struct PreviewPart {
    size_t first_x = 0;
    size_t first_y = 0;
    size_t across = 0;
    size_t down = 0;
    std::vector<Rgb> sums;  // row by row
    std::vector<uint32_t> counts;
};

// The sums add_to_preview makes of the region, without touching the grid.
PreviewPart preview_part(const PreviewSums& preview, const ColorImage& picture, size_t y, size_t x, size_t w,
                         size_t h, size_t scale);

// Adds a region's part to the grid, under its lock. Parts added in the same order give
// the same sums, whatever order they were made in.
void add_preview_part(PreviewSums& preview, const PreviewPart& part);

// Each cell's sums divided by its count (an empty cell counts 1 and stays 0).
std::vector<Rgb> divide_by_counts(std::span<const Rgb> sums, std::span<const uint32_t> counts);

// The 512 x 512 x 3 codes of the tile whose top-left pixel is (tx, ty) of the picture,
// red, green and blue of a pixel together; a tile reaching past the picture repeats its
// last row and column.
void fill_tile(const ColorImage& picture, size_t ty, size_t tx, std::span<uint16_t> codes);

// "\rmerging {:3}%" with finished * 100 / total.
std::string progress_text(size_t finished, size_t total);

// How a region is merged: merge_tile's arguments (input, y, x, width, height, settings).
using RegionMerge = std::function<ColorImage(const MergeInput&, size_t, size_t, size_t, size_t,
                                             const MergeSettings&)>;

// What the jobs of one run share.
struct RegionRun {
    size_t step = 0;
    const DngMeta& meta;  // the reference's
    const MergeInput& input;
    const MergeSettings& settings;
    size_t scale = 1;
    DngOutput& output;
    PreviewSums& preview;
    std::atomic<size_t> finished{0};
    size_t total = 0;
    bool terminal = false;  // whether the progress line is written
    RegionMerge merge;

    // The first failure recorded, and the mark that stops further jobs.
    std::atomic<bool> stop{false};
    std::mutex failure_lock{};
    std::optional<Error> failure{};
};

// A region merged and its tiles encoded, waiting for its turn in the file.
struct MergedRegion {
    std::vector<EncodedTile> tiles;  // tile rows top to bottom, each left to right
    PreviewPart preview;
};

// The first half of a job: merges the region at the corner and encodes its tiles,
// changing nothing that the jobs share.
MergedRegion merge_region(const RegionRun& run, RegionCorner corner);

// The second half: appends the region's tiles, adds it to the preview grid and counts
// it. A failing append ends with its error; the region is then neither in the preview
// nor counted.
Status write_region(RegionRun& run, MergedRegion region);

// Both halves for the region at the corner.
Status merge_tile_job(RegionRun& run, RegionCorner corner);

// The jobs of a stretch of corners in order, until one fails (its error is recorded for
// the run and the stop mark set) or another stretch has set the stop mark.
void merge_tile_range(RegionRun& run, std::span<const RegionCorner> corners);

// Every region of the input merged into `output` on the worker pool, the regions'
// tiles appended in the order of the corners; the progress line, when standard error is
// a terminal, is closed with a line break. Returns the preview made of the preview grid,
// or the first failure of a job (memory that runs out among them).
Result<PreviewImage> merge_regions(const MergeInput& input, const MergeSettings& settings, DngOutput& output,
                                   bool stderr_terminal);

namespace test_seam {
// merge_regions with another merge of a region in place of merge_tile.
Result<PreviewImage> merge_regions_with(const MergeInput& input, const MergeSettings& settings,
                                        DngOutput& output, bool stderr_terminal, RegionMerge merge);
}  // namespace test_seam

}  // namespace quirn
