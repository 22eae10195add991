#include "demosaic/demosaic.hpp"

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace quirn {

namespace {

constexpr size_t red = 0;
constexpr size_t green = 1;
constexpr size_t blue = 2;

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
    size_t mx(size_t x, std::ptrdiff_t d) const { return mirror(static_cast<std::ptrdiff_t>(x) + d, w); }
    size_t my(size_t y, std::ptrdiff_t d) const { return mirror(static_cast<std::ptrdiff_t>(y) + d, h); }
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

// Steps 7 and 10: the colour c at green sites from the two nearest sites of c, along the
// row when the row holds c, else along the column. Other sites keep c0.
Plane colour_at_green(const Window& win, const Plane& c0, const Plane& g, size_t c) {
    const size_t w = static_cast<size_t>(win.w);
    const size_t h = static_cast<size_t>(win.h);
    Plane out(w, h);
    const float* s = c0.data.data();
    const float* gp = g.data.data();
    float* o = out.data.data();
    for (size_t y = 0; y < h; ++y) {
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
    }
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

inline float decision_sum(const float* e, const Window& win, std::ptrdiff_t x, std::ptrdiff_t y, bool swap) {
    float sum = 0.0f;
    for (const Tap& t : horizontal_taps) {
        const std::ptrdiff_t xx = x + (swap ? t.dy : t.dx);
        const std::ptrdiff_t yy = y + (swap ? t.dx : t.dy);
        if (xx < 0 || yy < 0 || xx >= win.w || yy >= win.h) continue;
        sum += t.weight * e[yy * win.w + xx];
    }
    return sum;
}

}  // namespace

namespace {

// Steps 1 to 4: the two green estimates and the direction map.
struct Decided {
    Plane gh;
    Plane gv;
    std::vector<uint8_t> horizontal;
};

Decided decide(const Window& win, const Plane& mosaic) {
    const size_t w = mosaic.width;
    const size_t h = mosaic.height;
    const float* m = mosaic.data.data();

    // 1-2. Green along rows and along columns, and the colour differences.
    Plane gh(w, h), gv(w, h), dh(w, h), dv(w, h);
    for (size_t y = 0; y < h; ++y) {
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
                continue;  // dh and dv stay 0
            }
            const float near = r[win.mx(x, -1)] + r[win.mx(x, 1)];
            const float far = r[win.mx(x, -2)] + r[win.mx(x, 2)];
            gh.data[i] = 0.5f * r[x] + 0.5f * near - 0.25f * far;
            gv.data[i] = (up2[x] + dn2[x]) * -0.25f + (r[x] * 0.5f + (up1[x] + dn1[x]) * 0.5f);
            dh.data[i] = r[x] - gh.data[i];
            dv.data[i] = r[x] - gv.data[i];
        }
    }

    // 3. Gradients of the differences.
    Plane eh(w, h), ev(w, h);
    for (size_t y = 0; y < h; ++y) {
        const float* rh = dh.data.data() + y * w;
        const float* rv = dv.data.data() + y * w;
        const float* rv2 = dv.data.data() + win.my(y, 2) * w;
        float* oh = eh.data.data() + y * w;
        float* ov = ev.data.data() + y * w;
        for (size_t x = 0; x < w; ++x) {
            oh[x] = std::fabs(rh[x] - rh[win.mx(x, 2)]);
            ov[x] = std::fabs(rv[x] - rv2[x]);
        }
    }
    dh = Plane();
    dv = Plane();

    // 4. Decision: 1 horizontal, 0 vertical; a tie goes to horizontal, a NaN sum to vertical.
    std::vector<uint8_t> horizontal(w * h);
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x) {
            const auto xs = static_cast<std::ptrdiff_t>(x);
            const auto ys = static_cast<std::ptrdiff_t>(y);
            const float sh = decision_sum(eh.data.data(), win, xs, ys, false);
            const float sv = decision_sum(ev.data.data(), win, xs, ys, true);
            horizontal[y * w + x] = sh <= sv ? 1 : 0;
        }
    return {std::move(gh), std::move(gv), std::move(horizontal)};
}

