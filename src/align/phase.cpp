/*
 * Estimates the whole-pixel shift between two mosaics from the phases of their spectra. plan_ffts
 * comes first; frame_spectrum then turns each mosaic into a windowed log picture and transforms
 * it, and phase_correlate combines two such spectra, transforms back and reads the shift off the
 * highest point. Spectra are stored transposed, and the inverse pass relies on that. Pooled loops
 * write only their own stretch of a buffer, while making and destroying plans goes through one
 * lock.
 */
#include "align/phase.hpp"

#include <fftw3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "base/pool.hpp"

namespace quirn {
namespace {

// Samples of a spectrum to a piece of the loops over it on the pool.
constexpr size_t kSpectrumPiece = 64 * 1024;

static_assert(sizeof(std::complex<float>) == sizeof(fftwf_complex));

// FFTW's planner keeps global state; every plan is made and destroyed under this lock.
std::mutex g_planner_mutex;

// A SIMD-aligned line per worker thread. Lines of a tile start at offsets that are only
// 8-byte aligned when a length is odd, while a plan may rely on the alignment of the
// buffer it was made on; copying through this buffer keeps every run like the plan's.
struct LineBuffer {
    fftwf_complex* data = nullptr;
    size_t size = 0;
    ~LineBuffer() {
        if (data) fftwf_free(data);
    }
    // The buffer only grows, so a worker that alternates between row and column lengths stops
    // allocating once it has met the longer one. Growing drops the old contents, which run
    // overwrites anyway.
    std::complex<float>* get(size_t n) {
        if (size < n) {
            if (data) fftwf_free(data);
            data = fftwf_alloc_complex(n);
            if (!data) throw OutOfMemory(n * sizeof(fftwf_complex));
            size = n;
        }
        return reinterpret_cast<std::complex<float>*>(data);
    }
};

thread_local LineBuffer t_line;

// Call with the planner lock held. The plan is made in place, as run executes it, and its buffer
// can go at once because run passes another from the same allocator. FFTW takes the length as an
// int, hence the upper limit.
FftPlan make_plan(size_t n, int sign) {
    QUIRN_ASSERT(n > 0 && n <= static_cast<size_t>(INT32_MAX), "transform length out of range");
    fftwf_complex* buf = fftwf_alloc_complex(n);
    if (!buf) throw OutOfMemory(n * sizeof(fftwf_complex));
    // FFTW_ESTIMATE: the same plan on every run, so results do not depend on timing.
    fftwf_plan p = fftwf_plan_dft_1d(static_cast<int>(n), buf, buf, sign, FFTW_ESTIMATE);
    fftwf_free(buf);
    QUIRN_ASSERT(p != nullptr, "cannot plan a transform");
    return FftPlan{p, n};
}

// IEEE total order as an unsigned key: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
uint32_t total_order_key(float x) {
    const uint32_t bits = std::bit_cast<uint32_t>(x);
    // Flipping every bit of a negative reverses the order of negatives and clears the top bit,
    // which puts them below all positives: -0 (0x80000000) becomes 0x7fffffff, just under +0,
    // which becomes 0x80000000.
    return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

}  // namespace

void FftPlan::run(std::complex<float>* line) const {
    QUIRN_ASSERT(plan != nullptr, "transform without a plan");
    std::complex<float>* buf = t_line.get(length);
    std::copy(line, line + length, buf);
    auto* f = reinterpret_cast<fftwf_complex*>(buf);
    // FFTW allows this call on one plan from several threads at once, each with its own arrays, so
    // no lock is needed here.
    fftwf_execute_dft(plan, f, f);
    std::copy(buf, buf + length, line);
}

FftPlans::FftPlans(FftPlans&& other) noexcept { *this = std::move(other); }

// The old plans are destroyed before the new ones come in, so self-assignment must be caught
// first. The source is left with null plans, and its destructor then has nothing to destroy.
FftPlans& FftPlans::operator=(FftPlans&& other) noexcept {
    if (this != &other) {
        release();
        forward_w = std::exchange(other.forward_w, {});
        forward_h = std::exchange(other.forward_h, {});
        inverse_w = std::exchange(other.inverse_w, {});
        inverse_h = std::exchange(other.inverse_h, {});
        wq = std::exchange(other.wq, 0);
        hq = std::exchange(other.hq, 0);
    }
    return *this;
}

FftPlans::~FftPlans() { release(); }

void FftPlans::release() {
    std::lock_guard<std::mutex> lock(g_planner_mutex);
    for (FftPlan* p : {&forward_w, &forward_h, &inverse_w, &inverse_h}) {
        if (p->plan) fftwf_destroy_plan(p->plan);
        *p = {};
    }
}

FftPlans plan_ffts(size_t wq, size_t hq) {
    std::lock_guard<std::mutex> lock(g_planner_mutex);
    FftPlans plans;
    plans.forward_w = make_plan(wq, FFTW_FORWARD);
    plans.forward_h = make_plan(hq, FFTW_FORWARD);
    plans.inverse_w = make_plan(wq, FFTW_BACKWARD);
    plans.inverse_h = make_plan(hq, FFTW_BACKWARD);
    plans.wq = wq;
    plans.hq = hq;
    return plans;
}

Plane log_quarter_image(std::span<const uint16_t> samples, const DngMeta& meta, size_t wq, size_t hq) {
    const size_t w = meta.width;
    QUIRN_ASSERT(samples.size() == w * meta.height, "mosaic size differs from its metadata");
    QUIRN_ASSERT(4 * wq <= w && 4 * hq <= meta.height, "quarter size larger than the mosaic");
    // A 4 x 4 block holds each 2 x 2 colour position four times, so the plain mean of the four
    // black levels is the black level of the block.
    const float black = 0.25f * (meta.black[0] + meta.black[1] + meta.black[2] + meta.black[3]);
    const float range = meta.white - black;
    Plane out(wq, hq);
    // Row by row on the pool: each row of the quarter image is its own.
    parallel_for(hq, [&](size_t qy) {
        const uint16_t* rows = samples.data() + 4 * qy * w;
        float* line = out.row(qy);
        for (size_t qx = 0; qx < wq; ++qx) {
            // At most 16 * 65535: the integer sum is exact as a float.
            uint32_t s = 0;
            for (size_t r = 0; r < 4; ++r) {
                const uint16_t* p = rows + r * w + 4 * qx;
                s += uint32_t(p[0]) + p[1] + p[2] + p[3];
            }
            // A block mean of 600 with black 200 and white 1000 gives 0.5 + 0.0015. The offset
            // keeps blocks at black away from log(0); the lower limit acts once a block lies more
            // than 0.0007 of the range below black.
            float v = (static_cast<float>(s) * 0.0625f - black) / range + 0.0015f;
            if (!(v >= 0.0008f)) v = 0.0008f;  // also a NaN
            line[qx] = std::log(v);
        }
    });
    return out;
}

float plane_mean(const Plane& picture) {
    double sum = 0;
    for (float v : picture.data) sum += v;
    return static_cast<float>(sum) / static_cast<float>(picture.data.size());
}

ComplexBuffer hann_window_tile(const Plane& picture, float mean, const FftPlans& plans) {
    const size_t wq = plans.wq, hq = plans.hq;
    QUIRN_ASSERT(picture.width == wq && picture.height == hq, "picture and plans differ in size");
    constexpr float two_pi = 6.2831855f;
    // The transform treats the picture as periodic, so the weights fall to 0 at both ends to hide
    // the jump between opposite edges; a length of 5 gives about 0, 0.5, 1, 0.5, 0. The mean is
    // taken off before weighting, or the window's own shape would show up in the spectrum.
    std::vector<float> wx(wq), wy(hq);
    for (size_t x = 0; x < wq; ++x)
        wx[x] = 0.5f - 0.5f * std::cos(two_pi * static_cast<float>(x) / static_cast<float>(wq - 1));
    for (size_t y = 0; y < hq; ++y)
        wy[y] = 0.5f - 0.5f * std::cos(two_pi * static_cast<float>(y) / static_cast<float>(hq - 1));
    ComplexBuffer tile(wq * hq);
    parallel_for(hq, [&](size_t y) {
        for (size_t x = 0; x < wq; ++x) tile[y * wq + x] = {wx[x] * ((picture.data[y * wq + x] - mean) * wy[y]), 0.0f};
    });
    return tile;
}

ComplexBuffer fft_2d(const FftPlan& row_plan, const FftPlan& column_plan, ComplexBuffer tile,
                     size_t n, size_t m) {
    QUIRN_ASSERT(tile.size() == n * m, "transform buffer of the wrong size");
    QUIRN_ASSERT(row_plan.length == n && column_plan.length == m, "plans of the wrong length");
    parallel_for(m, [&](size_t r) { row_plan.run(tile.data() + r * n); });
    ComplexBuffer out(n * m);
    // Gathering a column makes it contiguous, as run needs, and leaves value (c, r) at c * m + r.
    parallel_for(n, [&](size_t c) {
        std::complex<float>* stretch = out.data() + c * m;
        for (size_t r = 0; r < m; ++r) stretch[r] = tile[c + r * n];
        column_plan.run(stretch);
    });
    return out;
}

ComplexBuffer frame_spectrum(std::span<const uint16_t> samples, const DngMeta& meta,
                             const FftPlans& plans) {
    Plane picture = log_quarter_image(samples, meta, plans.wq, plans.hq);
    const float mean = plane_mean(picture);
    ComplexBuffer tile = hann_window_tile(picture, mean, plans);
    return fft_2d(plans.forward_w, plans.forward_h, std::move(tile), plans.wq, plans.hq);
}

// Conjugating the frame subtracts its phases from the reference's. A shift between the pictures
// becomes a phase ramp, which transforms back to a peak at that shift; swapping the arguments
// would flip the shift's sign.
ComplexBuffer cross_power(const ComplexBuffer& reference, const ComplexBuffer& frame) {
    QUIRN_ASSERT(reference.size() == frame.size(), "spectra of different sizes");
    ComplexBuffer x(reference.size());
    parallel_for_pieces(x.size(), kSpectrumPiece, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
            const float rr = reference[i].real(), ri = reference[i].imag();
            const float fr = frame[i].real(), fi = frame[i].imag();
            x[i] = {rr * fr + ri * fi, ri * fr - rr * fi};
        }
    });
    return x;
}

