/*
 * Turns frames of scattered samples into a picture by repeated accumulation and update. A pass
 * cuts the tile into bands of rows; each band gathers weighted sums from every frame and then
 * applies them to its own rows of the picture. From pass 1 on, the picture is first turned into
 * spline coefficients, so all bands predict from one frozen state while they write the new one.
 * The update exists as a portable loop and as an AVX2 loop with the same arithmetic, chosen once
 * per process. Passes must run in rising order, since each corrects what the one before it left.
 */
#include "merge/passes.hpp"

#include <utility>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif

#include "merge/splat_kernel.hpp"

#include "base/error.hpp"
#include "base/os.hpp"
#include "base/pool.hpp"

namespace quirn {

// This is the weight of a single sample half an output pixel away. For sigma 0.4 the exponent is
// -0.25 / 0.32 = -0.78, so the floor is about 0.46.
float splat_floor(float sigma) { return std::exp(-0.25f / ((sigma + sigma) * sigma)); }

// Tabulates the weights along one axis, so that a splat can look them up by sub-step instead of
// calling exp for every tap.
TapTable gaussian_tap_table(float sigma) {
    TapTable t;
    t.reach = splat_reach(sigma);
    t.fall = splat_fall(sigma);
    t.rows.resize(kSplatRows * kTapsPerRow);
    const float reach = static_cast<float>(t.reach);
    for (size_t s = 0; s < kSplatRows; ++s) {
        // e is the sample's offset from its nearest pixel. Both ends, -0.5 and 0.5, occur, which
        // is why there is one row more than there are steps.
        const float e = static_cast<float>(s) / kSplatSteps - 0.5f;
        for (size_t k = 0; k < kTapsPerRow; ++k) {
            // Signed distance from the sample to tap k, where tap number reach is the nearest
            // pixel. With reach 1 and e = 0.25 the first three distances are -1.25, -0.25 and
            // 0.75. All five taps are filled whatever the reach, so rows have a fixed length.
            const float d = static_cast<float>(k) - reach - e;
            t.rows[s * kTapsPerRow + k] = splat_weight(d * d, t.fall);
        }
    }
    return t;
}

// The size of data uses the member stride, which is declared before data and is therefore already
// set at that point.
Accumulators::Accumulators(size_t n, bool with_noise, size_t first)
    : pixels(n), stride(with_noise ? 3 : 2), first_row(first), data(3 * n * stride, 0.0f) {}

// The stride must be renewed before the assign that sizes data from it. The assign also clears
// what the previous band added; without that its sums would leak into this one.
void Accumulators::reset(size_t n, bool with_noise, size_t first) {
    pixels = n;
    stride = with_noise ? 3 : 2;
    first_row = first;
    data.assign(3 * n * stride, 0.0f);
}

namespace {

// The update of n pixels of one colour from sums K floats apart: a pixel that no sample
// reached (den not above 0) keeps its value.
template <size_t K, bool First, bool Noise>
[[gnu::always_inline]] inline void update_run(float floor, const float* a, size_t n, float* p, float* q) {
    for (size_t i = 0; i < n; ++i) {
        const float num = a[i * K];
        const float den = a[i * K + 1];
        const bool reached = den > 0.0f;
        // Trust grows with the weight gathered and stops at 1: with a floor of 0.46, a weight of
        // 0.23 gives 0.5 and a weight of 2 gives 1.
        const float trust = std::min(den / floor, 1.0f);
        // Keeps the division finite where no sample landed. The value computed there is thrown
        // away by the choice on reached, so every pixel can go through the same arithmetic without
        // a branch.
        const float d = std::max(den, 1e-12f);
        const float mean = num / d;
        const float old = p[i];
        // In pass 0 the mean is a level and is mixed with the old value: old 0.30, mean 0.50 and
        // trust 0.25 give 0.35. Later the mean is an error and is added: a mean of 0.02 at the
        // same trust moves 0.30 to 0.305.
        const float next = First ? trust * mean + (1.0f - trust) * old : old + trust * mean;
        p[i] = reached ? next : old;
        if constexpr (Noise) {
            const float nmean = a[i * K + 2] / d;
            const float qold = q[i];
            const float qnext = First ? trust * nmean + (1.0f - trust) * qold : qold + trust * nmean;
            q[i] = reached ? qnext : qold;
        }
    }
}

// Runs Kernel::run<K, First, Noise> for a pass's layout of sums and kinds of update.
template <class Kernel, bool First, bool Noise>
[[gnu::always_inline]] inline void update_layout(float floor, const float* a, size_t n, size_t K, float* p,
                                                 float* q) {
    // Noise requires K = 3: with two sums per pixel, index 2 would already be the next pixel's
    // first sum. The callers keep to this by asking for noise only when the accumulators carry it.
    if (K == 3)
        Kernel::template run<3, First, Noise>(floor, a, n, p, q);
    else
        Kernel::template run<2, First, Noise>(floor, a, n, p, q);
}

// Turns the run-time flags into template arguments once per colour plane, so the pixel loops
// contain no test of them.
template <class Kernel>
[[gnu::always_inline]] inline void update_with(bool first, bool noise, float floor, const float* a, size_t n,
                                               size_t K, float* p, float* q) {
    if (first && noise)
        update_layout<Kernel, true, true>(floor, a, n, K, p, q);
    else if (first)
        update_layout<Kernel, true, false>(floor, a, n, K, p, q);
    else if (noise)
        update_layout<Kernel, false, true>(floor, a, n, K, p, q);
    else
        update_layout<Kernel, false, false>(floor, a, n, K, p, q);
}

using UpdateColour = void (*)(bool first, bool noise, float floor, const float* a, size_t n, size_t K, float* p,
                              float* q);

// Wraps the loop in a type, because a function template cannot itself be passed as a template
// argument.
struct UpdatePortable {
    template <size_t K, bool First, bool Noise>
    [[gnu::always_inline]] static void run(float floor, const float* a, size_t n, float* p, float* q) {
        update_run<K, First, Noise>(floor, a, n, p, q);
    }
};

void update_portable(bool first, bool noise, float floor, const float* a, size_t n, size_t K, float* p, float* q) {
    update_with<UpdatePortable>(first, noise, floor, a, n, K, p, q);
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
// The same operations eight pixels at a time in 256-bit registers (no fused
// multiply-add: the same roundings); min and max take their operands in the order that
// gives std::min and std::max's answer when one is NaN.
// The sums of eight pixels K floats apart, split into their kinds: sum, weight and (K = 3)
// noise sum, each eight pixels in order.
template <size_t K>
__attribute__((target("avx2"))) inline void split_sums(const float* s, __m256& num, __m256& den, __m256& noise) {
    // The shuffles work within 128-bit halves, so the sums first come out as pixels 0 1 4 5 2 3 6
    // 7; the 64-bit permutation 0xD8 swaps the middle pairs to restore the order.
    if constexpr (K == 2) {
        const __m256 a = _mm256_loadu_ps(s), b = _mm256_loadu_ps(s + 8);
        num = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0x88)), 0xD8));
        den = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0xDD)), 0xD8));
        noise = _mm256_setzero_ps();
    } else {
        // Each kind lies in lanes of the three registers that do not collide: blended
        // into one register, one permutation puts the eight pixels in order.
        const __m256 a = _mm256_loadu_ps(s), b = _mm256_loadu_ps(s + 8), c = _mm256_loadu_ps(s + 16);
        // The first sums sit at floats 0, 3, 6 of a, 1, 4, 7 of b and 2, 5 of c. Blended, the
        // lanes hold pixels 0 3 6 1 4 7 2 5, and the index list happens to be the same sequence.
        // The other two kinds are shifted by one and two floats, hence their different masks and
        // lists.
        num = _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(a, b, 0x92), c, 0x24),
                                       _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5));
        den = _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(a, b, 0x24), c, 0x49),
                                       _mm256_setr_epi32(1, 4, 7, 2, 5, 0, 3, 6));
        noise = _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(a, b, 0x49), c, 0x92),
                                         _mm256_setr_epi32(2, 5, 0, 3, 6, 1, 4, 7));
    }
}

