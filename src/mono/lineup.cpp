/*
 * Measures how far red and blue lie from green in windows spread over a picture, fits a cubic
 * displacement model to each of the two, and resamples tiles through those models. line_up_colors
 * measures and fits twice, the second time starting from the models of the first. Each window goes
 * through measure_window and the tests in accepted, and the shifts that pass go to fit_warp, which
 * plays down those that disagree with the rest. lined_up_tile turns finished models into a coarse
 * displacement grid, which shift_channel interpolates for each pixel.
 */
#include "mono/lineup.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#include "align/solve.hpp"
#include "base/pool.hpp"
#include "mono/convert.hpp"

namespace quirn {
namespace {

// The sample range 20 to 234 in measure_channel, the 296 (256 + 40) in sample_positions and the
// half width 128 in measure_window are written out for this size and must change with it.
constexpr size_t kWindow = 256;
// Three windows per term of a channel's model. Pictures with large flat areas (the test
// chart among them) have 30 to 40 windows that pass every test, each within about 0.1 px
// of the true displacement: refusing them left such pictures fringed.
constexpr size_t kMinWindows = 30;
constexpr int kFitIterations = 30;
constexpr int kShiftIterations = 12;
constexpr size_t kGridStep = 16;
// Two opposite displacements just under 10 px add up to nearly 20, so 24 pixels around a tile also
// leave room for the neighbours that the interpolation reads.
constexpr size_t kTileMargin = 24;

// A key that orders floats as the IEEE 754 total order does.
int32_t total_order_key(float f) {
    // A negative float gets its lower 31 bits flipped, so a larger magnitude gives a smaller key.
    // -0 becomes -1 and sorts just below +0, and a NaN has a fixed place too, which keeps
    // std::nth_element and std::max_element valid on data that holds one.
    const int32_t i = std::bit_cast<int32_t>(f);
    return i ^ static_cast<int32_t>(static_cast<uint32_t>(i >> 31) >> 1);
}

bool total_less(float a, float b) { return total_order_key(a) < total_order_key(b); }

// Limits one step of measure_channel to a pixel along each axis, so a poor estimate cannot throw
// the position far off.
float clamp_unit(double v) { return static_cast<float>(std::clamp(v, -1.0, 1.0)); }

// The three interpolated values of G, Gx and Gy (packed as one ColorImage) at a point.
std::array<float, 3> sample3(const ColorImage& c, float y, float x) {
    const Plane& p = c.red;
    // Inside these bounds the samples from floor - 1 to floor + 2 exist on both axes. Nearer the
    // border the planes are interpolated one by one. The bounds come from the red plane alone, so
    // the three planes must have the same size.
    if (y >= 1.0f && y < static_cast<float>(p.height) - 2.0f && x >= 1.0f && x < static_cast<float>(p.width) - 2.0f) {
        const float fy = std::floor(y), fx = std::floor(x);
        return sum_4x4(c, static_cast<size_t>(fy), static_cast<size_t>(fx), cubic_weights(y - fy),
                       cubic_weights(x - fx));
    }
    return {interpolate_edge(c.red, y, x), interpolate_edge(c.green, y, x), interpolate_edge(c.blue, y, x)};
}

// One channel's shift against the green reference, from the start d, with the figures
// that decide whether it counts.
test_seam::ChannelMeasure measure_channel(const ColorImage& green, const Plane& c, std::pair<double, double> d) {
    // 108 x 108 samples, two pixels apart. The 20 pixels left free at the border keep the shifted
    // positions inside the window for the shifts under 10 px that accepted lets through.
    constexpr size_t first = 20, last = 234, step = 2;
    constexpr size_t n = (last - first) / step + 1;
    std::vector<float> g(n * n), gx(n * n), gy(n * n), cv(n * n), e(n * n), abs_e(n * n);
    for (size_t a = 0; a < n; ++a)
        for (size_t b = 0; b < n; ++b) cv[a * n + b] = c.at(first + step * b, first + step * a);

    for (int iteration = 0; iteration < kShiftIterations; ++iteration) {
        const float dx = static_cast<float>(d.first), dy = static_cast<float>(d.second);
        double sgc = 0, sgg = 0, scc = 0;
        for (size_t a = 0; a < n; ++a) {
            const float y = static_cast<float>(first + step * a) + dy;
            for (size_t b = 0; b < n; ++b) {
                const float x = static_cast<float>(first + step * b) + dx;
                // The channel at p is compared with green at p + d, which gives d the sign that
                // CubicWarp defines.
                const auto v = sample3(green, y, x);
                const size_t i = a * n + b;
                g[i] = v[0];
                gx[i] = v[1];
                gy[i] = v[2];
                sgc += static_cast<double>(g[i]) * cv[i];
                sgg += static_cast<double>(g[i]) * g[i];
                scc += static_cast<double>(cv[i]) * cv[i];
            }
        }
        // The gain that brings green closest to the channel in the least squares sense, so a
        // difference in brightness between the two is not taken for a shift.
        const double s = sgc / sgg;
        for (size_t i = 0; i < n * n; ++i) {
            e[i] = static_cast<float>(cv[i] - s * g[i]);
            abs_e[i] = std::fabs(e[i]);
        }
        // The median of the absolute residuals, scaled to match a standard deviation for normal
        // noise; outliers hardly move it. The small term keeps the division by z below defined
        // when the fit is exact.
        const double z = 1.4826 * median_value(abs_e) + 1e-9;

        double a11 = 0, a12 = 0, a22 = 0, b1 = 0, b2 = 0;
        for (size_t i = 0; i < n * n; ++i) {
            const double r = e[i] / (3.0 * z);
            // A residual of 3z counts half and one of 9z a tenth, so details that differ between
            // the colours pull little on the shift.
            const double w = 1.0 / (r * r + 1.0);
            const double ws2 = w * s * s;
            a11 += ws2 * gx[i] * gx[i];
            a12 += ws2 * gx[i] * gy[i];
            a22 += ws2 * gy[i] * gy[i];
            b1 += w * s * e[i] * gx[i];
            b2 += w * s * e[i] * gy[i];
        }
        const double a21 = a12;

        // 2 x 2 elimination with row pivoting.
        const bool first_row = std::fabs(a21) < std::fabs(a11);
        // The row with the larger first coefficient becomes the pivot row (p1, p2, pb) and the
        // other (o1, o2, ob) is reduced by it.
        const double p1 = first_row ? a11 : a21, p2 = first_row ? a12 : a22, pb = first_row ? b1 : b2;
        double o2 = first_row ? a22 : a12, ob = first_row ? b2 : b1;
        const double o1 = first_row ? a21 : a11;
        if (p1 != 0) {
            const double f = o1 / p1;
            o2 -= f * p2;
            ob -= f * pb;
        }
        // A zero pivot gives a zero step instead of a division by zero. A window without gradients
        // can therefore count as converged, but its uncertainty is then not finite and accepted
        // turns it down.
        const double step_y = o2 != 0 ? ob / o2 : 0.0;
        const double step_x = p1 != 0 ? (pb - p2 * step_y) / p1 : 0.0;

        d.first += clamp_unit(step_x);
        d.second += clamp_unit(step_y);

        // Tests the steps before clamping, so a step that was cut to one pixel cannot pass for
        // convergence.
        if (std::max(std::fabs(step_x), std::fabs(step_y)) < 0.002) {
            test_seam::ChannelMeasure m;
            m.converged = true;
            m.shift = d;
            // The correlation, gain and uncertainty belong to the position before this last step,
            // which moved it by less than 0.002 px along each axis.
            m.correlation = sgc / std::sqrt(sgg * scc);
            m.gain = s;
            // The root of the trace of the inverse normal matrix, scaled by the noise z: weak
            // gradients in one direction alone are enough to make it large.
            m.uncertainty = z * std::sqrt((a11 + a22) / (a11 * a22 - a12 * a21));
            return m;
        }
    }
    return {};
}

// The shift when the measurement passes every test.
std::optional<std::pair<double, double>> accepted(const test_seam::ChannelMeasure& m) {
    const double length = std::sqrt(m.shift.first * m.shift.first + m.shift.second * m.shift.second);
    // A NaN in any figure makes its comparison false, so such a measurement is refused as well.
    if (m.converged && m.correlation > 0.9 && m.gain > 0 && m.uncertainty < 0.01 && length < 10) return m.shift;
    return std::nullopt;
}

struct Pair {
    double x, y;    // window centre
    double dx, dy;  // measured displacement
};

struct Fit {
    CubicWarp model;
    std::vector<float> residuals;  // of the last iteration
};

// Reweighted least squares of the ten-term model through the measured pairs.
Fit fit_warp(const std::vector<Pair>& pairs, const CubicWarp& start) {
    // The start model hands on its centre and scale; its coefficients are solved afresh in the
    // first iteration. The terms can be computed once because centre and scale stay fixed.
    Fit fit{start, std::vector<float>(pairs.size(), 0.0f)};
    std::vector<double> weight(pairs.size(), 1.0);
    std::vector<std::array<double, 10>> terms;
    terms.reserve(pairs.size());
    for (const Pair& p : pairs) terms.push_back(warp_terms(start, p.x, p.y));

    for (int iteration = 0; iteration < kFitIterations; ++iteration) {
        std::array<std::array<double, 10>, 10> a{};
        std::array<double, 10> bx{}, by{};
        for (size_t k = 0; k < pairs.size(); ++k) {
            const auto& t = terms[k];
            const double w = weight[k];
            for (size_t r = 0; r < 10; ++r) {
                const double wt = w * t[r];
                for (size_t c = 0; c < 10; ++c) a[r][c] += wt * t[c];
                bx[r] += wt * pairs[k].dx;
                by[r] += wt * pairs[k].dy;
            }
        }
        // A whisper on the constant and linear terms, a firmer hold on the curved ones,
        // which the windows near the corners would otherwise swing.
        for (size_t r = 0; r < 10; ++r) a[r][r] += r < 3 ? 1e-9 : 0.02;
        // dx and dy share one matrix because a pair has a single weight for both directions.
        fit.model.cx = solve_linear<10>(a, bx);
        fit.model.cy = solve_linear<10>(a, by);

        for (size_t k = 0; k < pairs.size(); ++k) {
            const auto [mx, my] = eval_cubic_warp(fit.model, pairs[k].x, pairs[k].y);
            const double ex = pairs[k].dx - mx, ey = pairs[k].dy - my;
            const double r = std::sqrt(ex * ex + ey * ey);
            fit.residuals[k] = static_cast<float>(r);
            const double q = r / 0.1;
            // A pair 0.1 px off the model counts half in the next iteration, one 0.3 px off a
            // tenth. The first iteration weighs the pairs equally.
            weight[k] = 1.0 / (q * q + 1.0);
        }
    }
    return fit;
}

// The model of channel c (0 red, 2 blue) of a line-up; green has none.
const CubicWarp& model_of(const LineUp& lineup, size_t c) { return c == 0 ? lineup.red : lineup.blue; }

}  // namespace

CubicWarp zero_warp(size_t width, size_t height) {
    CubicWarp m;
    m.centre_x = static_cast<double>(width) / 2.0;
    m.centre_y = static_cast<double>(height) / 2.0;
    // Half the width serves both axes, so u and v measure the same distance. In a 6000 x 4000
    // picture u runs from -1 to 1 and v from about -0.67 to 0.67.
    m.scale = static_cast<double>(width) / 2.0;
    return m;
}

std::array<double, 10> warp_terms(const CubicWarp& m, double x, double y) {
    const double u = (x - m.centre_x) / m.scale;
    const double v = (y - m.centre_y) / m.scale;
    // The order is tied to the coefficients in cx and cy, and fit_warp relies on the constant and
    // linear terms being the first three.
    return {1.0, u, v, u * u, u * v, v * v, u * u * u, u * u * v, u * v * v, v * v * v};
}

std::pair<double, double> eval_cubic_warp(const CubicWarp& m, double x, double y) {
    const auto t = warp_terms(m, x, y);
    double dx = 0, dy = 0;
    for (size_t k = 0; k < 10; ++k) {
        dx += m.cx[k] * t[k];
        dy += m.cy[k] * t[k];
    }
    return {dx, dy};
}

std::vector<float> warp_magnitudes(const CubicWarp& model, const std::vector<std::pair<double, double>>& points) {
    std::vector<float> out;
    out.reserve(points.size());
    for (const auto& [x, y] : points) {
        const auto [dx, dy] = eval_cubic_warp(model, x, y);
        out.push_back(static_cast<float>(std::sqrt(dx * dx + dy * dy)));
    }
    return out;
}

float median_value(std::vector<float> values) {
    if (values.empty()) return 0.0f;
    // nth_element reorders the values, which is why they are taken by value. Of 1, 2, 3 and 4 the
    // result is 3.
    auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), mid, values.end(), total_less);
    return *mid;
}