void whitened_cross_power(ComplexBuffer& cross, size_t wq, size_t hq) {
    QUIRN_ASSERT(cross.size() == wq * hq, "spectrum of the wrong size");
    // The largest magnitude, NaN passed over: the largest of the pieces' largest is the
    // same in any order.
    const size_t pieces = (cross.size() + kSpectrumPiece - 1) / kSpectrumPiece;
    std::vector<float> largest(pieces, 0.0f);
    parallel_for(pieces, [&](size_t p) {
        float q = 0;
        const size_t end = std::min(cross.size(), (p + 1) * kSpectrumPiece);
        for (size_t i = p * kSpectrumPiece; i < end; ++i) {
            const float mag = std::hypot(cross[i].real(), cross[i].imag());
            if (mag > q) q = mag;
        }
        largest[p] = q;
    });
    float q = 0;
    for (float m : largest)
        if (m > q) q = m;
    constexpr float pi = 3.1415927f;
    std::vector<float> gx(wq), gy(hq);
    for (size_t kx = 0; kx < wq; ++kx) {
        // Bins past the middle stand for negative frequencies, so the distance to 0 wraps: with wq
        // = 8, bin 7 has frequency 1. At the highest frequency a is pi / 2 and the weight falls to
        // about 0.007.
        const float f = static_cast<float>(std::min(kx, wq - kx));
        const float a = pi * f / static_cast<float>(wq);
        gx[kx] = std::exp(-2.0f * (a * a));
    }
    for (size_t ky = 0; ky < hq; ++ky) {
        const float f = static_cast<float>(std::min(ky, hq - ky));
        const float a = pi * f / static_cast<float>(hq);
        gy[ky] = std::exp(-2.0f * (a * a));
    }
    // Without a floor, bins holding little but rounding noise would count as much as strong ones.
    // A bin at 0.001 of the largest magnitude keeps half its weight, and far stronger ones nearly
    // all. The tiny constant keeps an all-zero spectrum from dividing 0 by 0.
    const float floor = 0.001f * q + 1.1754944e-38f;
    parallel_for(wq, [&](size_t kx) {
        for (size_t ky = 0; ky < hq; ++ky) {
            std::complex<float>& c = cross[kx * hq + ky];
            const float weight = gy[ky] * gx[kx];
            const float denom = std::hypot(c.real(), c.imag()) + floor;
            c = {c.real() / denom * weight, c.imag() / denom * weight};
        }
    });
}

