/*
 * Checks demosaic() and demosaic_directions() in two ways: against a slow reference written one
 * photosite at a time, and against mosaics whose right answer is known beforehand. Reference holds
 * the per-site estimates and the choice between row and column; reference_demosaic() runs that
 * choice first and then builds plane after plane, where a later plane reads the ones before it, so
 * the order of the steps is part of the method. Colours are numbered 0 red, 1 green, 2 blue, row
 * by row in a Cfa.
 */
#include "demosaic/demosaic.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

namespace quirn {
namespace {

using Cfa = std::array<size_t, 4>;
const std::vector<Cfa> layouts{{0, 1, 1, 2}, {2, 1, 1, 0}, {1, 0, 2, 1}, {1, 2, 0, 1}};

// ---- A per-photosite reference of the method, each step a function of the ones before. ----
struct Reference {
    long w, h;
    Cfa cfa;
    // A lambda stored here that refers to a mosaic needs that mosaic to outlive the Reference. M()
    // hands it mirrored coordinates, so it is not asked for a sample outside the picture.
    std::function<float(long, long)> m;

    // Reflects about the edge sample without repeating it: for n = 5 the period is 8, so -1
    // becomes 7 and then 1, and 5 becomes 3. The period is even, so a mirrored index keeps its
    // parity and with it its colour in the pattern. n must be at least 2, or the period is 0.
    static long mirror(long i, long n) {
        const long p = 2 * n - 2;
        long k = ((i % p) + p) % p;
        return k < n ? k : p - k;
    }
    // Needs coordinates that are not negative, since % would then give a negative index.
    size_t colour(long x, long y) const { return cfa[size_t(2 * (y % 2) + (x % 2))]; }
    bool row_has_red(long y) const { return cfa[size_t(2 * (y % 2))] == 0 || cfa[size_t(2 * (y % 2) + 1)] == 0; }
    float M(long x, long y) const { return m(mirror(x, w), mirror(y, h)); }

