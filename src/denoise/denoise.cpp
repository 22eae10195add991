#include "denoise/denoise.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/error.hpp"
#include "base/pool.hpp"

namespace quirn {
namespace {

constexpr float kW0 = 1.0f / 16.0f;
constexpr float kW1 = 1.0f / 4.0f;
constexpr float kW2 = 3.0f / 8.0f;

// The passes below spread over the pool in pieces of rows or samples: every sample is
// made the same wherever the cuts fall, and the planes in flight stay as they were.
constexpr size_t kPieceRows = 32;
constexpr size_t kPieceSamples = size_t{1} << 16;

// f(begin, end) over [0, n) samples, in pieces on the pool.
template <class F>
void each_piece(size_t n, F&& f) {
    parallel_for_pieces(n, kPieceSamples, f);
}

// Neighbour index of i (which may lie outside) in a line of n samples.
size_t reflect(long i, size_t n) {
    const long last = static_cast<long>(n) - 1;
    long m = i < 0 ? -i : i;
    if (m > last) m = 2 * last - m;
    return static_cast<size_t>(std::clamp(m, 0l, last));
}

// One row of the row pass, output x from the taps x - 2d ... x + 2d.
void smooth_row(const float* in, float* out, size_t n, size_t d) {
    const size_t lo = std::min(2 * d, n);
    const size_t hi = n > 2 * d ? n - 2 * d : lo;
    auto edge = [&](size_t x) {
        const long c = static_cast<long>(x), s = static_cast<long>(d);
        out[x] = kW0 * in[reflect(c - 2 * s, n)] + kW1 * in[reflect(c - s, n)] + kW2 * in[x] +
                 kW1 * in[reflect(c + s, n)] + kW0 * in[reflect(c + 2 * s, n)];
    };
    for (size_t x = 0; x < lo; ++x) edge(x);
    for (size_t x = lo; x < hi; ++x)
        out[x] = kW0 * in[x - 2 * d] + kW1 * in[x - d] + kW2 * in[x] + kW1 * in[x + d] + kW0 * in[x + 2 * d];
    for (size_t x = std::max(lo, hi); x < n; ++x) edge(x);
}

// plane[i] *= sqrt(level * shot + read^2), a NaN or negative level counting as 0.
void scale_by_level(Plane& noise, const Plane& level, float shot, float read) {
    const size_t n = std::min(noise.size(), level.size());
    const float r2 = read * read;
    each_piece(n, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            const float l = level.data[i] > 0 ? level.data[i] : 0.0f;
            noise.data[i] *= std::sqrt(l * shot + r2);
        }
    });
}

// f(a, b, c) on each pixel's three samples in place.
template <class F>
void each_pixel(ColorImage& im, F f) {
    float* a = im.red.data.data();
    float* b = im.green.data.data();
    float* c = im.blue.data.data();
    const size_t n = std::min({im.red.size(), im.green.size(), im.blue.size()});
    each_piece(n, [&](size_t lo, size_t hi) {
        for (size_t i = lo; i < hi; ++i) f(a[i], b[i], c[i]);
    });
}

// R, G, B into L, C1, C2 in place.
void to_channels(ColorImage& im, const std::array<float, 3>& wb) {
    each_pixel(im, [&](float& a, float& b, float& c) {
        const float r = wb[0] * a, g = wb[1] * b, bl = wb[2] * c;
        a = (2.0f * g + r + bl) * 0.25f;
        b = r - g;
        c = bl - g;
    });
}

// L, C1, C2 back into R, G, B in place.
void to_colours(ColorImage& im, const std::array<float, 3>& wb) {
    each_pixel(im, [&](float& a, float& b, float& c) {
        const float l = a, c1 = b, c2 = c;
        const float g = l - (c1 + c2) * 0.25f;
        a = (c1 + g) / wb[0];
        b = g / wb[1];
        c = (c2 + g) / wb[2];
    });
}