std::vector<std::pair<size_t, size_t>> sample_positions(size_t width, size_t height) {
    QUIRN_ASSERT(width >= kWindow + 40 && height >= kWindow + 40, "sample_positions: picture too small");
    // About one window per 360 pixels, but at least 10, so that the divisors below are never zero
    // and a small picture still yields enough windows, which then overlap.
    const size_t rows = std::clamp<size_t>(height / 360, 10, 36);
    const size_t columns = std::clamp<size_t>(width / 360, 10, 36);
    std::vector<std::pair<size_t, size_t>> out;
    out.reserve(rows * columns);
    for (size_t i = 0; i < rows; ++i) {
        // Spreads the windows evenly with 20 pixels free at both ends. At a height of 1024 the ten
        // tops run from 20 to 748, and the last window ends at 1004. Multiplying before dividing
        // keeps the last one exact.
        const size_t top = 20 + i * (height - 296) / (rows - 1);
        for (size_t j = 0; j < columns; ++j) out.emplace_back(top, 20 + j * (width - 296) / (columns - 1));
    }
    return out;
}

test_seam::WindowMeasure test_seam::measure_window(std::pair<size_t, size_t> origin, const CubicWarp& red,
                                                   const CubicWarp& blue, const ColorDng& dng) {
    // Origins are (top, left), whereas channel_window and the models take x first.
    const auto [top, left] = origin;
    WindowMeasure out;
    out.x = static_cast<double>(left) + 128.0;
    out.y = static_cast<double>(top) + 128.0;

    std::array<Plane, 3> windows;
    for (size_t c = 0; c < 3; ++c) {
        windows[c] = channel_window(dng, c, left, top, kWindow, kWindow);
        // Near clipping the channels no longer follow one another.
        for (float v : windows[c].data)
            if (v > 0.95f) {
                out.clipped = true;
                return out;
            }
    }

    // All three channels pass through the same band_pass, so like is compared with like. The
    // gradients must be taken before g is moved into its spline coefficients.
    Plane g = band_pass(windows[1]);
    Gradients grad = gradients(g);
    const ColorImage green(spline_coefficients(std::move(g)), spline_coefficients(std::move(grad.horizontal)),
                           spline_coefficients(std::move(grad.vertical)));

    // The search starts where the current model puts the window's centre: at zero in the first
    // pass, close to the answer in the second.
    out.red = measure_channel(green, band_pass(windows[0]), eval_cubic_warp(red, out.x, out.y));
    out.blue = measure_channel(green, band_pass(windows[2]), eval_cubic_warp(blue, out.x, out.y));
    return out;
}