template <size_t K, bool First, bool Noise>
__attribute__((target("avx2"))) inline void update_eight(float floor, const float* a, size_t n, float* p, float* q) {
    const __m256 vfloor = _mm256_set1_ps(floor), one = _mm256_set1_ps(1.0f), tiny = _mm256_set1_ps(1e-12f);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 num, den, noise_sum;
        split_sums<K>(a + i * K, num, den, noise_sum);
        // An ordered comparison is false for NaN, so such a pixel keeps its old value, as it does
        // in the scalar loop.
        const __m256 reached = _mm256_cmp_ps(den, _mm256_setzero_ps(), _CMP_GT_OQ);
        const __m256 trust = _mm256_min_ps(one, _mm256_div_ps(den, vfloor));
        const __m256 d = _mm256_max_ps(tiny, den);
        const __m256 mean = _mm256_div_ps(num, d);
        const __m256 old = _mm256_loadu_ps(p + i);
        const __m256 next = First ? _mm256_add_ps(_mm256_mul_ps(trust, mean), _mm256_mul_ps(_mm256_sub_ps(one, trust), old))
                                  : _mm256_add_ps(old, _mm256_mul_ps(trust, mean));
        _mm256_storeu_ps(p + i, _mm256_blendv_ps(old, next, reached));
        if constexpr (Noise) {
            const __m256 nmean = _mm256_div_ps(noise_sum, d);
            const __m256 qold = _mm256_loadu_ps(q + i);
            const __m256 qnext = First ? _mm256_add_ps(_mm256_mul_ps(trust, nmean),
                                                       _mm256_mul_ps(_mm256_sub_ps(one, trust), qold))
                                       : _mm256_add_ps(qold, _mm256_mul_ps(trust, nmean));
            _mm256_storeu_ps(q + i, _mm256_blendv_ps(qold, qnext, reached));
        }
    }
    // The last n - i pixels, fewer than eight, go through the scalar loop; for n below 8 that is
    // all of them. q is advanced only with noise because it may be null otherwise.
    update_run<K, First, Noise>(floor, a + i * K, n - i, p + i, Noise ? q + i : q);
}