// Per sample: d = x - s into x (the detail), its square into e.
void detail_and_energy(Plane& x, const Plane& s, Plane& e) {
    const size_t n = std::min({x.size(), s.size(), e.size()});
    each_piece(n, [&](size_t b, size_t end) {
        for (size_t i = b; i < end; ++i) {
            const float d = x.data[i] - s.data[i];
            x.data[i] = d;
            e.data[i] = d * d;
        }
    });
}

// The two scales of one channel, shrinking its details in place.
void shrink_channel(Plane& channel, Plane noise) {
    Plane x = channel;
    Plane energy(channel.width, channel.height);
    Plane noise_energy(noise.width, noise.height);
    for (size_t k = 0; k < 2; ++k) {
        const size_t d = size_t{1} << k;
        Plane s = atrous_smooth(x, d);
        Plane sn = atrous_smooth(noise, d);
        detail_and_energy(x, s, energy);             // x now holds D
        detail_and_energy(noise, sn, noise_energy);  // noise now holds DN
        const Plane ed = blur(energy, 2.0f * static_cast<float>(d), false);
        const Plane en = blur(noise_energy, 3.0f * static_cast<float>(d), false);
        const size_t n = std::min({channel.size(), x.size(), ed.size(), en.size()});
        each_piece(n, [&](size_t b, size_t end) {
            for (size_t i = b; i < end; ++i) {
                const float e = ed.data[i];
                const float den = std::isnan(e) ? 1e-20f : std::max(e, 1e-20f);
                const float ratio = en.data[i] / den;
                const float f = std::isnan(ratio) ? 1.0f : std::min(ratio, 1.0f);
                channel.data[i] -= f * x.data[i];
            }
        });
        x = std::move(s);
        noise = std::move(sn);
    }
}

}  // namespace

Plane atrous_smooth(const Plane& plane, size_t step) {
    const size_t w = plane.width, h = plane.height;
    QUIRN_ASSERT(w > 0 && h > 0, "a-trous smoothing of an empty plane");
    Plane rows(w, h);
    parallel_for_pieces(h, kPieceRows, [&](size_t y0, size_t y1) {
        for (size_t y = y0; y < y1; ++y) smooth_row(plane.row(y), rows.row(y), w, step);
    });
    Plane out(w, h);
    const long s = static_cast<long>(step);
    parallel_for_pieces(h, kPieceRows, [&](size_t y0, size_t y1) {
        for (size_t y = y0; y < y1; ++y) {
            const long c = static_cast<long>(y);
            const float* r0 = rows.row(reflect(c - 2 * s, h));
            const float* r1 = rows.row(reflect(c - s, h));
            const float* r2 = rows.row(y);
            const float* r3 = rows.row(reflect(c + s, h));
            const float* r4 = rows.row(reflect(c + 2 * s, h));
            float* o = out.row(y);
            for (size_t x = 0; x < w; ++x) o[x] = kW0 * r0[x] + kW1 * r1[x] + kW2 * r2[x] + kW1 * r3[x] + kW0 * r4[x];
        }
    });
    return out;
}

ColorImage denoise(ColorImage picture, ColorImage noise, const std::array<float, 3>& wb, float shot, float read) {
    QUIRN_ASSERT(picture.width() > 0 && picture.height() > 0, "noise reduction of an empty picture");
    QUIRN_ASSERT(noise.width() > 0 && noise.height() > 0, "noise reduction with an empty noise image");
    for (size_t c = 0; c < 3; ++c) {
        const Plane level = atrous_smooth(atrous_smooth(picture[c], 1), 2);
        scale_by_level(noise[c], level, shot, read);
    }
    to_channels(picture, wb);
    to_channels(noise, wb);
    for (size_t c = 0; c < 3; ++c) shrink_channel(picture[c], std::move(noise[c]));
    to_colours(picture, wb);
    return picture;
}

}  // namespace quirn