WindowShift measure_window_shift(std::pair<size_t, size_t> origin, const CubicWarp& red, const CubicWarp& blue,
                                 const ColorDng& dng) {
    const test_seam::WindowMeasure m = test_seam::measure_window(origin, red, blue, dng);
    WindowShift shift;
    shift.x = m.x;
    shift.y = m.y;
    if (m.clipped) return shift;
    // Red and blue are tested separately, so a window may serve one model and not the other.
    shift.red = accepted(m.red);
    shift.blue = accepted(m.blue);
    return shift;
}

std::optional<LineUp> line_up_colors(const ColorDng& dng) {
    const size_t width = dng.width, height = dng.height;
    // Also keeps the size assertion in sample_positions from being reached.
    if (width < 1024 || height < 1024) return std::nullopt;
    const auto origins = sample_positions(width, height);

    CubicWarp red = zero_warp(width, height), blue = zero_warp(width, height);
    std::vector<float> lengths;
    double remaining = 0;
    for (int pass = 0; pass < 2; ++pass) {
        // The windows of a pass are measured with the same two models, which change only after the
        // results are in.
        const std::vector<WindowShift> shifts = parallel_map(
            origins.size(), [&](size_t i) { return measure_window_shift(origins[i], red, blue, dng); });
        for (size_t c : {size_t{0}, size_t{2}}) {
            std::vector<Pair> pairs;
            for (const WindowShift& s : shifts) {
                const auto& d = c == 0 ? s.red : s.blue;
                if (d) pairs.push_back({s.x, s.y, d->first, d->second});
            }
            // Counted per channel and in both passes: too few windows for one channel give up the
            // whole line-up.
            if (pairs.size() < kMinWindows) return std::nullopt;
            CubicWarp& model = c == 0 ? red : blue;
            Fit fit = fit_warp(pairs, model);
            model = fit.model;
            // The report's figures come from the final models alone. `remaining` is the worse of
            // the two channels' median residuals, and the lengths of both are pooled.
            if (pass == 1) {
                remaining = std::max(remaining, static_cast<double>(median_value(std::move(fit.residuals))));
                std::vector<std::pair<double, double>> centres;
                for (const Pair& p : pairs) centres.emplace_back(p.x, p.y);
                const auto m = warp_magnitudes(model, centres);
                lengths.insert(lengths.end(), m.begin(), m.end());
            }
        }
    }

    LineUp out{red, blue, 0, 0, remaining};
    out.largest = lengths.empty() ? 0.0 : *std::max_element(lengths.begin(), lengths.end(), total_less);
    out.typical = median_value(std::move(lengths));
    // Written as a negation so that a NaN figure is refused too.
    if (!(out.remaining < 0.25 && static_cast<float>(out.largest) < 10.0f)) return std::nullopt;
    return out;
}