struct UpdateEight {
    template <size_t K, bool First, bool Noise>
    __attribute__((target("avx2"))) static void run(float floor, const float* a, size_t n, float* p, float* q) {
        update_eight<K, First, Noise>(floor, a, n, p, q);
    }
};

__attribute__((target("avx2"))) void update_avx2(bool first, bool noise, float floor, const float* a, size_t n,
                                                 size_t K, float* p, float* q) {
    update_with<UpdateEight>(first, noise, floor, a, n, K, p, q);
}

// Decided at run time: the AVX2 code is compiled in for any x86 target, but its instructions may
// be run only where the processor has them.
UpdateColour pick_update() { return has_avx2() ? update_avx2 : update_portable; }
#else
UpdateColour pick_update() { return update_portable; }
#endif

}  // namespace

void update_pixels(size_t step, float floor, const Accumulators& acc, PlanePtrs picture,
                   PlanePtrs noise) {
    // A local static is initialised once even when several bands arrive here together, and later
    // calls reuse the choice.
    static const UpdateColour update = pick_update();
    // The first plane stands for all three: callers pass either three noise planes or three nulls.
    const bool with_noise = acc.with_noise() && noise[0] != nullptr;
    for (size_t c = 0; c < 3; ++c)
        update(step == 0, with_noise, floor, acc.at(c, 0), acc.pixels, acc.stride, picture[c],
               with_noise ? noise[c] : nullptr);
}

namespace detail {

// Follows update_pixels but stays on the scalar loop whatever the processor supports.
void update_pixels_portable(size_t step, float floor, const Accumulators& acc, PlanePtrs picture, PlanePtrs noise) {
    const bool with_noise = acc.with_noise() && noise[0] != nullptr;
    for (size_t c = 0; c < 3; ++c)
        update_portable(step == 0, with_noise, floor, acc.at(c, 0), acc.pixels, acc.stride, picture[c],
                        with_noise ? noise[c] : nullptr);
}

}  // namespace detail

namespace {

template <class P>
std::array<P, 3> band_rows_of(std::array<P, 3> planes, size_t offset) {
    // Null planes must stay null. An offset added to them would make the test of noise[0] in
    // update_pixels take them for real planes.
    for (P& p : planes)
        if (p) p += offset;
    return planes;
}

}  // namespace

void update_band(size_t step, float floor, const Accumulators& acc, size_t tile_width, PlanePtrs picture,
                 PlanePtrs noise) {
    // The accumulators count pixels from the band's first row, the planes from the tile's. A band
    // starting at row 64 of a tile 1000 wide therefore begins 64000 floats into each plane.
    const size_t offset = acc.first_row * tile_width;
    update_pixels(step, floor, acc, band_rows_of(picture, offset), band_rows_of(noise, offset));
}

void normalise_accumulated(const Accumulators& acc, ConstPlanePtrs fallback, PlanePtrs out) {
    const size_t n = acc.pixels;
    const size_t K = acc.stride;
    for (size_t c = 0; c < 3; ++c) {
        const float* a = acc.at(c, 0);
        // The division happens only above the threshold, so a pixel with no weight, or next to
        // none, takes the fallback instead of a quotient of tiny numbers.
        for (size_t i = 0; i < n; ++i, a += K) out[c][i] = a[1] > kSoftThreshold ? a[0] / a[1] : fallback[c][i];
    }
}

void normalise_band(const Accumulators& acc, size_t tile_width, ConstPlanePtrs fallback, PlanePtrs out) {
    const size_t offset = acc.first_row * tile_width;
    normalise_accumulated(acc, band_rows_of(fallback, offset), band_rows_of(out, offset));
}

