/*
 * Turns a colour DNG into a monochrome one by taking a weighted sum of the three camera channels.
 * A filter or mix supplies the weights, from which the writer derives the clip level, the grey
 * value that stands for full white. Each tile is read as floats, either straight from the codes or
 * through the line-up, reduced to one grey value per pixel and coded relative to the clip level.
 * Tiles are converted in parallel but appended in order, and the same grey formula feeds the
 * preview. The exposure tag then makes up for the division by the clip level.
 */
#include "mono/convert.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/pool.hpp"
#include "preview/preview.hpp"

namespace quirn {
namespace {

// The 32-bit float nearest 1 / 64511: one code step of the DNG scale.
constexpr float kCodeStep = 1.0f / 64511.0f;

// Clamps t to 0..1, then eases with zero slope at both ends, so a blend starts and stops without a
// visible edge. For example, 0.25 gives 0.15625 and 0.5 gives 0.5.
float smoothstep(float t) {
    t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
    return t * t * (3.0f - 2.0f * t);
}

// Weights are in red, green, blue order and each set sums to 1, so changing filter does not alter
// the grey of a balanced neutral pixel below the highlights.
std::array<float, 3> weights_of(Filter filter) {
    switch (filter) {
        case Filter::Neutral: return {0.25f, 0.7f, 0.05f};
        case Filter::Yellow: return {0.4f, 0.6f, 0.0f};
        case Filter::Orange: return {0.7f, 0.3f, 0.0f};
        case Filter::Red: return {1.0f, 0.0f, 0.0f};
        case Filter::Green: return {0.0f, 1.0f, 0.0f};
        case Filter::Blue: return {0.0f, 0.0f, 1.0f};
    }
    // Reached only by a value outside the cases above, such as a cast integer. No return follows,
    // so fault must not come back.
    fault("weights_of: not a filter");
}

// One 512 x 512 tile of a look: converted, edges repeated, encoded.
EncodedTile mono_tile_job(const ColorDng& dng, const std::optional<LineUp>& lineup, const MonoParams& params,
                          size_t lead, const DngOutput& output, size_t r, size_t c) {
    const size_t x0 = kDngTile * c, y0 = kDngTile * r;
    // Tiles in the last column or row may be partly filled: with a width of 1300 and 512-pixel
    // tiles, column 2 starts at 1024 and has w = 276.
    const size_t w = std::min(dng.width - x0, kDngTile), h = std::min(dng.height - y0, kDngTile);
    std::array<Plane, 3> ch;
    if (lineup) {
        ch = lined_up_tile(dng, *lineup, lead, x0, y0, w, h);
    } else {
        for (size_t k = 0; k < 3; ++k) ch[k] = channel_window(dng, k, x0, y0, w, h);
    }
    std::vector<uint16_t> codes(kDngTile * kDngTile);
    for (size_t y = 0; y < kDngTile; ++y) {
        // Rows past the picture repeat its last row, and sx does the same for columns, so the
        // padding holds picture values rather than a hard step to black. This needs w and h of at
        // least 1, which the work list ensures.
        const size_t sy = std::min(y, h - 1);
        const float* rr = ch[0].row(sy);
        const float* gr = ch[1].row(sy);
        const float* br = ch[2].row(sy);
        uint16_t* out = codes.data() + y * kDngTile;
        for (size_t x = 0; x < kDngTile; ++x) {
            const size_t sx = std::min(x, w - 1);
            out[x] = mono_code(mono_value(params, rr[sx], gr[sx], br[sx]), params.clip);
        }
    }
    return encode_dng_tile(output, r, c, codes);
}

// Tiles converted at once per worker: enough that none waits long for the one ahead of
// it in the file, few enough that the held tiles stay small.
constexpr size_t kMonoTilesPerWorker = 4;

}  // namespace

// Only Neutral depends on the camera; the fixed weights stand for the other filters and whenever
// no usable matrix is found.
Mix filter_weights(Filter filter, const DngMeta& meta) {
    Mix mix{std::string(filter_label(filter)), weights_of(filter)};
    if (filter != Filter::Neutral) return mix;
    const auto m = camera_to_srgb(meta);
    if (!m) return mix;
    // The luminance of the white-balanced camera colour.
    std::array<float, 3> w{};
    float sum = 0;
    for (size_t c = 0; c < 3; ++c) {
        // Entries 3 to 5 of kSrgbToXyz are its luminance row, multiplied here by column c of the
        // row-major camera matrix. Negative results become 0 so that no channel is subtracted.
        w[c] = std::max(0.0f, kSrgbToXyz[3] * (*m)[c] + kSrgbToXyz[4] * (*m)[3 + c] + kSrgbToXyz[5] * (*m)[6 + c]);
        sum += w[c];
    }
    // A matrix whose every column gives negative luminance has no neutral mix of its own.
    if (!(sum > 0.0f) || !std::isfinite(sum)) return mix;
    // Scales the weights to sum to 1: 0.2, 0.6, 0 becomes 0.25, 0.75, 0.
    for (float& x : w) x /= sum;
    mix.weights = w;
    return mix;
}

std::vector<Mix> weights_for_filters(std::span<const Filter> filters, const DngMeta& meta) {
    std::vector<Mix> out;
    out.reserve(filters.size());
    for (Filter f : filters) out.push_back(filter_weights(f, meta));
    return out;
}

std::vector<Mix> mix_entries(std::span<const Mix> looks) {
    std::vector<Mix> out;
    for (const Mix& m : looks)
        if (m.label.size() >= 3 && m.label.compare(0, 3, "mix") == 0) out.push_back(m);
    return out;
}

// The grey of a pixel with all channels at 1, including the green lift in mono_value; the two must
// change together. With weights 0.25, 0.7, 0.05 and balance 2, 1, 1.5, green counts as 1.5 and the
// level is 1.625. The floor of 1 keeps the later division and logarithm well behaved.
float clip_level(const std::array<float, 3>& w, const std::array<float, 3>& wb) {
    const float l = w[0] * wb[0] + w[1] * std::max(wb[1], std::min(wb[0], wb[2])) + w[2] * wb[2];
    return std::max(1.0f, l);
}

float mono_value(const MonoParams& p, float r, float g, float b) {
    // Both ramps test the channels before white balance, where clipping happens at 1 for every
    // channel. They run from 0.9 to 0.98.
    const float a = smoothstep((std::min({r, g, b}) - 0.9f) / 0.08f);
    const float h = smoothstep((g - 0.9f) / 0.08f);
    const float rb = r * p.wb[0], bb = b * p.wb[2], g1 = g * p.wb[1];
    // Green clips first: as it nears white it rises toward the smaller of red and blue.
    const float gb = g1 + h * std::max(std::min(rb, bb) - g1, 0.0f);
    float m = p.weights[0] * rb + p.weights[1] * gb + p.weights[2] * bb;
    // Where even the lowest channel nears clipping, the grey fades to full white: a lowest value
    // of 0.94 goes halfway to clip.
    m = m + (p.clip - m) * a;
    return std::min(m, p.clip);
}

std::vector<float> mono_from_rgb(const MonoParams& params, std::span<const std::array<float, 3>> pixels) {
    std::vector<float> out;
    out.reserve(pixels.size());
    for (const auto& p : pixels) out.push_back(mono_value(params, p[0], p[1], p[2]));
    return out;
}

uint16_t mono_code(float m, float clip) {
    // Maps 0 to code 1024 and clip to 65535, with 0.5 added for rounding. Slightly negative values
    // keep codes below 1024 instead of being cut at black.
    const float c = std::min(m, clip) / clip * 64511.0f + 1024.0f + 0.5f;
    if (!(c > 0.0f)) return 0;  // also NaN
    if (c >= 65535.0f) return 65535;
    return static_cast<uint16_t>(c);
}

Plane channel_window(const ColorDng& dng, size_t channel, size_t left, size_t top, size_t width, size_t height) {
    // Written with subtractions because left + width could wrap around in size_t and pass the
    // test.
    QUIRN_ASSERT(channel < 3 && left <= dng.width && width <= dng.width - left && top <= dng.height &&
                     height <= dng.height - top,
                 "channel_window: the window reaches outside the picture");
    Plane p(width, height);
    for (size_t y = 0; y < height; ++y) {
        const uint16_t* src = dng.codes.data() + ((top + y) * dng.width + left) * 3 + channel;
        float* dst = p.row(y);
        for (size_t x = 0; x < width; ++x)
            dst[x] = static_cast<float>(static_cast<int>(src[3 * x]) - 1024) * kCodeStep;
    }
    return p;
}

std::vector<std::pair<size_t, size_t>> chunk_work_list(size_t width, size_t height) {
    std::vector<std::pair<size_t, size_t>> out;
    // Rounds up so partial tiles count: 1300 x 600 gives 2 rows and 3 columns. A zero dimension
    // gives an empty list.
    const size_t rows = (height + kDngTile - 1) / kDngTile, columns = (width + kDngTile - 1) / kDngTile;
    out.reserve(rows * columns);
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < columns; ++c) out.emplace_back(r, c);
    return out;
}