size_t leading_channel(const std::array<float, 3>& w) {
    // With weights 0.4, 0.4, 0.2 green leads; with 0.2, 0.4, 0.4 blue does.
    size_t lead = total_less(w[1], w[0]) ? 0 : 1;
    if (!total_less(w[2], w[lead])) lead = 2;
    return lead;
}

Plane shift_channel(const Plane& coefficients, float low, float high, const Plane& grid_dx, const Plane& grid_dy,
                    size_t x0, size_t y0, size_t w, size_t h, size_t left, size_t top) {
    Plane out(w, h);
    for (size_t y = 0; y < h; ++y) {
        const float gy = static_cast<float>(y) / static_cast<float>(kGridStep);
        float* row = out.row(y);
        for (size_t x = 0; x < w; ++x) {
            const float gx = static_cast<float>(x) / static_cast<float>(kGridStep);
            const float dx = interpolate_linear(grid_dx, gy, gx);
            const float dy = interpolate_linear(grid_dy, gy, gx);
            // Turns a tile pixel into a position in the source window. With x0 = 512 and left =
            // 488, tile column 0 reads at 24 + dx.
            const float v = interpolate(coefficients, static_cast<float>(y0 + y - top) + dy,
                                        static_cast<float>(x0 + x - left) + dx);
            // Within the source's own range, so the resampling adds no overshoot at edges.
            row[x] = v < low ? low : (v > high ? high : v);
        }
    }
    return out;
}