    // Green along the row: the mean of the two green neighbours plus a correction from the site's
    // own colour two steps away. The weights add up to 1 and the correction is 0 on a linear ramp,
    // so flat and linear rows come out exact up to rounding.
    float gh(long x, long y) const {
        if (colour(x, y) == 1) return M(x, y);
        return 0.5f * M(x, y) + 0.5f * (M(x - 1, y) + M(x + 1, y)) - 0.25f * (M(x - 2, y) + M(x + 2, y));
    }
    // The same estimate along the column. The grouping of the terms decides the last bit, and the
    // directions are compared exactly, so regrouping could flip a near tie.
    float gv(long x, long y) const {
        if (colour(x, y) == 1) return M(x, y);
        return (M(x, y - 2) + M(x, y + 2)) * -0.25f + (M(x, y) * 0.5f + (M(x, y - 1) + M(x, y + 1)) * 0.5f);
    }
    float dh(long x, long y) const { return colour(x, y) == 1 ? 0.0f : M(x, y) - gh(x, y); }
    float dv(long x, long y) const { return colour(x, y) == 1 ? 0.0f : M(x, y) - gv(x, y); }
    // Compares the colour difference with the next site of the same colour, two steps on; a small
    // value means that the estimate along this axis is consistent. It is 0 at green sites.
    float eh(long x, long y) const { return std::fabs(dh(x, y) - dh(mirror(x + 2, w), y)); }
    float ev(long x, long y) const { return std::fabs(dv(x, y) - dv(x, mirror(y + 2, h))); }
    // The decision sums; sv takes the offsets of sh with dx and dy exchanged.
    float sum(long x, long y, bool vertical) const {
        // Offset along the axis, offset across it, weight. An e value at x spans x to x + 2, so
        // the offsets 0, -1 and -2 together lie evenly around the site.
        static const int taps[8][3] = {{0, -2, 1}, {-2, -2, 1}, {-1, -1, 1}, {0, 0, 3},
                                       {-2, 0, 3}, {-1, 1, 1},  {0, 2, 1},   {-2, 2, 1}};
        float s = 0;
        for (auto& t : taps) {
            const long xx = x + (vertical ? t[1] : t[0]), yy = y + (vertical ? t[0] : t[1]);
            // Taps outside the picture are dropped, not mirrored. At (0, 0) just the taps (0, 0)
            // and (0, 2) remain, with weight 4 instead of 12, and the same holds for both axes.
            if (xx >= 0 && xx < w && yy >= 0 && yy < h) s += float(t[2]) * (vertical ? ev(xx, yy) : eh(xx, yy));
        }
        return s;
    }
    // A tie goes to the row, which is why flat areas count as horizontal.
    bool horizontal(long x, long y) const { return sum(x, y, false) <= sum(x, y, true); }
};

// The remaining steps, on whole planes made from the reference's functions.
struct RefPlanes {
    // Full planes after the last step; dir is row-major, 1 where the row was chosen and 0 where
    // the column was.
    Plane r, g, b;
    std::vector<uint8_t> dir;
};

RefPlanes reference_demosaic(const Plane& mosaic, const Cfa& cfa) {
    Reference ref{long(mosaic.width), long(mosaic.height), cfa,
                  [&](long x, long y) { return mosaic.at(size_t(x), size_t(y)); }};
    const long w = ref.w, h = ref.h;
    auto mx = [&](long x) { return size_t(Reference::mirror(x, w)); };
    auto my = [&](long y) { return size_t(Reference::mirror(y, h)); };
    auto make = [&](auto f) { return Plane::from_fn(size_t(w), size_t(h), [&](size_t x, size_t y) { return f(long(x), long(y)); }); };
    // The directions come first and stay fixed: the later steps read them through hor() and do not
    // decide again.
    std::vector<uint8_t> dir(size_t(w * h));
    for (long y = 0; y < h; ++y)
        for (long x = 0; x < w; ++x) dir[size_t(y * w + x)] = ref.horizontal(x, y);
    auto hor = [&](long x, long y) { return dir[size_t(y * w + x)] != 0; };
    // mean2 / mean3 of P along the row or the column.
    auto mean2 = [&](const Plane& p, long x, long y, bool row) {
        // At x = 0 both neighbours are column 1, so the mean is that one sample.
        return row ? (p.at(mx(x - 1), size_t(y)) + p.at(mx(x + 1), size_t(y))) / 2
                   : (p.at(size_t(x), my(y - 1)) + p.at(size_t(x), my(y + 1))) / 2;
    };
    auto mean3 = [&](const Plane& p, long x, long y, bool row) {
        return row ? (p.at(mx(x - 1), size_t(y)) + p.at(size_t(x), size_t(y)) + p.at(mx(x + 1), size_t(y))) / 3
                   : (p.at(size_t(x), my(y - 1)) + p.at(size_t(x), size_t(y)) + p.at(size_t(x), my(y + 1))) / 3;
    };
    // At a green site both estimates return the sample itself, so the direction makes no
    // difference there.
    const Plane G = make([&](long x, long y) { return hor(x, y) ? ref.gh(x, y) : ref.gv(x, y); });
    // The zeros in R0 and B0 are placeholders, not samples; the steps below have to read these
    // planes where the colour was measured or already filled in.
    const Plane R0 = make([&](long x, long y) { return ref.colour(x, y) == 0 ? ref.M(x, y) : 0.0f; });
    const Plane B0 = make([&](long x, long y) { return ref.colour(x, y) == 2 ? ref.M(x, y) : 0.0f; });
    auto at_green = [&](const Plane& c0, const Plane& g, size_t c) {
        return make([&](long x, long y) {
            const float own = c0.at(size_t(x), size_t(y));
            if (ref.colour(x, y) != 1) return own;
            // Picks the axis on which colour c was measured: red lies left and right of a green
            // site in a red row, above and below it in a blue row. The other axis would average
            // placeholder zeros.
            const bool row = c == 0 ? ref.row_has_red(y) : !ref.row_has_red(y);
            // Green plus the mean colour difference of the two neighbours: with green 0.5
            // throughout and reds 0.6 and 0.8, red becomes 0.5 + 0.7 - 0.5 = 0.7.
            return g.at(size_t(x), size_t(y)) + mean2(c0, x, y, row) - mean2(g, x, y, row);
        });
    };
    const Plane R1 = at_green(R0, G, 0), B1 = at_green(B0, G, 2);
    // Red at blue sites. The direct neighbours are green sites, where R1 and B1 have just been
    // filled in, so both planes must be complete before this step.
    const Plane R2 = make([&](long x, long y) {
        const float own = R1.at(size_t(x), size_t(y));
        if (ref.colour(x, y) != 2) return own;
        return B1.at(size_t(x), size_t(y)) + mean2(R1, x, y, hor(x, y)) - mean2(B1, x, y, hor(x, y));
    });
    const Plane B2 = make([&](long x, long y) {
        const float own = B1.at(size_t(x), size_t(y));
        if (ref.colour(x, y) != 0) return own;
        return R1.at(size_t(x), size_t(y)) + mean2(B1, x, y, hor(x, y)) - mean2(R1, x, y, hor(x, y));
    });
    const Plane DR = difference(R2, G), DB = difference(B2, G);
    // Refines green at red and blue sites: the measured sample minus the colour difference
    // averaged over three sites along the chosen axis. Measured green is left alone.
    const Plane G2 = make([&](long x, long y) {
        const size_t c = ref.colour(x, y);
        if (c == 1) return G.at(size_t(x), size_t(y));
        return ref.M(x, y) - mean3(c == 0 ? DR : DB, x, y, hor(x, y));
    });
    // Repeats the fill at green sites, now with the refined green; the values of the first pass
    // there are replaced.
    const Plane R3 = at_green(R2, G2, 0), B3 = at_green(B2, G2, 2);
    const Plane D = difference(R3, B3);
    // The last pass smooths red minus blue. It changes red at blue sites and, below, blue at red
    // sites, so a measured sample reaches the output untouched.
    const Plane R4 = make([&](long x, long y) {
        return ref.colour(x, y) == 2 ? B3.at(size_t(x), size_t(y)) + mean3(D, x, y, hor(x, y)) : R3.at(size_t(x), size_t(y));
    });
    const Plane B4 = make([&](long x, long y) {
        return ref.colour(x, y) == 0 ? R3.at(size_t(x), size_t(y)) - mean3(D, x, y, hor(x, y)) : B3.at(size_t(x), size_t(y));
    });
    return {R4, G2, B4, dir};
}

Plane mosaic_of(size_t w, size_t h, const Cfa& cfa, const std::function<std::array<float, 3>(size_t, size_t)>& rgb) {
    return Plane::from_fn(w, h, [&](size_t x, size_t y) { return rgb(x, y)[cfa[2 * (y % 2) + (x % 2)]]; });
}

// Odd sizes end in half a pattern cell, and 2x2 is the smallest size mirror() can handle.
// Directions must agree exactly, colours within 1e-6.
TEST(Demosaic, MatchesTheReferenceOnRandomMosaics) {
    for (const Cfa& cfa : layouts)
        for (auto [w, h] : {std::pair<size_t, size_t>{23, 17}, {2, 2}, {3, 5}, {8, 3}}) {
            std::mt19937 rng(uint32_t(w * 31 + h + cfa[0]));
            std::uniform_real_distribution<float> u(0, 1);
            const Plane m = Plane::from_fn(w, h, [&](size_t, size_t) { return u(rng); });
            const ColorImage got = demosaic(m, cfa);
            const RefPlanes want = reference_demosaic(m, cfa);
            EXPECT_EQ(demosaic_directions(m, cfa), want.dir);
            for (size_t y = 0; y < h; ++y)
                for (size_t x = 0; x < w; ++x) {
                    ASSERT_NEAR(got.red.at(x, y), want.r.at(x, y), 1e-6) << w << "x" << h << " at " << x << ", " << y;
                    ASSERT_NEAR(got.green.at(x, y), want.g.at(x, y), 1e-6) << x << ", " << y;
                    ASSERT_NEAR(got.blue.at(x, y), want.b.at(x, y), 1e-6) << x << ", " << y;
                }
        }
}

// The colour difference is the same at x and x + 2, so both decision sums are exactly 0 and the
// tie gives 1.
TEST(Demosaic, ConstantMosaicIsConstantAndHorizontal) {
    for (const Cfa& cfa : layouts) {
        const Plane m = Plane::from_fn(16, 12, [](size_t, size_t) { return 0.37f; });
        const ColorImage im = demosaic(m, cfa);
        for (size_t c = 0; c < 3; ++c)
            for (float v : im[c].data) EXPECT_NEAR(v, 0.37f, 1e-6f);
        for (uint8_t d : demosaic_directions(m, cfa)) EXPECT_EQ(d, 1);
    }
}

// Exact equality: a measured sample has to be copied, not recomputed from its neighbours.
TEST(Demosaic, MeasuredSamplesSurviveInTheirColour) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0, 1);
    for (const Cfa& cfa : layouts) {
        const Plane m = Plane::from_fn(20, 14, [&](size_t, size_t) { return u(rng); });
        const ColorImage im = demosaic(m, cfa);
        for (size_t y = 0; y < 14; ++y)
            for (size_t x = 0; x < 20; ++x) {
                const size_t c = cfa[2 * (y % 2) + (x % 2)];
                EXPECT_EQ(im[c].at(x, y), m.at(x, y)) << x << ", " << y;
            }
    }
}

