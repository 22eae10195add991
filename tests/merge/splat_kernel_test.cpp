// The vector splat against the portable one: the same sums to the bit, for every kind of
// splat, both reaches, bands that cut footprints, rows of any length, clipped samples,
// rotation, and pictures whose errors are rejected.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "merge/shadow_kernel.hpp"
#include "merge/splat_kernel.hpp"

namespace quirn {
namespace {

// Each key is hashed on its own with no running state, so a pixel's value depends only on its key
// and every run builds the same pictures. The products wrap modulo 2^64, which unsigned arithmetic
// defines.
uint64_t mix(uint64_t z) {
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Keeps the top 24 bits of the hash, as many as a float holds exactly, so the result is at least 0
// and stays below 1: the largest is 1 - 2^-24.
float unit(uint64_t k) { return static_cast<float>(mix(k) >> 40) / static_cast<float>(1 << 24); }

// A frame over src with detail down to two photosites, noise, and some clipped samples.
PreparedFrame textured_frame(PhotositeRect src, uint64_t seed) {
    PreparedFrame f;
    f.source = src;
    for (size_t y = src.y0; y < src.y1; ++y)
        for (size_t x = src.x0; x < src.x1; ++x) {
            // Rows are 4099 keys apart, far more than a row is wide, so no two photosites of a
            // frame share a key. The offsets 77 and 5 below give further draws for the same
            // photosite.
            const uint64_t k = seed * 1000003 + y * 4099 + x;
            // Even columns get 0.6 and odd ones 0.3, so the value changes at every photosite along
            // a row.
            const float bars = ((x / 1) & 1) ? 0.3f : 0.6f;
            float v = 0.5f * bars + 0.3f * std::sin(0.11f * static_cast<float>(x + 2 * y)) + 0.05f * unit(k);
            // NaN is the mark of a clipped sample, given to about 3 in 100. A sign is still pushed
            // for it below, since samples and signs must stay the same length and in the same row
            // order.
            if (unit(k + 77) < 0.03f) v = std::numeric_limits<float>::quiet_NaN();
            f.samples.push_back(v);
            f.signs.push_back((mix(k + 5) & 1) ? int8_t{1} : int8_t{-1});
        }
    return f;
}

Motion rotated(double dx, double dy, double turn) {
    Motion m;
    m.m[0] = dx;
    m.m[3] = dy;
    m.m[2] = -turn;  // dx grows with v, dy with u: a small rotation with a little zoom
    m.m[4] = turn;
    // These three terms do not depend on the arguments, so even a case with a turn of 0 is more
    // than a plain shift.
    m.m[1] = 0.0004;
    m.m[6] = 0.0002;
    m.m[7] = -0.0001;
    return m;
}

// Compares bytes rather than values: 0.0 and -0.0 count as different, and two NaNs with the same
// bits as equal. first_diff is written only when an element differs, so after a size mismatch it
// still holds what the caller put there.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b, size_t& first_diff) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) {
            first_diff = i;
            return false;
        }
    return true;
}

TEST(SplatKernels, VectorAndPortableSumsAgreeToTheBit) {
    struct Case {
        float zoom;
        float sigma;
        // With 1000 the whole tile is one band. With 7, a tile of 50 rows is cut into seven full
        // bands and a last one of a single row, and with 1 every row is its own band.
        size_t band_rows;
        double dx, dy, turn;
        size_t src_width;  // not a multiple of 8 in most cases
    };
    const Case cases[] = {
        {1, 0.4f, 1000, 0.37, -0.81, 0.0, 61},  {1, 0.4f, 7, -1.5, 2.25, 0.004, 67},
        {1, 0.8f, 16, 0.5, 0.5, -0.003, 64},    {2, 0.8f, 13, 1.123, -0.4, 0.002, 59},
        {2, 0.8f, 1000, -0.75, 0.3, 0.0, 70},   {1, 0.8f, 1, 0.01, 0.99, 0.001, 33},
    };
    for (const Case& k : cases) {
        TileGeometry g;
        g.zoom = k.zoom;
        g.x0 = 20;
        g.y0 = 12;
        // The tile grows with the zoom: 60 x 50 pixels at 1 and 120 x 100 at 2.
        g.width = static_cast<size_t>(60 * k.zoom);
        g.height = static_cast<size_t>(50 * k.zoom);
        g.cfa = {0, 1, 1, 2};
        g.frame_width = 200;
        g.frame_height = 160;
        const PhotositeRect src{17, 9, 17 + k.src_width, 9 + 56};
        const PreparedFrame f = textured_frame(src, static_cast<uint64_t>(k.src_width));
        const Motion m = rotated(k.dx, k.dy, k.turn);
        const TapTable taps = gaussian_tap_table(k.sigma);

        // Pictures to predict from: a smooth one and one with detail, so that some errors
        // pass the limit and some do not.
        const size_t n = g.pixels();
        std::vector<std::vector<float>> image(3, std::vector<float>(n)), noise(3, std::vector<float>(n));
        for (size_t c = 0; c < 3; ++c)
            for (size_t i = 0; i < n; ++i) {
                // i % g.width is the column, so the sine runs along rows only. Values lie between
                // 0.2 and 0.7, and c * n gives each channel its own noise.
                image[c][i] = 0.4f + 0.2f * std::sin(0.3f * static_cast<float>(i % g.width)) + 0.1f * unit(i + c * n);
                noise[c][i] = 0.5f * unit(i * 7 + c) - 0.25f;
            }
        // Kind 0 is the plain splat, 1 adds noise sums, 2 works on residuals, and 3 does both.
        // With the robust flag that leaves six runs for each case.
        for (bool robust : {false, true})
            for (int kind = 0; kind < 4; ++kind) {
                const bool residual = kind >= 2;
                const bool with_noise = kind % 2 == 1;
                // The flag travels in the Residual, which kinds 0 and 1 never pass on, so a robust
                // run of them would only repeat the earlier one.
                if (!residual && robust) continue;
                Residual r;
                // These are bare pointers into image and noise, which must stay alive and
                // unresized as long as r is in use.
                r.image_coef = {image[0].data(), image[1].data(), image[2].data()};
                r.noise_coef = {noise[0].data(), noise[1].data(), noise[2].data()};
                r.robust = robust;
                r.shot = 2e-4f;
                r.read = 1e-3f;
                double total = 0;
                for (size_t first = 0; first < g.height; first += k.band_rows) {
                    // The last band takes what is left: 100 rows in bands of 13 end with one of 9.
                    const size_t rows = std::min(k.band_rows, g.height - first);
                    // Both builds start from fresh sums for each band, so a difference belongs to
                    // the band named in the message and is not carried over from an earlier one.
                    Accumulators portable(rows * g.width, with_noise, first);
                    Accumulators vector(rows * g.width, with_noise, first);
                    const Residual* rp = residual ? &r : nullptr;
                    detail::splat_frame_portable(f, m, g, taps, rp, with_noise, portable);
                    // False means that this processor cannot run the vector build. The skip
                    // returns from the whole test, not just from this case.
                    if (!detail::splat_frame_vector(f, m, g, taps, rp, with_noise, vector))
                        GTEST_SKIP() << "no vector splat on this processor";
                    size_t at = 0;
                    ASSERT_TRUE(same_bits(portable.data, vector.data, at))
                        << "zoom " << k.zoom << " kind " << kind << " robust " << robust << " band at " << first
                        << ": sum " << at << " is " << portable.data[at] << " against " << vector.data[at];
                    // Absolute values keep positive and negative sums from cancelling. A NaN among
                    // the sums would make the total NaN and fail the check below too, so this also
                    // shows that clipped samples did not leak in.
                    for (float v : portable.data) total += std::fabs(v);
                }
                // Something was spread, or the comparison says nothing.
                EXPECT_GT(total, 0.0) << "zoom " << k.zoom << " kind " << kind;
            }
    }
}

// The cells of the shadow iterations from both builds: every total, count and tally the
// same to the bit, over a soft picture with flat ground, fine texture and dark pixels.
TEST(CollectCellsKernels, VectorAndPortableCellsAgreeToTheBit) {
    struct Case {
        double dx, dy, turn;
        size_t src_x0, src_width;
    };
    for (const Case& k : {Case{0.3, -0.6, 0.0, 17, 61}, Case{-1.25, 0.75, 0.004, 18, 64}, Case{0.5, 0.5, -0.003, 21, 45}}) {
        ShadowSettings s;
        s.geometry.zoom = 1;
        s.geometry.x0 = 20;
        s.geometry.y0 = 12;
        s.geometry.width = 60;
        s.geometry.height = 50;
        // Channel 1 sits on the other diagonal of the 2 x 2 pattern than in the splat test.
        s.geometry.cfa = {1, 0, 2, 1};
        s.geometry.frame_width = 200;
        s.geometry.frame_height = 160;
        s.shot = 2e-4f;
        s.read = 1e-3f;
        const TileGeometry& g = s.geometry;
        ColorImage soft(g.width, g.height);
        for (size_t c = 0; c < 3; ++c)
            for (size_t y = 0; y < g.height; ++y)
                for (size_t x = 0; x < g.width; ++x) {
                    // Flat on the left, bars of period 2 on the right, some pixels below black.
                    const float bars = x > 30 ? (((x + y) & 1) ? 0.1f : -0.1f) : 0.0f;
                    // The three channels start from 0.30, 0.35 and 0.40, so mixing up two of them
                    // would change the cells.
                    float v = 0.3f + 0.05f * static_cast<float>(c) + bars + 0.01f * unit(y * 131 + x + c * 7919);
                    if (unit(x * 17 + y * 3 + c) < 0.05f) v = -0.02f;
                    soft[c].at(x, y) = v;
                }
        const PhotositeRect src{k.src_x0, 9, k.src_x0 + k.src_width, 9 + 56};
        const PreparedFrame f = textured_frame(src, k.src_width + 3);
        const Motion m = rotated(k.dx, k.dy, k.turn);
        CellPlanes portable = empty_cells(src);
        CellPlanes vector = empty_cells(src);
        detail::collect_cells_portable(f, m, s, soft, portable);
        if (!detail::collect_cells_vector(f, m, s, soft, vector)) GTEST_SKIP() << "no vector collect on this processor";
        size_t at = 0;
        for (size_t p = 0; p < 4; ++p) {
            ASSERT_TRUE(same_bits(portable.total[p].data, vector.total[p].data, at)) << "total " << p << " cell " << at;
            ASSERT_TRUE(same_bits(portable.count[p].data, vector.count[p].data, at)) << "count " << p << " cell " << at;
        }
        ASSERT_TRUE(same_bits(portable.all.data, vector.all.data, at)) << "all, cell " << at;
        double samples = 0;
        for (float v : portable.all.data) samples += v;
        // Two builds that collected next to nothing would agree trivially. The narrowest source
        // has 45 * 56 = 2520 photosites, which leaves room for clipped samples.
        EXPECT_GT(samples, 1000.0);
    }
}

TEST(UpdateKernels, VectorAndPortableUpdatesAgreeToTheBit) {
    // Every pass kind, with and without noise sums, over band lengths around the vector
    // widths; weights of 0, below 0, NaN, below and above the floor.
    const float floor = splat_floor(0.8f);
    // Step 0 blends the new value with the old one, and later steps add to it. Steps 1 and 3 must
    // follow the same formula.
    for (size_t step : {0, 1, 3})
        for (bool noise : {false, true})
            for (size_t n : {1, 7, 8, 9, 31, 1216}) {
                Accumulators acc(n, noise);
                std::vector<float> pictures(3 * n), noises(3 * n);
                for (size_t c = 0; c < 3; ++c)
                    for (size_t i = 0; i < n; ++i) {
                        // step * 7 + noise differs for each pair, and 100003 is more than the
                        // largest c * 4099 + i, so runs with different settings draw from separate
                        // keys.
                        const uint64_t k = (step * 7 + noise) * 100003 + c * 4099 + i;
                        float* a = acc.at(c, i);
                        const float u = unit(k);
                        // About 10 in 100 weights are 0, 5 negative and 3 NaN. The rest are spread
                        // from 0 to twice the floor, so about half of those exceed it.
                        a[1] = u < 0.1f   ? 0.0f
                               : u < 0.15f ? -u
                               : u < 0.18f ? std::numeric_limits<float>::quiet_NaN()
                                           : 2.0f * floor * unit(k + 1);
                        // The sum is made from the weight, so dividing the two gives back a mean
                        // between -0.3 and 0.7.
                        a[0] = a[1] * (unit(k + 2) - 0.3f);
                        if (noise) a[2] = a[1] * (unit(k + 3) - 0.5f);
                        pictures[c * n + i] = unit(k + 4);
                        noises[c * n + i] = unit(k + 5) - 0.5f;
                    }
                // The updates work in place, so each build gets its own copy, and the untouched
                // originals remain as input for the written-out formula.
                std::vector<float> p1 = pictures, q1 = noises, p2 = pictures, q2 = noises;
                auto ptrs = [n](std::vector<float>& v) { return PlanePtrs{v.data(), v.data() + n, v.data() + 2 * n}; };
                const PlanePtrs none{nullptr, nullptr, nullptr};
                update_pixels(step, floor, acc, ptrs(p1), noise ? ptrs(q1) : none);
                detail::update_pixels_portable(step, floor, acc, ptrs(p2), noise ? ptrs(q2) : none);
                for (size_t c = 0; c < 3; ++c)
                    for (size_t i = 0; i < n; ++i) {
                        // The update written out, pixel by pixel.
                        const float* a = acc.at(c, i);
                        float want = pictures[c * n + i], qwant = noises[c * n + i];
                        // False for 0, for negative weights and for NaN, so those pixels must keep
                        // their old value.
                        if (a[1] > 0.0f) {
                            const float trust = std::min(a[1] / floor, 1.0f);
                            const float d = std::max(a[1], 1e-12f);
                            // With a weight of half the floor, a mean of 0.6 and an old value of
                            // 0.2, step 0 gives 0.5 * 0.6 + 0.5 * 0.2 = 0.4, and a later step 0.2
                            // + 0.5 * 0.6 = 0.5. The grouping matters: another order of operations
                            // may round differently and fail the comparison of bits.
                            want = step == 0 ? trust * (a[0] / d) + (1.0f - trust) * want : want + trust * (a[0] / d);
                            if (noise)
                                qwant = step == 0 ? trust * (a[2] / d) + (1.0f - trust) * qwant
                                                  : qwant + trust * (a[2] / d);
                        }
                        const size_t j = c * n + i;
                        ASSERT_EQ(std::memcmp(&p1[j], &want, 4), 0) << step << " " << noise << " " << n << " " << j;
                        ASSERT_EQ(std::memcmp(&p2[j], &want, 4), 0) << step << " " << noise << " " << n << " " << j;
                        // Without noise sums qwant is still the original value, so this checks
                        // that the noise planes were left alone.
                        ASSERT_EQ(std::memcmp(&q1[j], &qwant, 4), 0) << step << " " << noise << " " << n << " " << j;
                        ASSERT_EQ(std::memcmp(&q2[j], &qwant, 4), 0) << step << " " << noise << " " << n << " " << j;
                    }
            }
}

}  // namespace
}  // namespace quirn
