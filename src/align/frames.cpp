/*
 * Estimates an eight-parameter motion between each frame and the first one, the reference.
 * align_frames prepares what the frames share (patch corners, FFT plans and the reference
 * spectrum) and runs align_frame on several frames at once. Each starts from a phase-correlation
 * shift, then alternates patch matching under the current motion with a robust fit whose
 * correction is added to it, until that correction is tiny. The shared inputs are only read;
 * results are stored and reported in frame order under a mutex.
 */
#include "align/frames.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "align/solve.hpp"
#include "base/pool.hpp"

namespace quirn {
namespace {

constexpr int kCycles = 15;
// Each match gives two equations, so twelve give 24 for the eight unknowns.
constexpr size_t kMinMatches = 12;
constexpr double kConverged = 0.005;    // photosites at every corner
constexpr double kMaxUncertainty = 0.5; // photosites
constexpr int kFitIterations = 30;
constexpr double kResidualScale = 0.08; // photosites
constexpr double kMatchVariance = 4e-4; // square photosites added to every match
// Frames aligned at once: each keeps the pool busy while another waits for its slowest
// patch or runs its serial steps, and each holds its spectrum and frame patches.
constexpr size_t kFramesAtOnce = 4;

// Clears the lowest bit, so 233 becomes 232. Even sizes and steps keep patches on the same phase
// of a 2 x 2 mosaic.
constexpr size_t even(size_t a) { return a & ~size_t{1}; }

std::array<double, 4> inverse_2x2(double a, double b, double c, double d) {
    const double det = a * d - b * c;
    return {d / det, -b / det, -c / det, a / det};
}

bool converged(const Motion& correction, double width, double height) {
    const double v = height / width;
    const double corners[4][2] = {{-1, -v}, {1, -v}, {1, v}, {-1, v}};
    for (const auto& c : corners) {
        // The coordinates are those of pseudo_perspective_rows: u runs from -1 to 1 and v to
        // height / width, about 0.667 for 6000 x 4000. The negated comparison makes a NaN
        // displacement count as not converged.
        const auto d = correction.displacement_uv(c[0], c[1]);
        if (!(std::hypot(d[0], d[1]) < kConverged)) return false;
    }
    return true;
}

}  // namespace

// A third of the shorter side, at most 384 and even: 6000 x 4000 gives 384, 1000 x 700 gives 232.
size_t patch_size(size_t width, size_t height) { return even(std::min<size_t>(std::min(width, height) / 3, 384)); }

std::vector<PatchCorner> patch_list(size_t width, size_t height, size_t n) {
    // The subtractions below are unsigned and would wrap round for a smaller frame.
    QUIRN_ASSERT(width >= n + 80 && height >= n + 80, "frame too small for its patches");
    std::vector<PatchCorner> out;
    out.reserve(12 * 16);
    for (size_t i = 0; i < 12; ++i) {
        // Spreads twelve rows with a margin of 40 at both ends. For height 4000 and n 384 the
        // second row starts at 40 + 320 = 360 and the last at 3576, so it ends at 3960.
        const size_t y = 40 + even(i * (height - n - 80) / 11);
        for (size_t j = 0; j < 16; ++j) out.push_back({y, 40 + even(j * (width - n - 80) / 15)});
    }
    return out;
}

// The two rows, multiplied by the eight parameters, give the x and y displacement at a point. Both
// axes are divided by half the width, so u and v share one scale. The last two parameters appear
// in both rows, which is why x and y must be solved together.
std::array<std::array<double, 8>, 2> pseudo_perspective_rows(double cx, double cy, double width, double height) {
    const double half = width / 2;
    const double u = (cx - half) / half, v = (cy - height / 2) / half;
    return {{{1, u, v, 0, 0, 0, u * u, u * v}, {0, 0, 0, 1, u, v, u * v, v * v}}};
}

// Iteratively reweighted least squares over the shifts that the current motion leaves. The result
// is therefore a correction to add to that motion, not a motion to replace it. Without matches the
// uncertainty is NaN.
MotionFit fit_motion(std::span<const PatchMatch> matches, size_t width, size_t height) {
    const size_t count = matches.size();
    struct Prepared {
        std::array<std::array<double, 8>, 2> rows;
        std::array<double, 4> weight;  // row by row
        double tx, ty;
    };
    std::vector<Prepared> prep(count);
    for (size_t i = 0; i < count; ++i) {
        const PatchMatch& m = matches[i];
        const auto cov = inverse_2x2(m.m00, m.m01, m.m10, m.m11);
        // Adding the variance between the two inversions caps the weight of a very sharp match. A
        // diagonal matrix of 10000 has variance 0.0001, which becomes 0.0005 and a weight of 2000;
        // no direction can exceed 2500.
        prep[i].weight = inverse_2x2(cov[0] + kMatchVariance, cov[1], cov[2], cov[3] + kMatchVariance);
        prep[i].rows = pseudo_perspective_rows(m.cx, m.cy, static_cast<double>(width), static_cast<double>(height));
        prep[i].tx = m.tx;
        prep[i].ty = m.ty;
    }
    std::vector<double> rho(count, 1.0), resid(count, 0.0);
    std::array<double, 8> delta{};
    for (int it = 0; it < kFitIterations; ++it) {
        std::array<std::array<double, 8>, 8> nm{};
        std::array<double, 8> h{};
        for (size_t i = 0; i < count; ++i) {
            const auto& p = prep[i];
            const auto& w = p.weight;
            // W J (2 x 8) and W t, then J^T of both.
            std::array<double, 8> wj0, wj1;
            for (size_t c = 0; c < 8; ++c) {
                wj0[c] = w[0] * p.rows[0][c] + w[1] * p.rows[1][c];
                wj1[c] = w[2] * p.rows[0][c] + w[3] * p.rows[1][c];
            }
            const double wt0 = w[0] * p.tx + w[1] * p.ty, wt1 = w[2] * p.tx + w[3] * p.ty;
            for (size_t r = 0; r < 8; ++r) {
                for (size_t c = 0; c < 8; ++c) nm[r][c] += rho[i] * (p.rows[0][r] * wj0[c] + p.rows[1][r] * wj1[c]);
                h[r] += rho[i] * (p.rows[0][r] * wt0 + p.rows[1][r] * wt1);
            }
        }
        // A tiny term on the diagonal keeps the system solvable when the matches leave some
        // parameter undetermined.
        for (size_t r = 0; r < 8; ++r) nm[r][r] += 1e-9;
        delta = solve_linear<8>(nm, h);
        for (size_t i = 0; i < count; ++i) {
            const auto& p = prep[i];
            double ex = p.tx, ey = p.ty;
            for (size_t c = 0; c < 8; ++c) {
                ex -= p.rows[0][c] * delta[c];
                ey -= p.rows[1][c] * delta[c];
            }
            resid[i] = std::hypot(ex, ey);
            const double z = resid[i] / kResidualScale;
            // Outliers lose their pull without being dropped: a residual of 0.08 photosites halves
            // the weight, and 0.8 leaves about 0.01. The next iteration solves with these weights.
            rho[i] = 1.0 / (z * z + 1.0);
        }
    }
    double num = 0, den = 0;
    for (size_t i = 0; i < count; ++i) {
        const double tr = prep[i].weight[0] + prep[i].weight[3];
        num += tr * rho[i] * resid[i] * resid[i];
        den += tr * rho[i];
    }
    MotionFit fit;
    fit.correction.m = delta;
    // The weighted root mean square of the last residuals, in photosites. Outliers count little
    // here too, as rho scales both sums.
    fit.uncertainty = count == 0 ? std::nan("") : std::sqrt(num / den);
    return fit;
}

Alignment align_frame(size_t k, std::span<const uint16_t> frame, std::span<const uint16_t> reference,
                      const DngMeta& meta, const FftPlans& plans, const ComplexBuffer& reference_spectrum,
                      std::span<const PatchCorner> patches, size_t n, const AlignReport& report) {
    Alignment result;
    // The reference keeps its default motion and returns before the report, so a caller is never
    // told of frame 0.
    if (k == 0) {
        result.aligned = true;
        return result;
    }
    const double width = static_cast<double>(meta.width), height = static_cast<double>(meta.height);
    const ComplexBuffer spectrum = frame_spectrum(frame, meta, plans);
    const auto [dx, dy] = phase_correlate(plans, reference_spectrum, spectrum);
    Motion motion;
    // The spectra are made at a quarter of the frame's size, so a shift of 2.5 there is 10
    // photosites. Entries 0 and 3 are the constant terms of x and y.
    motion.m[0] = 4 * dx;
    motion.m[3] = 4 * dy;
    double uncertainty = 0;
    bool done = false, left_out = false;
    // The frame's side of every patch is the same in every cycle.
    const std::vector<FramePatch> prepared = frame_patches(patches, frame, meta, n);
    for (int cycle = 0; cycle < kCycles && !done; ++cycle) {
        const std::vector<PatchMatch> matches = match_patches(patches, reference, prepared, meta, motion, n);
        // Matches that no moved reference explains do not count: a frame of another
        // scene, of noise or against a black reference has next to none.
        const auto real = std::count_if(matches.begin(), matches.end(), [](const PatchMatch& m) { return m.explained; });
        if (static_cast<size_t>(real) < kMinMatches) {
            left_out = true;
            break;
        }
        const MotionFit fit = fit_motion(matches, meta.width, meta.height);
        // The model is linear in its parameters, so corrections simply add up. The next cycle
        // matches under the improved motion.
        for (size_t p = 0; p < 8; ++p) motion.m[p] += fit.correction.m[p];
        uncertainty = fit.uncertainty;
        done = converged(fit.correction, width, height);
    }
    bool finite = true;
    for (double p : motion.m) finite = finite && std::isfinite(p);
    // Running out of cycles does not refuse a frame by itself; the uncertainty decides. A refused
    // frame still carries the last motion, so users of the result must look at aligned first.
    result.aligned = !left_out && finite && uncertainty < kMaxUncertainty;  // NaN fails
    result.motion = motion;
    result.uncertainty = uncertainty;
    if (report) report(k, result);
    return result;
}

std::vector<Alignment> align_frames(std::span<const std::span<const uint16_t>> frames, const DngMeta& meta,
                                    const AlignReport& report) {
    QUIRN_ASSERT(!frames.empty(), "aligning an empty list of frames");
    const size_t width = meta.width, height = meta.height;
    for (const auto& f : frames) QUIRN_ASSERT(f.size() == width * height, "frame size differs from the reference");
    const size_t n = patch_size(width, height);
    const std::vector<PatchCorner> patches = patch_list(width, height, n);
    // The plan size must agree with the factor of 4 that align_frame applies to the coarse shift.
    const FftPlans plans = plan_ffts(width / 4, height / 4);
    const ComplexBuffer reference_spectrum = frame_spectrum(frames[0], meta, plans);
    std::vector<Alignment> out(frames.size());
    out[0] = align_frame(0, frames[0], frames[0], meta, plans, reference_spectrum, patches, n, report);
    // Several frames at once, each taken in frame order; each frame's result depends on
    // that frame alone. The report still sees the frames in order, one at a time: a
    // frame done early waits for those before it.
    std::mutex mutex;
    std::vector<char> done(frames.size(), 0);
    size_t next_report = 1;
    // If frame 3 ends first it is only stored; frame 1 then reports itself, and frame 2 reports 2
    // and 3. The report runs with the mutex held, so a slow one delays other frames that finish.
    const AlignReport in_order = [&](size_t k, const Alignment& a) {
        std::lock_guard<std::mutex> lock(mutex);
        out[k] = a;
        done[k] = 1;
        for (; next_report < frames.size() && done[next_report]; ++next_report)
            if (report) report(next_report, out[next_report]);
    };
    parallel_for_in_flight(frames.size() - 1, kFramesAtOnce, [&](size_t i) {
        // The returned value is dropped because in_order has already stored it. align_frame must
        // therefore call its report on every path for a frame other than the reference, or that
        // frame and those after it go unreported.
        align_frame(i + 1, frames[i + 1], frames[0], meta, plans, reference_spectrum, patches, n, in_order);
    });
    release_patch_work();
    return out;
}

}  // namespace quirn