void for_each_band(const TileGeometry& g, bool with_noise, size_t band_rows,
                   const std::function<void(Accumulators&)>& body) {
    QUIRN_ASSERT(band_rows > 0, "bands of no rows");
    // Rounded up so that leftover rows get a band of their own: 200 rows in bands of 64 make four
    // bands, the last of 8 rows. A tile of height 0 makes none.
    const size_t bands = (g.height + band_rows - 1) / band_rows;
    parallel_for(bands, [&](size_t b) {
        // Each worker keeps its band's room from one band (and window) to the next; a
        // band's work never waits for other work, so no other band can take it meanwhile.
        thread_local Accumulators acc;
        const size_t first = b * band_rows;
        const size_t rows = std::min(band_rows, g.height - first);
        acc.reset(rows * g.width, with_noise, first);
        body(acc);
    });
}

// Any resizing is finished before the tasks start, after which each task touches one plane only.
// The values are copied into coef first, so image itself stays unchanged.
void spline_coefficients_into(const ColorImage& image, ColorImage& coef) {
    if (coef.width() != image.width() || coef.height() != image.height())
        coef = ColorImage(image.width(), image.height());
    parallel_for(3, [&](size_t c) {
        Plane& p = coef[c];
        p.data.assign(image[c].data.begin(), image[c].data.end());
        p = spline_coefficients(std::move(p));
    });
}

PlanePtrs plane_ptrs(ColorImage& image) {
    return {image.red.data.data(), image.green.data.data(), image.blue.data.data()};
}

ConstPlanePtrs plane_ptrs(const ColorImage& image) {
    return {image.red.data.data(), image.green.data.data(), image.blue.data.data()};
}

// For a pass run on its own; the coefficient planes live only for this call.
void main_pass(size_t step, std::span<const PreparedFrame> frames, std::span<const Motion> motions,
               const MainPassSettings& s, const TapTable& taps, ColorImage& picture, ColorImage* noise) {
    PassBuffers buffers;
    main_pass(step, frames, motions, s, taps, picture, noise, buffers);
}

void main_pass(size_t step, std::span<const PreparedFrame> frames, std::span<const Motion> motions,
               const MainPassSettings& s, const TapTable& taps, ColorImage& picture, ColorImage* noise,
               PassBuffers& buffers) {
    const TileGeometry& g = s.geometry;
    QUIRN_ASSERT(picture.width() == g.width && picture.height() == g.height,
                 "picture of another size than the tile");
    const bool with_noise = noise != nullptr;
    if (with_noise)
        QUIRN_ASSERT(noise->width() == g.width && noise->height() == g.height,
                     "noise image of another size than the tile");
    // A frame without a motion, or a motion without a frame, is left out. With a count of 0 no
    // pixel gains any weight, and the picture stays as it was.
    const size_t count = std::min(frames.size(), motions.size());
    Residual r;
    if (step > 0) {
        // Every band predicts from the picture as the previous pass left it.
        spline_coefficients_into(picture, buffers.image_coef);
        if (with_noise) spline_coefficients_into(*noise, buffers.noise_coef);
        r.image_coef = plane_ptrs(std::as_const(buffers.image_coef));
        if (with_noise) r.noise_coef = plane_ptrs(std::as_const(buffers.noise_coef));
        // Pass 1 still accepts every error, so a run with s.passes = 1 never rejects a sample.
        r.robust = step > 1;
        r.shot = s.shot;
        r.read = s.read;
    }
    const float floor = splat_floor(s.sigma);
    const PlanePtrs pic = plane_ptrs(picture);
    const PlanePtrs none{nullptr, nullptr, nullptr};
    const PlanePtrs noi = with_noise ? plane_ptrs(*noise) : none;
    // A band's update writes only its own rows of the picture, which no splat reads.
    for_each_band(g, with_noise, s.band_rows, [&](Accumulators& acc) {
        for (size_t k = 0; k < count; ++k) {
            if (step == 0) {
                if (with_noise)
                    splat_noise(frames[k], motions[k], g, taps, acc);
                else
                    splat(frames[k], motions[k], g, taps, acc);
            } else if (with_noise) {
                splat_residual_noise(frames[k], motions[k], g, taps, r, acc);
            } else {
                splat_residual(frames[k], motions[k], g, taps, r, acc);
            }
        }
        // Comes after the loop over all frames because trust and mean need a pixel's complete
        // weight. Updating after each frame would apply the earlier frames' sums again.
        update_band(step, floor, acc, g.width, pic, noi);
    });
}

// The passes run one after another, sharing one tap table and one set of buffers. The bound is
// inclusive: s.passes = 4 makes five passes, 0 to 4, and s.passes = 0 still makes the first
// picture.
void main_passes(std::span<const PreparedFrame> frames, std::span<const Motion> motions,
                 const MainPassSettings& s, ColorImage& picture, ColorImage* noise) {
    const TapTable taps = gaussian_tap_table(s.sigma);
    PassBuffers buffers;
    for (size_t step = 0; step <= s.passes; ++step)
        main_pass(step, frames, motions, s, taps, picture, noise, buffers);
}

}  // namespace quirn
