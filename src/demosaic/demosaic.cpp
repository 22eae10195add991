#include "demosaic/demosaic.hpp"

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/pool.hpp"

namespace quirn {

namespace {

constexpr size_t red = 0;
constexpr size_t green = 1;
constexpr size_t blue = 2;

// Every step makes each row from the planes of the steps before it alone, so the rows
// spread over the pool in pieces and come out the same however they are cut.
constexpr size_t kPieceRows = 32;

template <class F>
void each_row(size_t h, F&& f) {
    parallel_for_pieces(h, kPieceRows, [&](size_t y0, size_t y1) {
        for (size_t y = y0; y < y1; ++y) f(y);
    });
}

bool is_bayer(const std::array<size_t, 4>& cfa) {
    const bool main_green = cfa[0] == green && cfa[3] == green;
    const bool anti_green = cfa[1] == green && cfa[2] == green;
    if (main_green) return (cfa[1] == red && cfa[2] == blue) || (cfa[1] == blue && cfa[2] == red);
    if (anti_green) return (cfa[0] == red && cfa[3] == blue) || (cfa[0] == blue && cfa[3] == red);
    return false;
}

// The window's geometry: colours of the photosites and mirrored neighbour indices.
struct Window {
    std::ptrdiff_t w;
    std::ptrdiff_t h;
    std::array<size_t, 4> cfa;
    // Mirrored indices of the neighbours at offsets -2 .. +2 of every column and row,
    // looked up instead of reflected in the inner loops.
    std::array<std::vector<size_t>, 5> cols;
    std::array<std::vector<size_t>, 5> rows;

    Window(std::ptrdiff_t width, std::ptrdiff_t height, const std::array<size_t, 4>& pattern)
        : w(width), h(height), cfa(pattern) {
        for (std::ptrdiff_t d = -2; d <= 2; ++d) {
            auto& c = cols[static_cast<size_t>(d + 2)];
            auto& r = rows[static_cast<size_t>(d + 2)];
            for (std::ptrdiff_t x = 0; x < w; ++x) c.push_back(mirror(x + d, w));
            for (std::ptrdiff_t y = 0; y < h; ++y) r.push_back(mirror(y + d, h));
        }
    }

    size_t colour(size_t x, size_t y) const { return cfa[2 * (y & 1) + (x & 1)]; }
    bool row_has_red(size_t y) const { return cfa[2 * (y & 1)] == red || cfa[2 * (y & 1) + 1] == red; }

    // Reflection about the edge sample without repeating it: -1 reads 1, n reads n - 2.
    static size_t mirror(std::ptrdiff_t i, std::ptrdiff_t n) {
        if (i >= 0 && i < n) return static_cast<size_t>(i);
        const std::ptrdiff_t period = 2 * n - 2;
        std::ptrdiff_t m = i % period;
        if (m < 0) m += period;
        return static_cast<size_t>(m < n ? m : period - m);
    }
    size_t mx(size_t x, std::ptrdiff_t d) const { return cols[static_cast<size_t>(d + 2)][x]; }
    size_t my(size_t y, std::ptrdiff_t d) const { return rows[static_cast<size_t>(d + 2)][y]; }
};

// The two neighbours of (x, y) along the row (horizontal) or the column, as indices.
struct Pair {
    size_t a;
    size_t b;
};

inline Pair neighbours(const Window& win, size_t x, size_t y, bool along_row) {
    const size_t w = static_cast<size_t>(win.w);
    if (along_row) return {y * w + win.mx(x, -1), y * w + win.mx(x, 1)};
    return {win.my(y, -1) * w + x, win.my(y, 1) * w + x};
}

inline float mean2(const float* p, Pair n) { return (p[n.a] + p[n.b]) / 2.0f; }

// Planes that a step has dropped, handed to the next step that needs one: the steps write
// every sample, and reusing the memory spares the allocator and the page faults of a
// fresh plane. No more planes are alive at once than without it.
struct Spares {
    size_t w;
    size_t h;
    std::vector<Plane> planes;