Window window_of(const Plane& mosaic, const std::array<size_t, 4>& cfa) {
    QUIRN_ASSERT(mosaic.width >= 2 && mosaic.height >= 2, "demosaic of a window narrower or lower than 2 photosites");
    QUIRN_ASSERT(is_bayer(cfa), "demosaic of a pattern that is not a Bayer pattern");
    return {static_cast<std::ptrdiff_t>(mosaic.width), static_cast<std::ptrdiff_t>(mosaic.height), cfa};
}

}  // namespace

std::vector<uint8_t> demosaic_directions(const Plane& mosaic, const std::array<size_t, 4>& cfa) {
    return decide(window_of(mosaic, cfa), mosaic).horizontal;
}

ColorImage demosaic(const Plane& mosaic, const std::array<size_t, 4>& cfa) {
    const Window win = window_of(mosaic, cfa);
    const size_t w = mosaic.width;
    const size_t h = mosaic.height;
    const float* m = mosaic.data.data();
    auto [gh, gv, horizontal] = decide(win, mosaic);

    // 5. The chosen green.
    Plane g(w, h);
    for (size_t i = 0; i < w * h; ++i) g.data[i] = horizontal[i] ? gh.data[i] : gv.data[i];
    gh = Plane();
    gv = Plane();

    // 6. Sparse red and blue.
    Plane r0(w, h), b0(w, h);
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x) {
            const size_t c = win.colour(x, y);
            if (c == red) r0.data[y * w + x] = m[y * w + x];
            if (c == blue) b0.data[y * w + x] = m[y * w + x];
        }

    // 7. Red and blue at green sites.
    Plane r1 = colour_at_green(win, r0, g, red);
    r0 = Plane();
    Plane b1 = colour_at_green(win, b0, g, blue);
    b0 = Plane();

    // 8. Red at blue sites and blue at red sites, in the decided direction.
    Plane r2 = r1, b2 = b1;
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x) {
            const size_t i = y * w + x;
            const size_t c = win.colour(x, y);
            if (c == green) continue;
            const Pair n = neighbours(win, x, y, horizontal[i] != 0);
            if (c == blue) r2.data[i] = b1.data[i] + mean2(r1.data.data(), n) - mean2(b1.data.data(), n);
            if (c == red) b2.data[i] = r1.data[i] + mean2(b1.data.data(), n) - mean2(r1.data.data(), n);
        }
    r1 = Plane();
    b1 = Plane();

    // 9. Refined green from the colour differences, in the decided direction.
    Plane g2 = g;
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x) {
            const size_t i = y * w + x;
            const size_t c = win.colour(x, y);
            if (c == green) continue;
            const float* p = c == red ? r2.data.data() : b2.data.data();
            const float* gp = g.data.data();
            const Pair n = neighbours(win, x, y, horizontal[i] != 0);
            const float mean3 = ((p[n.a] - gp[n.a]) + (p[i] - gp[i]) + (p[n.b] - gp[n.b])) / 3.0f;
            g2.data[i] = m[i] - mean3;
        }
    g = Plane();

    // 10. Refined red and blue at green sites.
    Plane r3 = colour_at_green(win, r2, g2, red);
    r2 = Plane();
    Plane b3 = colour_at_green(win, b2, g2, blue);
    b2 = Plane();

    // 11. Refined red at blue sites and blue at red sites.
    Plane r4 = r3, b4 = b3;
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x) {
            const size_t i = y * w + x;
            const size_t c = win.colour(x, y);
            if (c == green) continue;
            const float* rp = r3.data.data();
            const float* bp = b3.data.data();
            const Pair n = neighbours(win, x, y, horizontal[i] != 0);
            const float mean3 = ((rp[n.a] - bp[n.a]) + (rp[i] - bp[i]) + (rp[n.b] - bp[n.b])) / 3.0f;
            if (c == blue) r4.data[i] = b3.data[i] + mean3;
            if (c == red) b4.data[i] = r3.data[i] - mean3;
        }
    return ColorImage(std::move(r4), std::move(g2), std::move(b4));
}

}  // namespace quirn