TEST(Demosaic, GreyStripes) {
    // Runs through 0.2, 0.5, 0.8, 0.35, 0.65 and repeats after 5 columns, so columns two apart
    // always differ and the stripes do not line up with the 2x2 pattern.
    auto column_value = [](size_t x) { return 0.2f + 0.15f * float((x * 7) % 5); };
    for (const Cfa& cfa : layouts) {
        // Vertical stripes: vertical wherever the horizontal sum sees anything, and there
        // every colour is the column's value.
        const Plane v = Plane::from_fn(24, 18, [&](size_t x, size_t) { return column_value(x); });
        const ColorImage iv = demosaic(v, cfa);
        const auto dv = demosaic_directions(v, cfa);
        const Reference ref{24, 18, cfa, [&](long x, long y) { return v.at(size_t(x), size_t(y)); }};
        size_t vertical = 0;
        for (size_t y = 0; y < 18; ++y)
            for (size_t x = 0; x < 24; ++x) {
                // Along a column the samples repeat every two rows, so the differences cancel
                // exactly and 0 can be compared without a tolerance.
                EXPECT_EQ(ref.sum(long(x), long(y), true), 0.0f);
                EXPECT_EQ(dv[y * 24 + x] == 0, ref.sum(long(x), long(y), false) > 0) << x << ", " << y;
                if (dv[y * 24 + x]) continue;
                ++vertical;
                for (size_t c = 0; c < 3; ++c) EXPECT_NEAR(iv[c].at(x, y), column_value(x), 1e-6f) << x << ", " << y;
            }
        // Keeps the colour check above from passing because nearly every site was skipped: at
        // least 216 of the 432 must be vertical.
        EXPECT_GE(vertical, 24u * 18u / 2);
        // Horizontal stripes: horizontal everywhere, every colour the row's value.
        const Plane hs = Plane::from_fn(24, 18, [&](size_t, size_t y) { return column_value(y); });
        const ColorImage ih = demosaic(hs, cfa);
        for (uint8_t d : demosaic_directions(hs, cfa)) EXPECT_EQ(d, 1);
        for (size_t y = 0; y < 18; ++y)
            for (size_t x = 0; x < 24; ++x)
                for (size_t c = 0; c < 3; ++c) EXPECT_NEAR(ih[c].at(x, y), column_value(y), 1e-6f) << x << ", " << y;
    }
}

