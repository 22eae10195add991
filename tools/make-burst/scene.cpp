// The procedural scenes: the test chart and the unrelated texture.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "burst.hpp"

namespace quirn::burst {
namespace {

// Computes light at continuous photosite coordinates, so a frame can be sampled at whatever
// sub-photosite position its motion asks for. The chart and the unrelated texture are pure
// functions of position, channel and seed, so repeated calls agree exactly. PhotoScene reads
// stored pixels instead, and Moved and Fringed wrap another scene by changing the point that is
// looked up. chart_areas() repeats the chart's layout as rectangles, so the geometry in Chart and
// there must change together.
constexpr double kPi = std::numbers::pi;

// The splitmix64 step: neighbouring inputs give unrelated outputs. Unsigned arithmetic wraps, so
// overflow is intended.
uint64_t mix64(uint64_t z) {
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// A value in [0, 1) fixed by a lattice point and a seed.
double lattice(int64_t i, int64_t j, uint64_t seed) {
    // Negative lattice indices wrap to large unsigned values, which hash like the others.
    const uint64_t h = mix64(seed + static_cast<uint64_t>(i) * 0x9e3779b97f4a7c15ULL +
                             static_cast<uint64_t>(j) * 0xc2b2ae3d27d4eb4fULL);
    // Keeps the top 53 bits, the precision of a double, so the largest result is 1 - 2^-53 and 1
    // is never reached.
    return static_cast<double>(h >> 11) * 0x1.0p-53;
}

// Smooth value noise of wavelength `wave` photosites, in [0, 1).
double value_noise(double x, double y, double wave, uint64_t seed) {
    const double fx = x / wave, fy = y / wave;
    // floor, not truncation, so cells keep their size across zero: fx = -0.25 lies in cell -1 at
    // tx = 0.75.
    const double ix = std::floor(fx), iy = std::floor(fy);
    double tx = fx - ix, ty = fy - iy;
    // Smoothstep: the slope is zero at both ends, so the noise has no creases along the lattice
    // lines.
    tx = tx * tx * (3 - 2 * tx);
    ty = ty * ty * (3 - 2 * ty);
    const auto i = static_cast<int64_t>(ix), j = static_cast<int64_t>(iy);
    const double a = lattice(i, j, seed), b = lattice(i + 1, j, seed);
    const double c = lattice(i, j + 1, seed), d = lattice(i + 1, j + 1, seed);
    return (a + (b - a) * tx) * (1 - ty) + (c + (d - c) * tx) * ty;
}

// Several octaves of value noise, wavelengths from `coarse` down to `fine` photosites.
double octaves(double x, double y, double coarse, double fine, uint64_t seed) {
    double sum = 0, weight = 0, amp = 1;
    // From 32 down to 2 this runs for 32, 16, 8, 4 and 2 with weights 1, 0.7, 0.49, 0.343 and
    // 0.2401. coarse must not be below fine, or weight stays 0 and the result is 0 / 0.
    for (double w = coarse; w >= fine; w /= 2, amp *= 0.7) {
        // The wavelength is mixed into the seed so that the octaves do not share lattice values,
        // which would line up near the origin.
        sum += amp * value_noise(x, y, w, seed + static_cast<uint64_t>(w * 16));
        weight += amp;
    }
    // Dividing by the weights brings the sum back to [0, 1) for any number of octaves.
    return sum / weight;
}

using Rgb = std::array<double, 3>;

// Linear light of a ColorChecker-like set of patches.
constexpr std::array<Rgb, 12> kPatches = {{
    {0.17, 0.08, 0.05}, {0.54, 0.30, 0.22}, {0.12, 0.20, 0.34}, {0.10, 0.15, 0.05},
    {0.24, 0.22, 0.43}, {0.13, 0.51, 0.41}, {0.68, 0.20, 0.03}, {0.07, 0.11, 0.39},
    {0.54, 0.09, 0.12}, {0.11, 0.04, 0.14}, {0.33, 0.50, 0.05}, {0.72, 0.36, 0.02},
}};
// Periods in photosites. A period of 2 is the finest that one sample per photosite can represent;
// 1.5 lies beyond it.
constexpr std::array<double, 8> kBarPeriods = {12, 8, 6, 4, 3, 2.5, 2, 1.5};
constexpr std::array<double, 5> kCheckerSizes = {4, 3, 2, 1.5, 1};
constexpr std::array<double, 5> kLineWidths = {0.5, 1, 1.5, 2, 3};
constexpr double kDark = 0.06, kLight = 0.8;

// Swings between 0.06 and 0.80, the same levels as kDark and kLight.
double sine_bar(double t, double period) { return 0.43 + 0.37 * std::cos(2 * kPi * t / period); }

// A grid of 4 x 3 cells, numbered row by row from 0 to 11, each with a margin of 4 % of the
// shorter cell side. At 2048 x 1536 a cell is 512 x 512, the margin 20.48 and the inner square
// 471.04 wide. locate() finds the cell and cell() draws it in inner coordinates.
class Chart : public Scene {
public:
    Chart(size_t width, size_t height)
        : cell_w_(static_cast<double>(width) / 4), cell_h_(static_cast<double>(height) / 3),
          margin_(0.04 * std::min(cell_w_, cell_h_)) {}

    std::string name() const override { return "chart"; }

    double value(double x, double y, size_t c) const override {
        Place p;
        return locate(x, y, p) ? cell(p.index, p.x, p.y, p.w, p.h, c) : kChartBackground;
    }

    // Must equal three calls of value(); it only saves work. The grey cells ignore the channel, so
    // one evaluation serves all three.
    std::array<double, 3> rgb(double x, double y) const override {
        Place p;
        if (!locate(x, y, p)) return {kChartBackground, kChartBackground, kChartBackground};
        if (p.index < 5 || p.index > 8) {  // the grey cells
            const double v = cell(p.index, p.x, p.y, p.w, p.h, 0);
            return {v, v, v};
        }
        if (p.index == 8) {
            // The luminance is the costly part and does not depend on the channel. Its arguments
            // must match those of case 8 in cell(), or rgb() and value() would disagree.
            const double lum = octaves(p.x, p.y, 32, 2, 11);
            return {texture(p.x, p.y, lum, 0), texture(p.x, p.y, lum, 1), texture(p.x, p.y, lum, 2)};
        }
        return {cell(p.index, p.x, p.y, p.w, p.h, 0), cell(p.index, p.x, p.y, p.w, p.h, 1),
                cell(p.index, p.x, p.y, p.w, p.h, 2)};
    }

private:
    // A position inside a cell: the cell's number and the position in its inner square.
    struct Place {
        int index = 0;
        double x = 0, y = 0, w = 0, h = 0;
    };

    // Returns false outside the chart and in a cell's margin, where the caller uses the
    // background. On true, 0 <= x < w and 0 <= y < h hold in p, which cell() relies on.
    bool locate(double x, double y, Place& p) const {
        if (x < 0 || y < 0) return false;
        const double col = std::floor(x / cell_w_), row = std::floor(y / cell_h_);
        if (col > 3 || row > 2) return false;
        p.x = x - col * cell_w_ - margin_;
        p.y = y - row * cell_h_ - margin_;
        p.w = cell_w_ - 2 * margin_;
        p.h = cell_h_ - 2 * margin_;
        p.index = static_cast<int>(row) * 4 + static_cast<int>(col);
        return p.x >= 0 && p.y >= 0 && p.x < p.w && p.y < p.h;
    }

    // chroma lies in [0, 1), so the factor on lum runs from 0.6 to 1.4. The product can reach
    // about 1.1, hence the clamp. The seed differs per channel, which gives the texture its
    // colour.
    static double texture(double x, double y, double lum, size_t c) {
        const double chroma = octaves(x, y, 64, 8, 23 + c * 101);
        return std::clamp(0.05 + 0.75 * lum * (0.6 + 0.8 * chroma), 0.0, 0.95);
    }

    static double cell(int index, double x, double y, double w, double h, size_t c) {
        const double cx = w / 2, cy = h / 2;
        const double side = std::min(w, h);
        switch (index) {
        case 0: {  // Siemens star of 64 spokes
            const double dx = x - cx, dy = y - cy;
            // Compares squared lengths: sqrt(0.23) is about 0.48, so the star's radius is 0.48 of
            // the side.
            if (dx * dx + dy * dy > 0.23 * side * side) return kChartBackground;
            // The sign of the sine splits the turn into 64 light and 64 dark wedges. Their period
            // shrinks with the radius towards the centre.
            return std::sin(64 * std::atan2(dy, dx)) >= 0 ? kLight : kDark;
        }
        case 1:
        case 2: {  // sine bars, varying along x (cell 1) or along y (cell 2), in strips
            const bool across = index == 1;
            const double along = across ? y : x, extent = across ? h : w;
            const double strip = extent / kBarPeriods.size();
            // The min() covers rounding: a position just below the far edge could divide to
            // exactly 8, one past the last strip.
            const auto k = std::min<size_t>(static_cast<size_t>(along / strip), kBarPeriods.size() - 1);
            const double in = along - static_cast<double>(k) * strip;
            // Leaves a tenth of the strip blank on either side; chart_areas() uses the same 0.1
            // and 0.8.
            if (in < 0.1 * strip || in > 0.9 * strip) return kChartBackground;
            return sine_bar(across ? x : y, kBarPeriods[k]);
        }
        case 3: {  // zone plate up to 0.75 cycles per photosite at its rim
            const double r = 0.48 * side;
            const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
            if (d2 > r * r) return kChartBackground;
            // The phase grows with the squared distance, so the local frequency is 0.75 * d / r
            // cycles per photosite: 0 at the centre, 0.5 at two thirds of the radius and 0.75 at
            // the rim.
            return 0.43 + 0.37 * std::cos(kPi * d2 * 0.75 / r);
        }
        case 4: {  // a light square turned by 5 degrees on a dark ground
            const double a = 5 * kPi / 180, ca = std::cos(a), sa = std::sin(a);
            // Turns the point into the square's own axes, so that the test below is a plain box
            // test.
            const double u = (x - cx) * ca + (y - cy) * sa, v = -(x - cx) * sa + (y - cy) * ca;
            const double half = 0.3 * side;
            return std::fabs(u) <= half && std::fabs(v) <= half ? 0.75 : 0.08;
        }
        case 5: {  // colour edges 5 degrees off vertical (top) and off horizontal (bottom)
            // tan(5 degrees) is about 0.0875, so the edge shifts by one photosite every 11.4 rows
            // and meets the grid at many different phases. The upper edge passes through (cx, h /
            // 4), the lower one through (cx, 3h / 4).
            const double t = std::tan(5 * kPi / 180);
            if (y < h / 2) {
                const bool left = (x - cx) < t * (y - h / 4);
                static constexpr Rgb red = {0.7, 0.08, 0.06}, cyan = {0.06, 0.45, 0.6};
                return (left ? red : cyan)[c];
            }
            const bool above = (y - 3 * h / 4) < -t * (x - cx);
            static constexpr Rgb yellow = {0.7, 0.62, 0.08}, blue = {0.05, 0.08, 0.5};
            return (above ? yellow : blue)[c];
        }
        case 6: {  // 4 x 3 flat colour patches
            const double pw = w / 4, ph = h / 3;
            const auto i = std::min<size_t>(static_cast<size_t>(x / pw), 3);
            const auto j = std::min<size_t>(static_cast<size_t>(y / ph), 2);
            const double px = x - static_cast<double>(i) * pw, py = y - static_cast<double>(j) * ph;
            // The 8 % border matches the 0.08 and 0.84 of the "patch" areas.
            if (px < 0.08 * pw || px > 0.92 * pw || py < 0.08 * ph || py > 0.92 * ph)
                return kChartBackground;
            return kPatches[j * 4 + i][c];
        }
        case 7: {  // smooth ramps: grey, hue, and a soft blob
            const double t = x / w;
            // The grey ramp runs from 0.01 at the left to 0.85 at the right.
            if (y < h / 3) return 0.01 + 0.84 * t;
            // The channels are a third of a turn apart, so their sum stays at 1.2 while the hue
            // goes round. At t = 0 red is 0.7, green and blue are 0.25.
            if (y < 2 * h / 3)
                return 0.1 + 0.3 * (1 + std::cos(2 * kPi * (t - static_cast<double>(c) / 3)));
            // Centred in the bottom third; the peak is 0.68 over a ground of 0.08.
            const double dx = x - cx, dy = y - 5 * h / 6, s = h / 8;
            return 0.08 + 0.6 * std::exp(-(dx * dx + dy * dy) / (2 * s * s));
        }
        case 8:  // fine texture: luminance with slower colour
            return texture(x, y, octaves(x, y, 32, 2, 11), c);
        case 9: {  // checkerboards of squares of 4 down to 1 photosite, in columns
            const double cw = w / kCheckerSizes.size();
            const auto k = std::min<size_t>(static_cast<size_t>(x / cw), kCheckerSizes.size() - 1);
            const double in = x - static_cast<double>(k) * cw;
            if (in < 0.08 * cw || in > 0.92 * cw) return kChartBackground;
            const double s = kCheckerSizes[k];
            // Adding the two whole square numbers and testing the lowest bit alternates the colour
            // in both directions.
            const auto parity = static_cast<int64_t>(std::floor(in / s) + std::floor(y / s));
            return (parity & 1) ? kLight : kDark;
        }
        case 10: {  // grey step wedge of 3 x 2 flat patches
            const double pw = w / 3, ph = h / 2;
            const auto i = std::min<size_t>(static_cast<size_t>(x / pw), 2);
            const auto j = std::min<size_t>(static_cast<size_t>(y / ph), 1);
            const double px = x - static_cast<double>(i) * pw, py = y - static_cast<double>(j) * ph;
            if (px < 0.06 * pw || px > 0.94 * pw || py < 0.06 * ph || py > 0.94 * ph)
                return kChartBackground;
            return kChartWedge[j * 3 + i];
        }
        case 11: {  // thin light lines on dark: vertical above, horizontal below
            const bool vertical = y < h / 2;
            const double along = vertical ? x : y - h / 2, extent = vertical ? w : h / 2;
            const double slot = extent / kLineWidths.size();
            const auto k = std::min<size_t>(static_cast<size_t>(along / slot), kLineWidths.size() - 1);
            const double centre = (static_cast<double>(k) + 0.5) * slot;
            // The line is centred in its slot. One of width 0.5 covers only part of a photosite,
            // so its light there depends on how finely the photosite is sampled.
            return std::fabs(along - centre) <= kLineWidths[k] / 2 ? kLight : kDark;
        }
        default:
            return kChartBackground;
        }
    }

    double cell_w_, cell_h_, margin_;
};

// Six octaves from 96 down to 3 photosites with a separate seed per channel, giving values from
// 0.05 up to 0.75.
class Other : public Scene {
public:
    explicit Other(uint64_t seed) : seed_(seed) {}
    std::string name() const override { return "other"; }
    double value(double x, double y, size_t c) const override {
        return 0.05 + 0.7 * octaves(x, y, 96, 3, seed_ * 7919 + c * 31);
    }

private:
    uint64_t seed_;
};

}  // namespace

std::unique_ptr<Scene> chart_scene(size_t width, size_t height) {
    return std::make_unique<Chart>(width, height);
}

// Lists the areas in photosites of the reference: name, left, top, width, height, then the bar
// period (0 where there is none) and the flat colour where there is one. Only cells with something
// to measure appear, and names such as "patch" occur repeatedly.
std::vector<ChartArea> chart_areas(size_t width, size_t height) {
    const double cw = static_cast<double>(width) / 4, ch = static_cast<double>(height) / 3;
    const double m = 0.04 * std::min(cw, ch), iw = cw - 2 * m, ih = ch - 2 * m;
    // The inner square of cell (col, row) starts here.
    auto ox = [&](int col) { return col * cw + m; };
    auto oy = [&](int row) { return row * ch + m; };
    std::vector<ChartArea> out;
    const double side = std::min(iw, ih);
    out.push_back({"star", ox(0), oy(0), iw, ih});
    for (size_t k = 0; k < kBarPeriods.size(); ++k) {
        const double strip = ih / kBarPeriods.size(), band = iw / kBarPeriods.size();
        // For 2048 x 1536 and k = 0: strip = 58.88, so the area starts at y = 20.48 + 5.888 =
        // 26.368 and is 47.104 high, just inside the blank borders that cell() leaves.
        out.push_back({"bars-x", ox(1), oy(0) + (static_cast<double>(k) + 0.1) * strip, iw, 0.8 * strip,
                       kBarPeriods[k]});
        out.push_back({"bars-y", ox(2) + (static_cast<double>(k) + 0.1) * band, oy(0), 0.8 * band, ih,
                       kBarPeriods[k]});
    }
    out.push_back({"zone-plate", ox(3) + iw / 2 - 0.48 * side, oy(0) + ih / 2 - 0.48 * side,
                   0.96 * side, 0.96 * side});
    // The box has the size of the square before its turn by 5 degrees, so the box corners and the
    // turned outline do not coincide.
    out.push_back({"square", ox(0) + iw / 2 - 0.3 * side, oy(1) + ih / 2 - 0.3 * side, 0.6 * side,
                   0.6 * side, 0, {0.75, 0.75, 0.75}});
    for (size_t j = 0; j < 3; ++j)
        for (size_t i = 0; i < 4; ++i) {
            const double pw = iw / 4, ph = ih / 3;
            out.push_back({"patch", ox(2) + (static_cast<double>(i) + 0.08) * pw,
                           oy(1) + (static_cast<double>(j) + 0.08) * ph, 0.84 * pw, 0.84 * ph, 0,
                           kPatches[j * 4 + i]});
        }
    for (size_t j = 0; j < 2; ++j)
        for (size_t i = 0; i < 3; ++i) {
            // The same row-major index and 6 % border as case 10 of cell().
            const double pw = iw / 3, ph = ih / 2, v = kChartWedge[j * 3 + i];
            out.push_back({"wedge", ox(2) + (static_cast<double>(i) + 0.06) * pw,
                           oy(2) + (static_cast<double>(j) + 0.06) * ph, 0.88 * pw, 0.88 * ph, 0,
                           {v, v, v}});
        }
    return out;
}

std::unique_ptr<Scene> other_scene(uint64_t seed) { return std::make_unique<Other>(seed); }

PhotoScene::PhotoScene(std::string name, size_t width, size_t height, std::vector<float> rgb)
    : name_(std::move(name)), width_(width), height_(height), rgb_(std::move(rgb)) {
    // Tests the members, because the parameter rgb was already moved from. The size_t - 1 in
    // value() and average() needs the sides to be above 0.
    QUIRN_ASSERT(width_ > 0 && height_ > 0 && rgb_.size() == width_ * height_ * 3,
                 "photo size does not match its pixels");
}

double PhotoScene::value(double x, double y, size_t c) const {
    // Pixel i covers [i - 1/2, i + 1/2); the edge pixels go on past the picture.
    const double fx = std::floor(x + 0.5), fy = std::floor(y + 0.5);
    const auto last_x = static_cast<double>(width_ - 1), last_y = static_cast<double>(height_ - 1);
    // Clamped while still a double: converting a negative double to size_t is undefined.
    const auto ix = static_cast<size_t>(std::clamp(fx, 0.0, last_x));
    const auto iy = static_cast<size_t>(std::clamp(fy, 0.0, last_y));
    return pixel(ix, iy, c);
}

// The exact mean of value() over a square of one pixel side centred at (x, y). Since value() is
// constant within each pixel, the overlap areas are the bilinear weights: at x = 2.25 the square
// takes 0.75 of column 2 and 0.25 of column 3.
double PhotoScene::average(double x, double y, size_t c) const {
    const double fx = std::floor(x), fy = std::floor(y);
    const double tx = x - fx, ty = y - fy;
    const auto last_x = static_cast<double>(width_ - 1), last_y = static_cast<double>(height_ - 1);
    const auto x0 = static_cast<size_t>(std::clamp(fx, 0.0, last_x));
    // Clamped separately from x0, so past the border both columns are the edge pixel and the blend
    // returns its value.
    const auto x1 = static_cast<size_t>(std::clamp(fx + 1, 0.0, last_x));
    const auto y0 = static_cast<size_t>(std::clamp(fy, 0.0, last_y));
    const auto y1 = static_cast<size_t>(std::clamp(fy + 1, 0.0, last_y));
    const double top = pixel(x0, y0, c) + (pixel(x1, y0, c) - static_cast<double>(pixel(x0, y0, c))) * tx;
    const double bottom = pixel(x0, y1, c) + (pixel(x1, y1, c) - static_cast<double>(pixel(x0, y1, c))) * tx;
    return top + (bottom - top) * ty;
}

namespace {

// Shows the base scene with a patch displaced. It keeps a reference, so the base must outlive it,
// and its own copy of the object. rgb() and average() are forwarded as well, so the base's faster
// or exact versions stay in use.
class Moved : public Scene {
public:
    Moved(const Scene& base, const MovingObject& object) : base_(base), object_(object) {}
    double value(double x, double y, size_t c) const override {
        const auto [sx, sy] = source(x, y);
        return base_.value(sx, sy, c);
    }
    std::array<double, 3> rgb(double x, double y) const override {
        const auto [sx, sy] = source(x, y);
        return base_.rgb(sx, sy);
    }
    std::string name() const override { return base_.name(); }
    bool exact_average() const override { return base_.exact_average(); }
    double average(double x, double y, size_t c) const override {
        const auto [sx, sy] = source(x, y);
        return base_.average(sx, sy, c);
    }

private:
    std::pair<double, double> source(double x, double y) const {
        // Maps backwards: the point seen at (x, y) is taken from where the patch's content was, so
        // the displacement is subtracted.
        if (object_.covers(x, y)) return {x - object_.dx, y - object_.dy};
        return {x, y};
    }
    const Scene& base_;
    MovingObject object_;
};

// Magnifies red and blue about (cx, cy) and leaves green alone. rgb() is not forwarded to the
// base, because that would read all three channels at one point and lose the fringe. The base is
// held by reference and must outlive this scene.
class Fringed : public Scene {
public:
    Fringed(const Scene& base, double red, double blue, double cx, double cy)
        : base_(base), factor_{red, 1.0, blue}, cx_(cx), cy_(cy) {}
    double value(double x, double y, size_t c) const override {
        // Dividing the distance makes the channel larger: with factor 1.0012, red seen 1001.2
        // photosites from the centre is read at 1000, so detail moves outwards by 1.2. The factors
        // must not be 0.
        return base_.value(cx_ + (x - cx_) / factor_[c], cy_ + (y - cy_) / factor_[c], c);
    }
    std::string name() const override { return base_.name(); }
    bool exact_average() const override { return base_.exact_average(); }
    double average(double x, double y, size_t c) const override {
        return base_.average(cx_ + (x - cx_) / factor_[c], cy_ + (y - cy_) / factor_[c], c);
    }

private:
    const Scene& base_;
    std::array<double, 3> factor_;
    double cx_, cy_;
};

}  // namespace

// The result refers to scene without owning it; the caller keeps scene alive for as long as the
// result is used.
std::unique_ptr<Scene> moved_scene(const Scene& scene, const MovingObject& object) {
    return std::make_unique<Moved>(scene, object);
}

std::unique_ptr<Scene> fringed_scene(const Scene& scene, double red, double blue, double cx, double cy) {
    return std::make_unique<Fringed>(scene, red, blue, cx, cy);
}

// The sRGB decoding curve for codes scaled to 0..1: a straight line near black, where a pure power
// would be too flat, then the power part. 0.5 becomes about 0.214.
double srgb_to_linear(double code) {
    return code <= 0.04045 ? code / 12.92 : std::pow((code + 0.055) / 1.055, 2.4);
}

std::span<const KnownPhoto> known_photos() {
    // static storage keeps the returned span valid after the call. The files are not looked for
    // here; a missing one shows only when its scene is chosen and read.
    static constexpr std::array<KnownPhoto, 4> photos = {{
        {"evening-glow", "/usr/share/wallpapers/EveningGlow/contents/images/2560x1600.jpg",
         "plasma-workspace-wallpapers"},
        {"path", "/usr/share/wallpapers/Path/contents/images/2560x1600.jpg",
         "plasma-workspace-wallpapers"},
        {"wood", "/usr/share/backgrounds/mate/nature/Wood.jpg", "mate-backgrounds"},
        {"flower", "/usr/share/libjxl-testdata/jxl/flower/flower.png", "libjxl-testdata"},
    }};
    return photos;
}

}  // namespace quirn::burst
