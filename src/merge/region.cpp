/*
 * Produces one region of the merged picture. merge_tile widens the region into a window, makes a
 * start from frame 0 and passes both to merge_window, which prepares the samples of each frame and
 * rebuilds the window. The graphics processor is offered the window first; when it declines, the
 * processor's passes run on the same prepared frames. Both paths take their numbers from
 * window_passes. The shadow iterations change the prepared samples in place, so they come before
 * the main passes and need fresh frames for each merge. Corners stay in photosites of the full
 * frame at every scale.
 */
#include "merge/region.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/error.hpp"
#include "base/pool.hpp"
#include "demosaic/demosaic.hpp"
#include "denoise/denoise.hpp"
#include "gpu/gpu.hpp"
#include "light/levels.hpp"
#include "merge/passes.hpp"
#include "merge/shadow.hpp"

namespace quirn {
namespace {

// Unsigned subtraction would wrap below zero, so the result stops at 0: with a margin of 48, 100
// gives 52 and 30 gives 0.
size_t less_margin(size_t v, size_t margin) { return v > margin ? v - margin : 0; }

// Declared ahead because window_passes calls it before the definition further down.
TileGeometry window_geometry(const MergeInput& input, size_t y0, size_t x0, size_t w, size_t h, size_t zoom);

// The blur of the light corrections in cells, for both paths: the settings give it in
// photosites.
float light_cells(const MergeSettings& settings) { return settings.light_blur / static_cast<float>(kCellSide); }

}  // namespace

// The job keeps the addresses of picture0 and start, so both must outlive every use of it.
GpuJob gpu_job(const MergeInput& input, std::span<const PreparedFrame> frames, const ColorImage& picture0,
               const ColorImage& start, size_t y0, size_t x0, const MergeSettings& settings, bool keep_samples) {
    GpuJob job;
    // A frame without a motion cannot be placed, so the shorter list decides how many frames go.
    const size_t count = std::min(frames.size(), input.motions.size());
    job.frames.reserve(count);
    for (size_t k = 0; k < count; ++k) {
        const PreparedFrame& f = frames[k];
        GpuFrameView v;
        v.samples = f.samples;
        v.signs = f.signs;
        v.x0 = f.source.x0;
        v.y0 = f.source.y0;
        // An inverted rectangle becomes an empty one: x0 = 10 with x1 = 7 gives x1 = 10, so that a
        // width taken as x1 - x0 in unsigned numbers is 0 and does not wrap.
        v.x1 = std::max(f.source.x1, f.source.x0);
        v.y1 = std::max(f.source.y1, f.source.y0);
        v.motion = input.motions[k];
        job.frames.push_back(v);
    }
    // The size passed is that of start at scale 1; window_passes multiplies by the scale itself.
    const WindowPasses p = window_passes(input, y0, x0, start.width(), start.height(), settings);
    job.picture = &picture0;
    job.start = &start;
    job.x0 = x0;
    job.y0 = y0;
    job.scale = settings.scale;
    job.passes = p.main.passes;
    job.shadow_iterations = p.shadow_iterations;
    job.cfa = p.main.geometry.cfa;
    job.width = input.meta.width;
    job.height = input.meta.height;
    job.sigma = p.main.sigma;
    job.light_cells = p.shadow.light_cells;
    // One noise pair serves both kinds of pass, since window_passes fills shadow and main from the
    // same input.noise.
    job.noise = {p.main.shot, p.main.read};
    job.floor = splat_floor(p.main.sigma);
    job.with_signs = p.with_signs;
    job.keep_samples = keep_samples;
    return job;
}

WindowPasses window_passes(const MergeInput& input, size_t y0, size_t x0, size_t width, size_t height,
                           const MergeSettings& settings) {
    WindowPasses p;
    // Zoom 1 here, as the shadow iterations compare samples with a soft picture of the size of
    // start.
    p.shadow.geometry = window_geometry(input, y0, x0, width, height, 1);
    p.shadow.shot = input.noise.shot;
    p.shadow.read = input.noise.read;
    p.shadow.light_cells = light_cells(settings);
    // A window of 100 x 80 at scale 2 becomes a tile of 200 x 160 with zoom 2, while its corner
    // x0, y0 is still counted in photosites.
    p.main.geometry = window_geometry(input, y0, x0, width, height, settings.scale);
    p.main.sigma = settings.sigma;
    p.main.passes = settings.passes;
    p.main.shot = input.noise.shot;
    p.main.read = input.noise.read;
    p.shadow_iterations = settings.shadow_iterations;
    // The presence of merged_noise decides, not its values. merge_window applies the same test
    // when it prepares the frames, so the signs are there whenever these passes expect them.
    p.with_signs = settings.merged_noise.has_value();
    return p;
}

namespace {

// The processor's merge from a start of its own: the shadow iterations correct the
// frames' samples in place, then the start goes as soon as the picture is made from it
// (at scale 1 it becomes the picture), so that a window never holds both through the
// main passes.
void merge_owned_start(const MergeInput& input, std::span<PreparedFrame> frames, ColorImage start, size_t y0,
                       size_t x0, const MergeSettings& settings, ColorImage& picture,
                       std::optional<ColorImage>& noise) {
    const WindowPasses p = window_passes(input, y0, x0, start.width(), start.height(), settings);
    const std::span<const Motion> motions(input.motions);
    // Reads start, so it has to run before the planes are moved out below.
    shadow_iterations(frames, motions, p.shadow, start, p.shadow_iterations);
    const size_t scale = settings.scale;
    picture = ColorImage(enlarge(std::move(start.red), scale), enlarge(std::move(start.green), scale),
                         enlarge(std::move(start.blue), scale));
    start = ColorImage{};
    // Clears what the caller's noise held, so a merge without signs returns none instead of a
    // stale image.
    noise.reset();
    // Sized after the picture, thus at output scale, not at the scale of start.
    if (p.with_signs) noise = zero_color(picture);
    main_passes(frames, motions, p.main, picture, noise ? &*noise : nullptr);
}

// The graphics processor's attempt at the window, into out (its frames prepared); false
// when it declines. Without a usable device no enlarged start is made for it.
bool merge_window_on_gpu(const MergeInput& input, const ColorImage& start, size_t y0, size_t x0,
                         const MergeSettings& settings, bool keep_samples, MergedWindow& out) {
    if (!gpu_context() || GPU_FAILED.load()) return false;
    const ColorImage picture0 = enlarge_color(start, settings.scale);
    auto gpu = merge_on_gpu(gpu_job(input, out.frames, picture0, start, y0, x0, settings, keep_samples));
    // Up to here out has only been read, so after a refusal the processor can begin from the same
    // uncorrected samples.
    if (!gpu) return false;
    out.picture = std::move(gpu->picture);
    if (settings.merged_noise.has_value()) out.noise = std::move(gpu->noise);
    // Without keep_samples the frames in out keep their uncorrected samples on this path, whereas
    // the processor's path leaves corrected ones. A caller that reads the samples afterwards has
    // to ask for them.
    if (keep_samples)
        for (size_t k = 0; k < out.frames.size() && k < gpu->samples.size(); ++k)
            out.frames[k].samples = std::move(gpu->samples[k]);
    return true;
}

}  // namespace

// A second call with the same frames would run the shadow iterations on samples that are already
// corrected; prepare the frames again for another merge.
void merge_on_processor(const MergeInput& input, std::span<PreparedFrame> frames, const ColorImage& start,
                        size_t y0, size_t x0, const MergeSettings& settings, ColorImage& picture,
                        std::optional<ColorImage>& noise) {
    merge_owned_start(input, frames, start, y0, x0, settings, picture, noise);  // on a copy: start is the caller's
}

namespace {

// Only the tile's width and height grow with zoom. The corner and the frame's size stay in
// photosites, and g.zoom carries the ratio between the two scales.
TileGeometry window_geometry(const MergeInput& input, size_t y0, size_t x0, size_t w, size_t h, size_t zoom) {
    TileGeometry g;
    g.width = w * zoom;
    g.height = h * zoom;
    g.x0 = x0;
    g.y0 = y0;
    g.zoom = static_cast<float>(zoom);
    g.cfa = input.meta.cfa;
    g.frame_width = static_cast<double>(input.meta.width);
    g.frame_height = static_cast<double>(input.meta.height);
    return g;
}

}  // namespace

// Near an edge the margin is cut short: x = 30 and width = 256 in a picture 4000 wide give x0 = 0
// and x1 = 334. The region then starts 30 photosites into the window, not 48, so callers must
// derive the offset from the window's corner.
PhotositeRect region_window(size_t width_w, size_t height_h, size_t y, size_t x, size_t width, size_t height) {
    PhotositeRect w;
    w.x0 = less_margin(x, kWindowMargin);
    w.y0 = less_margin(y, kWindowMargin);
    w.x1 = std::min(width_w, x + width + kWindowMargin);
    w.y1 = std::min(height_h, y + height + kWindowMargin);
    return w;
}

ColorImage zero_color(const ColorImage& image) { return ColorImage(image.width(), image.height()); }

// Maps the window's four corners into the frame, takes the box around them and widens it. Corners
// mapped to x from 100.4 to 228.6 give x0 = 100 - 3 = 97 and x1 = 229 + 3 = 232.
PhotositeRect source_window(const Motion& motion, const DngMeta& meta, size_t y0, size_t x0, size_t width,
                            size_t height) {
    const double W = static_cast<double>(meta.width);
    const double H = static_cast<double>(meta.height);
    const double ax = static_cast<double>(x0);
    const double ay = static_cast<double>(y0);
    const double bx = static_cast<double>(x0 + width);
    const double by = static_cast<double>(y0 + height);
    const std::array<std::array<double, 2>, 4> corners = {{{ax, ay}, {bx, ay}, {ax, by}, {bx, by}}};
    // The box starts inverted. If no corner yields a number, it stays so: the clamped edges become
    // x0 = W and x1 = 0, and the last step raises x1 to W, which leaves a width of 0.
    double min_x = std::numeric_limits<double>::infinity(), max_x = -min_x;
    double min_y = min_x, max_y = -min_x;
    for (const auto& t : corners) {
        const auto [qx, qy] = motion_source(motion, t[0], t[1], W, H);
        // A coordinate that is not a number is left out on its own axis; the other corners still
        // set the box.
        if (!std::isnan(qx)) {
            min_x = std::min(min_x, qx);
            max_x = std::max(max_x, qx);
        }
        if (!std::isnan(qy)) {
            min_y = std::min(min_y, qy);
            max_y = std::max(max_y, qy);
        }
    }
    const double margin = static_cast<double>(kSourceMargin);
    // The clamp must precede the cast, since converting a negative or infinite double to size_t is
    // undefined.
    auto edge = [](double v, double hi) { return static_cast<size_t>(std::clamp(v, 0.0, hi)); };
    PhotositeRect r;
    r.x0 = edge(std::floor(min_x) - margin, W);
    r.y0 = edge(std::floor(min_y) - margin, H);
    r.x1 = edge(std::ceil(max_x) + margin, W);
    r.y1 = edge(std::ceil(max_y) + margin, H);
    // A window that maps wholly beside the frame (or a motion without numbers) leaves
    // nothing: keep the rectangle empty rather than inverted.
    r.x1 = std::max(r.x1, r.x0);
    r.y1 = std::max(r.y1, r.y0);
    return r;
}

// Hashes the position instead of drawing from a running generator, so overlapping windows and
// frames prepared in parallel give the same photosite of frame k the same sign.
std::vector<int8_t> sample_signs(const PhotositeRect& source, size_t k) {
    std::vector<int8_t> signs;
    signs.reserve(source.area());
    // x takes the low 24 bits, y the next 24 and k the top 16, so keys are distinct as long as the
    // coordinates stay below 2^24 and k below 2^16.
    const uint64_t kk = static_cast<uint64_t>(k) << 48;
    for (size_t y = source.y0; y < source.y1; ++y) {
        const uint64_t yy = static_cast<uint64_t>(y) << 24;
        for (size_t x = source.x0; x < source.x1; ++x) {
            // The mixing steps of SplitMix64: they spread neighbouring keys over all the bits, so
            // that the lowest bit alone can choose the sign.
            uint64_t z = (static_cast<uint64_t>(x) ^ yy ^ kk) + 0x9E3779B97F4A7C15ull;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            z = z ^ (z >> 31);
            signs.push_back((z & 1) ? int8_t{-1} : int8_t{1});
        }
    }
    return signs;
}

std::vector<PreparedFrame> prepare_frames(const MergeInput& input, size_t y0, size_t x0, size_t width,
                                          size_t height, bool with_signs) {
    const size_t n = input.frames.size();
    // The parallel body indexes motions and levels by k without a further test.
    QUIRN_ASSERT(input.motions.size() >= n && input.levels.size() >= n,
                 "merge input with fewer motions or levels than frames");
    // Each frame's samples are read on their own; the list keeps the frames' order.
    return parallel_map(n, [&](size_t k) {
        PreparedFrame f;
        f.source = source_window(input.motions[k], input.meta, y0, x0, width, height);
        // A frame that misses the window keeps its place with no samples, so index k still pairs
        // it with its motion. Its size of 0 equals the area of 0, and the check below holds.
        if (f.source.area() > 0)
            f.samples = corrected_samples(input.levels[k], input.frames[k], input.meta, f.source);
        QUIRN_ASSERT(f.samples.size() == f.source.area(), "corrected samples of another size than the source");
        if (with_signs) f.signs = sample_signs(f.source, k);
        return f;
    });
}

ColorImage starting_picture(const MergeInput& input, size_t y0, size_t x0, size_t width, size_t height) {
    QUIRN_ASSERT(!input.frames.empty() && !input.levels.empty(), "merge input without a reference");
    const DngMeta& meta = input.meta;
    const size_t W = meta.width;
    // The extra border gives the demosaic real neighbours at the window's edges; at the frame's
    // own edges it is cut short.
    const PhotositeRect s{less_margin(x0, kStartMargin), less_margin(y0, kStartMargin),
                          std::min(W, x0 + width + kStartMargin), std::min(meta.height, y0 + height + kStartMargin)};
    // The clipping above would silently shorten a window that overruns the frame, and the crop at
    // the end would then ask for pixels that do not exist.
    QUIRN_ASSERT(s.x0 <= x0 && s.y0 <= y0 && x0 + width <= s.x1 && y0 + height <= s.y1,
                 "window reaches beyond the reference frame");
    std::vector<float> values = corrected_samples(input.levels[0], input.frames[0], meta, s);
    QUIRN_ASSERT(values.size() == s.area(), "corrected samples of another size than the window");
    const std::span<const uint16_t> raw = input.frames[0];
    // raw is indexed over the full frame below, unlike values, which covers s alone.
    QUIRN_ASSERT(raw.size() >= W * meta.height, "reference frame holds fewer samples than its size");
    Plane mosaic(s.width(), s.height());
    for (size_t y = s.y0; y < s.y1; ++y) {
        float* out = mosaic.row(y - s.y0);
        const float* in = values.data() + (y - s.y0) * s.width();
        for (size_t x = s.x0; x < s.x1; ++x) {
            float v = in[x - s.x0];
            if (std::isnan(v)) {
                // A clipped sample enters at its plain level, so the start has no gaps.
                const size_t p = ((y & 1) << 1) | (x & 1);
                // The black level goes by the parity of the absolute row and column: an odd y with
                // an even x picks index 2.
                const float black = meta.black[p];
                // With a black of 500 and a white of 4500, a raw value of 4500 becomes 4000 / 4000
                // = 1. No light correction is applied to it.
                v = (static_cast<float>(raw[y * W + x]) - black) / (meta.white - black);
            }
            out[x - s.x0] = v;
        }
    }
    const ColorImage full = demosaic(mosaic, meta.cfa);
    // The offset is 16 except near the left or top edge, where less border was available.
    return crop_color(full, width, height, x0 - s.x0, y0 - s.y0);
}

MergedWindow merge_window(const MergeInput& input, ColorImage start, size_t y0, size_t x0,
                          const MergeSettings& settings, bool keep_samples) {
    QUIRN_ASSERT(settings.scale >= 1, "merge scale below 1");
    MergedWindow out;
    // Prepared once, ahead of either path, because the processor takes over these same frames if
    // the graphics processor declines.
    out.frames = prepare_frames(input, y0, x0, start.width(), start.height(), settings.merged_noise.has_value());
    if (merge_window_on_gpu(input, start, y0, x0, settings, keep_samples, out)) return out;
    // The attempt above took start by const reference, so it is still whole here and can be given
    // away.
    merge_owned_start(input, out.frames, std::move(start), y0, x0, settings, out.picture, out.noise);
    return out;
}

ColorImage merge_tile(const MergeInput& input, size_t y, size_t x, size_t width, size_t height,
                      const MergeSettings& settings) {
    const DngMeta& meta = input.meta;
    // Checked before the window is made, since region_window clips at the picture's edge and would
    // hide an overrun.
    QUIRN_ASSERT(x + width <= meta.width && y + height <= meta.height, "region reaches beyond the picture");
    const PhotositeRect win = region_window(meta.width, meta.height, y, x, width, height);
    MergedWindow result =
        merge_window(input, starting_picture(input, win.y0, win.x0, win.width(), win.height()), win.y0, win.x0,
                     settings, false);
    // The prepared frames are done with: free them before the noise reduction needs its
    // planes, so that a region never holds both.
    result.frames = {};
    ColorImage picture;
    // Noise reduction needs the noise image as well as its parameters; without either, the picture
    // passes through unchanged.
    if (result.noise && settings.merged_noise) {
        picture = denoise(std::move(result.picture), std::move(*result.noise), meta.wb,
                          settings.merged_noise->shot, settings.merged_noise->read);
    } else {
        picture = std::move(result.picture);
    }
    result = MergedWindow{};  // the noise image goes before the crop
    // The margin goes after the noise reduction, which sees it too.
    return crop_color_scaled(picture, width, height, x - win.x0, y - win.y0, settings.scale);
}

}  // namespace quirn