TEST(Demosaic, SmoothColourRamp) {
    auto linear = [](size_t x, size_t y) {
        return std::array<float, 3>{0.2f + 0.01f * float(x) + 0.004f * float(y), 0.3f + 0.006f * float(x) - 0.002f * float(y),
                                    0.5f - 0.003f * float(x) + 0.008f * float(y)};
    };
    auto smooth = [](size_t x, size_t y) {
        const float u = float(x) / 40, v = float(y) / 30;
        return std::array<float, 3>{0.4f + 0.2f * std::sin(u + 0.5f * v), 0.5f + 0.15f * std::cos(0.7f * u - v),
                                    0.3f + 0.1f * u * v};
    };
    for (const Cfa& cfa : layouts) {
        const ColorImage a = demosaic(mosaic_of(40, 30, cfa, linear), cfa);
        const ColorImage b = demosaic(mosaic_of(40, 30, cfa, smooth), cfa);
        for (size_t y = 0; y < 30; ++y)
            for (size_t x = 0; x < 40; ++x)
                for (size_t c = 0; c < 3; ++c) {
                    // Written as x + 6 < 40 to stay clear of unsigned subtraction; columns 6 to 33
                    // and rows 6 to 23 count as inside.
                    const bool inside = x >= 6 && y >= 6 && x + 6 < 40 && y + 6 < 30;
                    // A linear ramp is exact six photosites from the borders; the mirrored
                    // borders bend it by a few photosites' worth of its slope.
                    EXPECT_NEAR(a[c].at(x, y), linear(x, y)[c], inside ? 1e-6f : 0.03f) << c << " at " << x << ", " << y;
                    EXPECT_NEAR(b[c].at(x, y), smooth(x, y)[c], inside ? 1e-3f : 0.03f) << c << " at " << x << ", " << y;
                }
    }
}