size_t peak_index(const ComplexBuffer& surface) {
    QUIRN_ASSERT(!surface.empty(), "peak of an empty surface");
    // The last place of the largest key: each piece's, then of those the last of the
    // largest, the same place as one walk from the start.
    const size_t pieces = (surface.size() + kSpectrumPiece - 1) / kSpectrumPiece;
    std::vector<std::pair<uint32_t, size_t>> bests(pieces);
    parallel_for(pieces, [&](size_t p) {
        const size_t begin = p * kSpectrumPiece, end = std::min(surface.size(), begin + kSpectrumPiece);
        size_t best = begin;
        uint32_t best_key = total_order_key(surface[begin].real());
        for (size_t i = begin + 1; i < end; ++i) {
            const uint32_t k = total_order_key(surface[i].real());
            if (k >= best_key) {
                best_key = k;
                best = i;
            }
        }
        bests[p] = {best_key, best};
    });
    auto [best_key, best] = bests[0];
    // Pieces are visited in order, and ">=" lets a later piece win a tie, as inside a piece.
    for (size_t p = 1; p < pieces; ++p)
        if (bests[p].first >= best_key) std::tie(best_key, best) = bests[p];
    return best;
}

std::pair<double, double> phase_correlate(const FftPlans& plans, const ComplexBuffer& reference,
                                          const ComplexBuffer& frame) {
    const size_t wq = plans.wq, hq = plans.hq;
    ComplexBuffer x = cross_power(reference, frame);
    whitened_cross_power(x, wq, hq);
    // The spectrum has wq stretches of hq values, so the inverse takes the height plan first and
    // the sizes swapped. The second transposition restores row-by-row order, which the split of
    // the peak index into px and py needs. The missing normalisation scales every value alike and
    // does not move the peak.
    ComplexBuffer surface = fft_2d(plans.inverse_h, plans.inverse_w, std::move(x), hq, wq);
    const size_t peak = peak_index(surface);
    const size_t px = peak % wq, py = peak / wq;
    // The surface is periodic, so places past the middle are negative shifts: with wq = 100, px =
    // 97 gives -3, while px = 50 stays 50.
    const double dx = px > wq / 2 ? static_cast<double>(px) - static_cast<double>(wq) : static_cast<double>(px);
    const double dy = py > hq / 2 ? static_cast<double>(py) - static_cast<double>(hq) : static_cast<double>(py);
    return {dx, dy};
}

}  // namespace quirn