    Plane take() {
        if (planes.empty()) return Plane(w, h);
        Plane p = std::move(planes.back());
        planes.pop_back();
        return p;
    }
    void drop(Plane& p) { planes.push_back(std::move(p)); }
};

// Steps 7 and 10: the colour c at green sites from the two nearest sites of c, along the
// row when the row holds c, else along the column. Other sites keep c0.
Plane colour_at_green(const Window& win, const Plane& c0, const Plane& g, size_t c, Spares& spares) {
    const size_t w = static_cast<size_t>(win.w);
    const size_t h = static_cast<size_t>(win.h);
    Plane out = spares.take();
    const float* s = c0.data.data();
    const float* gp = g.data.data();
    float* o = out.data.data();
    each_row(h, [&](size_t y) {
        const bool along_row = (c == red) == win.row_has_red(y);
        for (size_t x = 0; x < w; ++x) {
            const size_t i = y * w + x;
            if (win.colour(x, y) == green) {
                const Pair n = neighbours(win, x, y, along_row);
                o[i] = gp[i] + mean2(s, n) - mean2(gp, n);
            } else {
                o[i] = s[i];
            }
        }
    });
    return out;
}

// Sums of the decision over eight taps (dx, dy) of the table, in its order; taps outside
// the window add nothing.
struct Tap {
    int dx;
    int dy;
    float weight;
};
constexpr std::array<Tap, 8> horizontal_taps{{{0, -2, 1}, {-2, -2, 1}, {-1, -1, 1}, {0, 0, 3},
                                              {-2, 0, 3}, {-1, 1, 1}, {0, 2, 1}, {-2, 2, 1}}};

template <bool Inside>
inline float tap_sum(const float* e, const Window& win, std::ptrdiff_t x, std::ptrdiff_t y, bool swap) {
    float sum = 0.0f;
    for (const Tap& t : horizontal_taps) {
        const std::ptrdiff_t xx = x + (swap ? t.dy : t.dx);
        const std::ptrdiff_t yy = y + (swap ? t.dx : t.dy);
        if constexpr (!Inside)
            if (xx < 0 || yy < 0 || xx >= win.w || yy >= win.h) continue;
        sum += t.weight * e[yy * win.w + xx];
    }
    return sum;
}

inline float decision_sum(const float* e, const Window& win, std::ptrdiff_t x, std::ptrdiff_t y, bool swap) {
    if (x >= 2 && y >= 2 && x + 2 < win.w && y + 2 < win.h) return tap_sum<true>(e, win, x, y, swap);
    return tap_sum<false>(e, win, x, y, swap);
}

// The mean of p - q over a site and its two neighbours.
inline float mean3_difference(const float* p, const float* q, size_t i, Pair n) {
    return ((p[n.a] - q[n.a]) + (p[i] - q[i]) + (p[n.b] - q[n.b])) / 3.0f;
}

// Steps 8 and 11: red at blue sites and blue at red sites, in the decided direction;
// missing(c, i, n) gives the colour a site i of colour c lacks from its neighbours n.
// Other sites keep r and b.
template <class Missing>
std::pair<Plane, Plane> colour_at_colour(const Window& win, const Plane& r, const Plane& b,
                                         const std::vector<uint8_t>& horizontal, Spares& spares, Missing missing) {
    const size_t w = static_cast<size_t>(win.w);
    const size_t h = static_cast<size_t>(win.h);
    Plane ro = spares.take(), bo = spares.take();
    each_row(h, [&](size_t y) {
        for (size_t x = 0; x < w; ++x) {
            const size_t i = y * w + x;
            const size_t c = win.colour(x, y);
            ro.data[i] = r.data[i];
            bo.data[i] = b.data[i];
            if (c == green) continue;
            const Pair n = neighbours(win, x, y, horizontal[i] != 0);
            (c == blue ? ro : bo).data[i] = missing(c, i, n);
        }
    });
    return {std::move(ro), std::move(bo)};
}

}  // namespace

namespace {

// Steps 1 to 4: the two green estimates and the direction map.
struct Decided {
    Plane gh;
    Plane gv;
    std::vector<uint8_t> horizontal;
};

Decided decide(const Window& win, const Plane& mosaic, Spares& spares) {
    const size_t w = mosaic.width;
    const size_t h = mosaic.height;
    const float* m = mosaic.data.data();

    // 1-2. Green along rows and along columns, and the colour differences.
    Plane gh = spares.take(), gv = spares.take(), dh = spares.take(), dv = spares.take();
    each_row(h, [&](size_t y) {
        const float* r = m + y * w;
        const float* up2 = m + win.my(y, -2) * w;
        const float* up1 = m + win.my(y, -1) * w;
        const float* dn1 = m + win.my(y, 1) * w;
        const float* dn2 = m + win.my(y, 2) * w;
        for (size_t x = 0; x < w; ++x) {
            const size_t i = y * w + x;
            if (win.colour(x, y) == green) {
                gh.data[i] = r[x];
                gv.data[i] = r[x];
                dh.data[i] = 0.0f;
                dv.data[i] = 0.0f;
                continue;
            }
            const float near = r[win.mx(x, -1)] + r[win.mx(x, 1)];
            const float far = r[win.mx(x, -2)] + r[win.mx(x, 2)];
            gh.data[i] = 0.5f * r[x] + 0.5f * near - 0.25f * far;
            gv.data[i] = (up2[x] + dn2[x]) * -0.25f + (r[x] * 0.5f + (up1[x] + dn1[x]) * 0.5f);
            dh.data[i] = r[x] - gh.data[i];
            dv.data[i] = r[x] - gv.data[i];
        }
    });

    // 3. Gradients of the differences.
    Plane eh = spares.take(), ev = spares.take();
    each_row(h, [&](size_t y) {
        const float* rh = dh.data.data() + y * w;
        const float* rv = dv.data.data() + y * w;
        const float* rv2 = dv.data.data() + win.my(y, 2) * w;
        float* oh = eh.data.data() + y * w;
        float* ov = ev.data.data() + y * w;
        for (size_t x = 0; x < w; ++x) {
            oh[x] = std::fabs(rh[x] - rh[win.mx(x, 2)]);
            ov[x] = std::fabs(rv[x] - rv2[x]);
        }
    });
    spares.drop(dh);
    spares.drop(dv);

    // 4. Decision: 1 horizontal, 0 vertical; a tie goes to horizontal, a NaN sum to vertical.
    std::vector<uint8_t> horizontal(w * h);
    each_row(h, [&](size_t y) {
        for (size_t x = 0; x < w; ++x) {
            const auto xs = static_cast<std::ptrdiff_t>(x);
            const auto ys = static_cast<std::ptrdiff_t>(y);
            const float sh = decision_sum(eh.data.data(), win, xs, ys, false);
            const float sv = decision_sum(ev.data.data(), win, xs, ys, true);
            horizontal[y * w + x] = sh <= sv ? 1 : 0;
        }
    });
    spares.drop(eh);
    spares.drop(ev);
    return {std::move(gh), std::move(gv), std::move(horizontal)};
}

Window window_of(const Plane& mosaic, const std::array<size_t, 4>& cfa) {
    QUIRN_ASSERT(mosaic.width >= 2 && mosaic.height >= 2, "demosaic of a window narrower or lower than 2 photosites");
    QUIRN_ASSERT(is_bayer(cfa), "demosaic of a pattern that is not a Bayer pattern");
    return {static_cast<std::ptrdiff_t>(mosaic.width), static_cast<std::ptrdiff_t>(mosaic.height), cfa};
}

}  // namespace

std::vector<uint8_t> demosaic_directions(const Plane& mosaic, const std::array<size_t, 4>& cfa) {
    Spares spares{mosaic.width, mosaic.height, {}};
    return decide(window_of(mosaic, cfa), mosaic, spares).horizontal;
}

ColorImage demosaic(const Plane& mosaic, const std::array<size_t, 4>& cfa) {
    const Window win = window_of(mosaic, cfa);
    const size_t w = mosaic.width;
    const size_t h = mosaic.height;
    const float* m = mosaic.data.data();
    Spares spares{w, h, {}};
    auto [gh, gv, horizontal] = decide(win, mosaic, spares);

    // 5. The chosen green.
    Plane g = spares.take();
    each_row(h, [&](size_t y) {
        for (size_t i = y * w; i < (y + 1) * w; ++i) g.data[i] = horizontal[i] ? gh.data[i] : gv.data[i];
    });
    spares.drop(gh);
    spares.drop(gv);

    // 6. Sparse red and blue.
    Plane r0 = spares.take(), b0 = spares.take();
    each_row(h, [&](size_t y) {
        for (size_t x = 0; x < w; ++x) {
            const size_t i = y * w + x;
            const size_t c = win.colour(x, y);
            r0.data[i] = c == red ? m[i] : 0.0f;
            b0.data[i] = c == blue ? m[i] : 0.0f;
        }
    });

    // 7. Red and blue at green sites.
    Plane r1 = colour_at_green(win, r0, g, red, spares);
    spares.drop(r0);
    Plane b1 = colour_at_green(win, b0, g, blue, spares);
    spares.drop(b0);

    // 8. Red at blue sites and blue at red sites, in the decided direction.
    auto [r2, b2] = colour_at_colour(win, r1, b1, horizontal, spares, [&](size_t c, size_t i, Pair n) {
        const float* rp = r1.data.data();
        const float* bp = b1.data.data();
        return c == blue ? bp[i] + mean2(rp, n) - mean2(bp, n) : rp[i] + mean2(bp, n) - mean2(rp, n);
    });
    spares.drop(r1);
    spares.drop(b1);

    // 9. Refined green from the colour differences, in the decided direction.
    Plane g2 = spares.take();
    each_row(h, [&](size_t y) {
        for (size_t x = 0; x < w; ++x) {
            const size_t i = y * w + x;
            const size_t c = win.colour(x, y);
            const float* gp = g.data.data();
            if (c == green) {
                g2.data[i] = gp[i];
                continue;
            }
            const float* p = c == red ? r2.data.data() : b2.data.data();
            const Pair n = neighbours(win, x, y, horizontal[i] != 0);
            g2.data[i] = m[i] - mean3_difference(p, gp, i, n);
        }
    });
    spares.drop(g);

    // 10. Refined red and blue at green sites.
    Plane r3 = colour_at_green(win, r2, g2, red, spares);
    spares.drop(r2);
    Plane b3 = colour_at_green(win, b2, g2, blue, spares);
    spares.drop(b2);

    // 11. Refined red at blue sites and blue at red sites.
    auto [r4, b4] = colour_at_colour(win, r3, b3, horizontal, spares, [&](size_t c, size_t i, Pair n) {
        const float mean3 = mean3_difference(r3.data.data(), b3.data.data(), i, n);
        return c == blue ? b3.data[i] + mean3 : r3.data[i] - mean3;
    });
    return ColorImage(std::move(r4), std::move(g2), std::move(b4));
}

}  // namespace quirn