TEST(Demosaic, FollowsTheColoursNotTheLayout) {
    // Shifting the mosaic by one photosite with the shifted pattern gives the shifted picture.
    std::mt19937 rng(8);
    std::uniform_real_distribution<float> u(0, 1);
    // One column and one row larger than the crops, so that a shift by one still fits.
    const Plane big = Plane::from_fn(41, 31, [&](size_t, size_t) { return u(rng); });
    const Cfa cfa{0, 1, 1, 2};
    for (auto [sx, sy] : {std::pair<size_t, size_t>{1, 0}, {0, 1}, {1, 1}}) {
        const Plane a = crop_plane(big, 40, 30, 0, 0);
        const Plane b = crop_plane(big, 40, 30, sx, sy);
        Cfa shifted;
        // The pattern as seen from the shifted origin: for a shift of (1, 0), {0, 1, 1, 2} becomes
        // {1, 0, 2, 1}.
        for (size_t py = 0; py < 2; ++py)
            for (size_t px = 0; px < 2; ++px) shifted[2 * py + px] = cfa[2 * ((py + sy) % 2) + (px + sx) % 2];
        const ColorImage ia = demosaic(a, cfa), ib = demosaic(b, shifted);
        // The crops are mirrored at different samples near their borders, so the comparison keeps
        // 8 photosites away from them; inside, the results must be equal to the bit.
        for (size_t y = 8; y + 8 < 30; ++y)
            for (size_t x = 8; x + 8 < 40; ++x)
                for (size_t c = 0; c < 3; ++c) EXPECT_EQ(ib[c].at(x, y), ia[c].at(x + sx, y + sy)) << x << ", " << y;
    }
}

TEST(Demosaic, MirroredNeighboursAtColumnZero) {
    // A red site at column 0 reads x = -1 and x = -2 as x = 1 and x = 2: along a row whose
    // neighbours differ only to the right, the row estimate of green is exact.
    const Cfa cfa{0, 1, 1, 2};
    const Plane m = Plane::from_fn(12, 12, [](size_t x, size_t y) { return y % 2 == 0 && x % 2 == 0 ? 0.5f : 0.1f * float(x % 4 + 1); });
    Reference ref{12, 12, cfa, [&](long x, long y) { return m.at(size_t(x), size_t(y)); }};
    // With numbers: 0.25 + 0.5 * 0.4 - 0.25 * 1.0 = 0.2, the value of the green neighbour at x =
    // 1.
    EXPECT_FLOAT_EQ(ref.gh(0, 4), 0.5f * 0.5f + 0.5f * (2 * m.at(1, 4)) - 0.25f * (2 * m.at(2, 4)));
    EXPECT_EQ(ref.M(-1, 4), m.at(1, 4));
    EXPECT_EQ(ref.M(12, 4), m.at(10, 4));
    EXPECT_EQ(ref.M(13, 4), m.at(9, 4));
    const RefPlanes want = reference_demosaic(m, cfa);
    const ColorImage got = demosaic(m, cfa);
    for (size_t y = 0; y < 12; ++y) EXPECT_NEAR(got.green.at(0, y), want.g.at(0, y), 1e-6f);
}

TEST(DemosaicDeath, TooSmallOrNotBayer) {
    // This style runs the binary afresh for a death test instead of going on from a plain fork,
    // which matters once the process has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(demosaic(Plane(1, 8), {0, 1, 1, 2}), "narrower");
    EXPECT_DEATH(demosaic(Plane(8, 1), {0, 1, 1, 2}), "narrower");
    // Has two greens, but both in column 1 instead of on a diagonal; the next pattern has one
    // green and two reds.
    EXPECT_DEATH(demosaic(Plane(8, 8), {0, 1, 2, 1}), "Bayer");
    EXPECT_DEATH(demosaic(Plane(8, 8), {0, 0, 1, 2}), "Bayer");
}

}  // namespace
}  // namespace quirn
