// Coarse alignment: phase correlation of windowed, log-scaled quarter-size pictures
// of two mosaics. Gives a whole-number shift in quarter-size pixels (4 photosites).
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "grid/grid.hpp"
#include "raw/raw.hpp"

struct fftwf_plan_s;

namespace quirn {

// One complex single-precision transform of a fixed length, in place, unnormalised.
struct FftPlan {
    fftwf_plan_s* plan = nullptr;
    size_t length = 0;
    // Transforms `length` values at `line` in place. Safe from several threads at once.
    void run(std::complex<float>* line) const;
};

// The four plans of a merge run, made once on the calling thread and then shared
// read-only by every transform job.
class FftPlans {
public:
    FftPlans() = default;
    FftPlans(FftPlans&& other) noexcept;
    FftPlans& operator=(FftPlans&& other) noexcept;
    FftPlans(const FftPlans&) = delete;
    FftPlans& operator=(const FftPlans&) = delete;
    ~FftPlans();

    FftPlan forward_w;
    FftPlan forward_h;
    FftPlan inverse_w;
    FftPlan inverse_h;
    size_t wq = 0;
    size_t hq = 0;

private:
    void release();
};

// Row by row, x fastest (a tile) or column by column, index kx * hq + ky (a spectrum).
using ComplexBuffer = std::vector<std::complex<float>>;

// Forward and inverse plans of lengths wq and hq, in that order.
FftPlans plan_ffts(size_t wq, size_t hq);

// The log picture of a mosaic at quarter size; the levels of `meta` serve every frame.
Plane log_quarter_image(std::span<const uint16_t> samples, const DngMeta& meta, size_t wq, size_t hq);

// Mean of a picture: summed in double, divided as float.
float plane_mean(const Plane& picture);

// The picture minus its mean under a separable Hann window, imaginary parts 0.
ComplexBuffer hann_window_tile(const Plane& picture, float mean, const FftPlans& plans);

// 2-D transform of m rows of n values: rows in place, then every column gathered into
// its own stretch of a new buffer and transformed there. The result is transposed.
ComplexBuffer fft_2d(const FftPlan& row_plan, const FftPlan& column_plan, ComplexBuffer tile,
                     size_t n, size_t m);

// log_quarter_image, mean, window and forward transform.
ComplexBuffer frame_spectrum(std::span<const uint16_t> samples, const DngMeta& meta,
                             const FftPlans& plans);

// R * conj(F), element by element.
ComplexBuffer cross_power(const ComplexBuffer& reference, const ComplexBuffer& frame);

// Each element divided by its magnitude (plus a floor tied to the largest one) and
// weighted by the transfer function of a Gaussian of one quarter-size pixel.
void whitened_cross_power(ComplexBuffer& cross, size_t wq, size_t hq);

// Index of the largest real part in the total order of floats, the last one on ties.
size_t peak_index(const ComplexBuffer& surface);

// The coarse shift (dx, dy) in quarter-size pixels: a feature at p in the frame
// stands at p + (dx, dy) in the reference.
std::pair<double, double> phase_correlate(const FftPlans& plans, const ComplexBuffer& reference,
                                          const ComplexBuffer& frame);

}  // namespace quirn