std::array<Plane, 3> lined_up_tile(const ColorDng& dng, const LineUp& lineup, size_t lead, size_t x0, size_t y0,
                                   size_t w, size_t h) {
    std::array<Plane, 3> out;
    out[lead] = channel_window(dng, lead, x0, y0, w, h);
    // A grid point is needed past the last pixel: for 512 pixels, column 511 lies between points
    // 31 and 32, and there are 34.
    const size_t rows = h / kGridStep + 2, columns = w / kGridStep + 2;
    for (size_t i = 0; i < 3; ++i) {
        if (i == lead) continue;
        Plane gdx(columns, rows), gdy(columns, rows);
        for (size_t b = 0; b < rows; ++b) {
            for (size_t a = 0; a < columns; ++a) {
                const double qx = static_cast<double>(x0 + kGridStep * a);
                const double qy = static_cast<double>(y0 + kGridStep * b);
                std::pair<double, double> dk{0.0, 0.0};
                if (lead != 1) dk = eval_cubic_warp(model_of(lineup, lead), qx, qy);
                double dx = dk.first, dy = dk.second;
                if (i != 1) {
                    // The pixel of channel i whose content lies in green where lead's q does.
                    const double p0x = qx + dk.first, p0y = qy + dk.second;
                    double px = p0x, py = p0y;
                    // Looks for p with p + d(p) = p0 by repeating p = p0 - d(p), which settles
                    // quickly because the displacement changes slowly across the picture. If lead
                    // red has a constant dx of 2 and blue one of -1, q = 100 lies at 102 in green
                    // and at 103 in blue, so the grid stores 3.
                    for (int k = 0; k < 3; ++k) {
                        const auto di = eval_cubic_warp(model_of(lineup, i), px, py);
                        px = p0x - di.first;
                        py = p0y - di.second;
                    }
                    dx = px - qx;
                    dy = py - qy;
                }
                gdx.at(a, b) = static_cast<float>(dx);
                gdy.at(a, b) = static_cast<float>(dy);
            }
        }
        // The comparison comes first because the unsigned subtraction would wrap near the left and
        // top edges.
        const size_t left = x0 >= kTileMargin ? x0 - kTileMargin : 0;
        const size_t top = y0 >= kTileMargin ? y0 - kTileMargin : 0;
        const size_t right = std::min(dng.width, x0 + w + kTileMargin);
        const size_t bottom = std::min(dng.height, y0 + h + kTileMargin);
        Plane source = channel_window(dng, i, left, top, right - left, bottom - top);
        // The range must come from the samples, before they are replaced by spline coefficients,
        // which may lie outside it.
        float low = INFINITY, high = -INFINITY;
        for (float v : source.data) {
            if (std::isnan(v)) continue;
            low = std::min(low, v);
            high = std::max(high, v);
        }
        const Plane coefficients = spline_coefficients(std::move(source));
        out[i] = shift_channel(coefficients, low, high, gdx, gdy, x0, y0, w, h, left, top);
    }
    return out;
}

}  // namespace quirn