Status write_mono_dng(const ColorDng& dng, const std::optional<LineUp>& lineup, const Mix& look,
                      const std::filesystem::path& path, bool replace) {
    MonoParams params{look.weights, dng.meta.wb, clip_level(look.weights, dng.meta.wb)};
    const size_t lead = leading_channel(look.weights);

    QUIRN_TRY(DngOutput output, create_dng_file(path, dng.width, dng.height, 1, replace));
    const auto work = chunk_work_list(dng.width, dng.height);
    // Appended in tile order, so that the same run always gives the same file.
    QUIRN_CHECK(try_parallel_for_in_order(
        work.size(), kMonoTilesPerWorker * pool_threads(),
        [&](size_t i) -> Result<EncodedTile> {
            return mono_tile_job(dng, lineup, params, lead, output, work[i].first, work[i].second);
        },
        [&](size_t, const EncodedTile& tile) { return append_encoded_tile(output, tile); }));

    // Works from the picture's own codes, without the line-up, and receives grey values on the 0
    // to clip scale.
    const PreviewImage preview = gray_preview(dng.codes, dng.width, dng.height,
                                              [&](const Rgb& p) { return mono_value(params, p[0], p[1], p[2]); });

    DngMeta meta = dng.meta;
    meta.description = fmt::format("Quirn monochrome, {}", mix_label(look));
    // The codes are divided by the clip level; the exposure tag gives it back.
    meta.baseline_exposure = dng.meta.baseline_exposure + std::log2(params.clip);
    return finish_dng(std::move(output), meta, 1, preview);
}

}  // namespace quirn
