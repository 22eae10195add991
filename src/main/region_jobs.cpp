/*
 * Cuts the reference into square regions, merges each into a colour picture and appends its
 * encoded tiles to the DNG, summing a small preview along the way. merge_regions_with drives the
 * run: merge_region does the heavy work for several regions at once and only reads what they
 * share, while write_region, called in corner order, changes the file, the preview grid and the
 * progress count. RegionRun carries that shared state by reference, so the grid, settings and
 * output must outlive the run. Once all regions are written, the grid's sums are divided by their
 * counts and become the returned preview.
 */
#include "main/region_jobs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "base/pool.hpp"
#include "merge/region.hpp"

namespace quirn {

size_t region_step(size_t scale) {
    // Regions must start on whole tiles of the output: s * step a multiple of 512.
    QUIRN_ASSERT(scale == 1 || scale == 2, "the scale is 1 or 2");
    // Either scale gives 1024 output pixels a side, two tiles by two: 1024 photosites at scale 1,
    // 512 at scale 2. A region starting inside a tile would have to share it with its neighbour,
    // and the tile positions worked out in merge_region would no longer divide evenly.
    return 1024 / scale;
}

// Zero threads still give one slot, 2 give 2, and 16 give 4.
size_t regions_in_flight(size_t threads) { return std::clamp<size_t>(threads, 1, kRegionsInFlight); }

std::vector<RegionCorner> region_corners(size_t width, size_t height, size_t scale) {
    const size_t step = region_step(scale);
    std::vector<RegionCorner> corners;
    // Both divisions round up so that partial regions at the edges count: 6000 x 4000 at scale 1
    // gives 6 x 4 = 24 corners. An empty reference gives none.
    corners.reserve(((width + step - 1) / step) * ((height + step - 1) / step));
    for (size_t y = 0; y < height; y += step)
        for (size_t x = 0; x < width; x += step) corners.push_back({x, y});
    return corners;
}

PreviewSums::PreviewSums(size_t width, size_t height) {
    const size_t longer = std::max(width, height);
    // Rounded up so that the longer side never has more than 1024 cells, and at least 1 so that an
    // empty reference does not divide by zero below. For 6000 x 4000 the cell is 6 and the grid
    // 1000 x 666, which leaves out the last 4 rows.
    cell = std::max<size_t>((longer + 1023) / 1024, 1);
    grid_width = width / cell;
    grid_height = height / cell;
    sums.assign(grid_width * grid_height, Rgb{0.0f, 0.0f, 0.0f});
    counts.assign(grid_width * grid_height, 0);
}

namespace {

// Clamped to [0, 1]; a NaN passes through so that the cell shows it.
float unit_clamp(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

}  // namespace

// Cells need not line up with regions. With cells of 6, cell 170 covers columns 1020 to 1025, so
// the regions starting at 0 and at 1024 each hold a share of it, and the two shares meet when the
// parts are added to the grid.
PreviewPart preview_part(const PreviewSums& preview, const ColorImage& picture, size_t y, size_t x, size_t w,
                         size_t h, size_t scale) {
    QUIRN_ASSERT(picture.width() == w * scale && picture.height() == h * scale,
                 "a region's picture has the region's size times the scale");
    const size_t f = preview.cell;
    PreviewPart part;
    part.first_x = x / f;
    part.first_y = y / f;
    // The cells of the region's photosites that lie in the grid.
    const size_t end_x = std::min(w == 0 ? part.first_x : (x + w - 1) / f + 1, preview.grid_width);
    const size_t end_y = std::min(h == 0 ? part.first_y : (y + h - 1) / f + 1, preview.grid_height);
    // A region can lie wholly in the strip the grid leaves out, and the unsigned difference must
    // not wrap. With a height of 4097 and cells of 6 the grid has 682 rows; the region at y = 4096
    // starts at cell row 682, so its part is empty.
    part.across = end_x > part.first_x ? end_x - part.first_x : 0;
    part.down = end_y > part.first_y ? end_y - part.first_y : 0;
    part.sums.assign(part.across * part.down, Rgb{0.0f, 0.0f, 0.0f});
    part.counts.assign(part.across * part.down, 0);
    for (size_t r = 0; r < h; ++r) {
        const size_t gy = (y + r) / f;
        if (gy >= end_y) break;  // rows only grow from here
        const float* red = picture.red.row(scale * r);
        const float* green = picture.green.row(scale * r);
        const float* blue = picture.blue.row(scale * r);
        for (size_t c = 0; c < w; ++c) {
            const size_t gx = (x + c) / f;
            if (gx >= end_x) break;
            const size_t k = (gy - part.first_y) * part.across + (gx - part.first_x);
            Rgb& sum = part.sums[k];
            sum[0] += unit_clamp(red[scale * c]);
            sum[1] += unit_clamp(green[scale * c]);
            sum[2] += unit_clamp(blue[scale * c]);
            part.counts[k] += 1;
        }
    }
    return part;
}

void add_preview_part(PreviewSums& preview, const PreviewPart& part) {
    QUIRN_ASSERT(part.first_x + part.across <= preview.grid_width && part.first_y + part.down <= preview.grid_height,
                 "a preview part lies inside its grid");
    // Float sums depend on the order of addition, so the lock alone does not make them repeatable;
    // the callers' order does.
    std::lock_guard<std::mutex> lock(preview.lock);
    for (size_t r = 0; r < part.down; ++r)
        for (size_t c = 0; c < part.across; ++c) {
            const size_t from = r * part.across + c;
            const size_t to = (part.first_y + r) * preview.grid_width + part.first_x + c;
            for (size_t k = 0; k < 3; ++k) preview.sums[to][k] += part.sums[from][k];
            preview.counts[to] += part.counts[from];
        }
}

void add_to_preview(PreviewSums& preview, const ColorImage& picture, size_t y, size_t x, size_t w, size_t h,
                    size_t scale) {
    add_preview_part(preview, preview_part(preview, picture, y, x, w, h, scale));
}

std::vector<Rgb> divide_by_counts(std::span<const Rgb> sums, std::span<const uint32_t> counts) {
    QUIRN_ASSERT(sums.size() == counts.size(), "one count per cell of the preview grid");
    std::vector<Rgb> cells(sums.size());
    for (size_t k = 0; k < sums.size(); ++k) {
        const float n = static_cast<float>(std::max<uint32_t>(counts[k], 1));
        cells[k] = {sums[k][0] / n, sums[k][1] / n, sums[k][2] / n};
    }
    return cells;
}

void fill_tile(const ColorImage& picture, size_t ty, size_t tx, std::span<uint16_t> codes) {
    const size_t width = picture.width(), height = picture.height();
    QUIRN_ASSERT(codes.size() == kDngTile * kDngTile * 3, "a colour tile holds 512 x 512 x 3 codes");
    QUIRN_ASSERT(width > 0 && height > 0 && tx < width && ty < height, "a tile starts inside its picture");
    // Columns up to `inside` come from the picture; the rest repeat its last column.
    const size_t inside = std::min(kDngTile, width - tx);
    for (size_t i = 0; i < kDngTile; ++i) {
        const size_t row = std::min(ty + i, height - 1);
        const float* planes[3] = {picture.red.row(row) + tx, picture.green.row(row) + tx,
                                  picture.blue.row(row) + tx};
        uint16_t* out = codes.data() + i * kDngTile * 3;
        for (size_t j = 0; j < inside; ++j)
            for (size_t c = 0; c < 3; ++c) out[j * 3 + c] = code_of(planes[c][j]);
        // Copies codes already written in this row, so the padding equals the edge pixel exactly.
        for (size_t j = inside; j < kDngTile; ++j)
            for (size_t c = 0; c < 3; ++c) out[j * 3 + c] = out[(inside - 1) * 3 + c];
    }
}

std::string progress_text(size_t finished, size_t total) {
    QUIRN_ASSERT(total > 0, "progress of no regions");
    // The division rounds down, so 100% shows only when the last region is written: 23 of 24 gives
    // 95.
    return fmt::format("\rmerging {:3}%", finished * 100 / total);
}

MergedRegion merge_region(const RegionRun& run, RegionCorner corner) {
    const size_t s = run.scale;
    MergedRegion region;
    // Regions at the right and bottom edges are cut short: with a width of 6000 at scale 1, the
    // last corner is at 5120 and w is 880. The corner must lie inside the reference, or the
    // subtraction wraps.
    const size_t w = std::min(run.step, run.meta.width - corner.x);
    const size_t h = std::min(run.step, run.meta.height - corner.y);
    const ColorImage picture = run.merge(run.input, corner.y, corner.x, w, h, run.settings);
    QUIRN_ASSERT(picture.width() == s * w && picture.height() == s * h,
                 "a merged region has the region's size times the scale");

    if (s * w != 0 && s * h != 0) {
        // The tiles are encoded side by side on the pool, each from its own codes, and kept
        // in row order.
        const size_t down = (s * h + kDngTile - 1) / kDngTile, across = (s * w + kDngTile - 1) / kDngTile;
        region.tiles = parallel_map(down * across, [&](size_t k) {
            const size_t ty = k / across * kDngTile, tx = k % across * kDngTile;
            std::vector<uint16_t> codes(kDngTile * kDngTile * 3);
            fill_tile(picture, ty, tx, codes);
            // Tile positions count over the whole output, not the region: at scale 2, corner.x =
            // 512 and tx = 512 give column (1024 + 512) / 512 = 3.
            return encode_dng_tile(run.output, (s * corner.y + ty) / kDngTile, (s * corner.x + tx) / kDngTile,
                                   codes);
        });
    }
    // Needs no lock although other regions may be adding to the grid: only its cell size and
    // dimensions are read, and these stay fixed after construction.
    region.preview = preview_part(run.preview, picture, corner.y, corner.x, w, h, s);
    return region;
}

Status write_region(RegionRun& run, MergedRegion region) {
    for (const EncodedTile& tile : region.tiles) QUIRN_CHECK(append_encoded_tile(run.output, tile));
    region.tiles.clear();

    add_preview_part(run.preview, region.preview);

    // fetch_add returns the count before this region, hence the 1 added.
    const size_t n = run.finished.fetch_add(1) + 1;
    if (run.terminal) {
        std::fputs(progress_text(n, run.total).c_str(), stderr);
        std::fflush(stderr);
    }
    return {};
}

Status merge_tile_job(RegionRun& run, RegionCorner corner) { return write_region(run, merge_region(run, corner)); }

void merge_tile_range(RegionRun& run, std::span<const RegionCorner> corners) {
    for (const RegionCorner& corner : corners) {
        if (run.stop.load()) return;
        Status s = catch_out_of_memory([&] { return merge_tile_job(run, corner); });
        if (!s) {
            std::lock_guard<std::mutex> lock(run.failure_lock);
            if (!run.failure) run.failure.emplace(std::move(s).error());
            run.stop.store(true);
            return;
        }
    }
}

namespace test_seam {

Result<PreviewImage> merge_regions_with(const MergeInput& input, const MergeSettings& settings,
                                        DngOutput& output, bool stderr_terminal, RegionMerge merge) {
    const DngMeta& meta = input.meta;
    const size_t scale = settings.scale;
    QUIRN_ASSERT(output.width == meta.width * scale && output.height == meta.height * scale &&
                     output.samples == 3,
                 "the DNG has the merged picture's size and three samples");

    const std::vector<RegionCorner> corners = region_corners(meta.width, meta.height, scale);
    PreviewSums preview(meta.width, meta.height);
    // Built in place, since its atomics and mutex can be neither copied nor moved. The members not
    // named here keep their defaults: nothing finished, no stop, no failure.
    RegionRun run{.step = region_step(scale),
                  .meta = meta,
                  .input = input,
                  .settings = settings,
                  .scale = scale,
                  .output = output,
                  .preview = preview,
                  .total = corners.size(),
                  .terminal = stderr_terminal,
                  .merge = std::move(merge)};

    // A few regions at a time, each handed out in list order to the next free slot: a
    // region's passes spread over the whole pool, so the slots keep every worker busy
    // to the end, while memory holds only the regions in flight, however many cores.
    // A region merged before those ahead of it keeps its slot, holding only its picture
    // and tiles, until they are in the file: the tiles go in in list order.
    const Status written = try_parallel_for_in_order(
        corners.size(), regions_in_flight(pool_threads()),
        [&](size_t i) -> Result<MergedRegion> { return merge_region(run, corners[i]); },
        [&](size_t, MergedRegion region) { return write_region(run, std::move(region)); });

    if (!written) {
        // A progress line already on the terminal would otherwise run into the error line.
        if (stderr_terminal && run.finished.load() > 0) std::fputs("\n", stderr);
        return written.error();
    }
    if (stderr_terminal) {
        std::fputs("\n", stderr);
        std::fflush(stderr);
    }

    // Read without the lock, as the parts are added only during the parallel call above, which has
    // returned.
    const std::vector<Rgb> cells = divide_by_counts(preview.sums, preview.counts);
    return preview_rgb(cells, preview.grid_width, preview.grid_height, meta);
}

}  // namespace test_seam

Result<PreviewImage> merge_regions(const MergeInput& input, const MergeSettings& settings, DngOutput& output,
                                   bool stderr_terminal) {
    return test_seam::merge_regions_with(input, settings, output, stderr_terminal, merge_tile);
}

}  // namespace quirn
