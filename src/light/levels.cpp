#include "light/levels.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "base/pool.hpp"

namespace quirn {
namespace {

constexpr size_t kBlock = 16;
constexpr size_t kNodes = 10;
constexpr size_t kZoneEntries = 4096;  // runs of 16 raw values covering 0 ... 65535
constexpr size_t kCellMargin = 10;     // cells of the gain table before the window's first cell

size_t position_of(size_t x, size_t y) { return (x & 1) + 2 * (y & 1); }

// The sub-grid range [lo, hi) of cells around the photosites [a, b) of one axis, on a
// grid of n cells.
std::pair<size_t, size_t> cell_range(size_t a, size_t b, size_t n) {
    size_t lo = a < kBlock * kCellMargin ? 0 : a / kBlock - kCellMargin;
    lo = std::min(lo, n - 1);
    size_t hi = std::min(b / kBlock + kCellMargin + 1, n);
    hi = std::max(hi, lo + 1);
    return {lo, hi};
}

// Cell index and fraction of every photosite [a, b) of one axis, on a sub-grid of n cells
// starting at cell lo; cell centres sit at 16 c + 7.5.
struct CellCoord {
    size_t cell;
    size_t next;  // cell + 1, or cell itself on a sub-grid of one cell
    float fraction;
};
std::vector<CellCoord> cell_coords(size_t a, size_t b, size_t lo, size_t n) {
    std::vector<CellCoord> out;
    out.reserve(b - a);
    const float top = std::max(static_cast<float>(n) - 1.001f, 0.0f);
    for (size_t x = a; x < b; ++x) {
        float s = (static_cast<float>(x) + 0.5f) * 0.0625f - 0.5f - static_cast<float>(lo);
        s = std::clamp(s, 0.0f, top);
        const float f = std::floor(s);
        const size_t c = static_cast<size_t>(f);
        out.push_back({c, std::min(c + 1, n - 1), s - f});
    }
    return out;
}


// The gain table of the cells around a rectangle: per position, kNodes node gains per
// cell of the sub-grid of columns [c0, c0 + columns) and rows [r0, r0 + rows), cell by
// cell, each cell's nodes together.
struct GainTable {
    size_t c0 = 0;
    size_t r0 = 0;
    size_t columns = 0;
    size_t rows = 0;
    std::array<std::vector<float>, 4> gains;
};

// Per node of the sub-grid's cells, the frame's (the first kNodes planes) and the
// reference's levels (the other kNodes) of position p, shared out over the nodes by the
// frame's level and blurred.
void node_levels(const FrameLevels& levels, size_t p, const GainTable& t, std::vector<Plane>& planes) {
    for (Plane& plane : planes) plane = Plane(t.columns, t.rows);
    Plane* a = planes.data();
    Plane* b = planes.data() + kNodes;
    for (size_t cy = 0; cy < t.rows; ++cy) {
        for (size_t cx = 0; cx < t.columns; ++cx) {
            const size_t i = (t.r0 + cy) * levels.columns + (t.c0 + cx);
            const float k = levels.frame[p][i];
            const float y = levels.reference[p][i];
            const float z = exposure_zone(k);
            const float jf = std::floor(z);
            const size_t j = static_cast<size_t>(jf);
            const float f = z - jf;
            const size_t c = cy * t.columns + cx;
            a[j].data[c] += k * (1 - f);
            a[j + 1].data[c] += k * f;
            b[j].data[c] += y * (1 - f);
            b[j + 1].data[c] += y * f;
        }
    }
    blur_light_planes(planes);
}

// The gains of position p from its node levels: per cell and node, the frame's level
// over the reference's, both smoothed over the neighbouring nodes and drawn towards the
// cell's overall ratio where they are weak.
void node_gains(const std::vector<Plane>& planes, const LightPlane& plane, size_t block_columns, GainTable& t,
                size_t p) {
    const Plane* a = planes.data();
    const Plane* b = planes.data() + kNodes;
    const size_t cells = t.columns * t.rows;
    std::vector<float>& g = t.gains[p];
    g.assign(cells * kNodes, 0.0f);
    std::array<float, kNodes> prior{};
    for (size_t m = 0; m < kNodes; ++m)
        prior[m] = 0.02f * std::exp2(1.25f * static_cast<float>(m) - 10.0f) + 1e-4f;
    for (size_t c = 0; c < cells; ++c) {
        // Where no block is near, the cell takes the frame's light at its place.
        const float overall = plane.at(t.r0 + c / t.columns, t.c0 + c % t.columns, block_columns);
        std::array<float, kNodes> am{};
        std::array<float, kNodes> bm{};
        float sa = 0;
        float sb = 0;
        for (size_t m = 0; m < kNodes; ++m) {
            am[m] = a[m].data[c];
            bm[m] = b[m].data[c];
            sa += am[m];
            sb += bm[m];
        }
        const float ratio = std::max(0.05f, (sa + 1e-4f * overall) / std::max(sb + 1e-4f, 5e-5f));
        for (size_t m = 0; m < kNodes; ++m) {
            const size_t lo = m == 0 ? 0 : m - 1;
            const size_t hi = m + 1 == kNodes ? m : m + 1;
            const float at = 0.5f * am[m] + 0.25f * (am[lo] + am[hi]);
            const float bt = 0.5f * bm[m] + 0.25f * (bm[lo] + bm[hi]);
            const float l = prior[m];
            const float gain = (at + ratio * l) / std::max(bt + l, 0.5f * l);
            g[c * kNodes + m] = std::isnan(gain) ? 0.05f : std::max(0.05f, gain);
        }
    }
}

// The gain table of the cells around rect; the block grid holds at least one block.
GainTable gain_table(const FrameLevels& levels, const PhotositeRect& rect) {
    GainTable t;
    const auto [c0, c1] = cell_range(rect.x0, rect.x1, levels.columns);
    const auto [r0, r1] = cell_range(rect.y0, rect.y1, levels.rows);
    t.c0 = c0;
    t.r0 = r0;
    t.columns = c1 - c0;
    t.rows = r1 - r0;
    std::vector<Plane> planes(2 * kNodes);
    for (size_t p = 0; p < 4; ++p) {
        node_levels(levels, p, t, planes);
        node_gains(planes, levels.planes[p], levels.columns, t, p);
    }
    return t;
}

// The samples over rect normalised, NaN at or above meta.used_up_to, into out.
void normalise_samples(std::span<const uint16_t> samples, const DngMeta& meta, const PhotositeRect& rect, float* out) {
    const float used = meta.used_up_to;
    for (size_t y = rect.y0; y < rect.y1; ++y) {
        for (size_t x = rect.x0; x < rect.x1; ++x) {
            const float u = samples[y * meta.width + x];
            const size_t p = position_of(x, y);
            *out++ = u >= used ? std::numeric_limits<float>::quiet_NaN()
                               : (u - meta.black[p]) / (meta.white - meta.black[p]);
        }
    }
}

// The samples over rect normalised and divided by their gain, NaN at or above
// meta.used_up_to, into out: the gain of a sample is that of its level between two
// nodes, in each of the four cells around it, bilinear between the cells.
void apply_gains(const GainTable& t, std::span<const uint16_t> samples, const DngMeta& meta, const PhotositeRect& rect,
                 float* out) {
    const size_t w = meta.width;
    const float used = meta.used_up_to;
    std::array<float, 4> range{};
    for (size_t p = 0; p < 4; ++p) range[p] = meta.white - meta.black[p];
    std::array<std::vector<ZoneEntry>, 4> zones;
    for (size_t p = 0; p < 4; ++p) zones[p] = exposure_zones(meta, p);
    const std::vector<CellCoord> cols = cell_coords(rect.x0, rect.x1, t.c0, t.columns);
    const std::vector<CellCoord> rows = cell_coords(rect.y0, rect.y1, t.r0, t.rows);

    // Each row alternates between two positions; their tables are looked up once per row.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (size_t y = rect.y0; y < rect.y1; ++y) {
        const CellCoord& ry = rows[y - rect.y0];
        const uint16_t* line = samples.data() + y * w;
        float* o = out + (y - rect.y0) * rect.width();
        const size_t top = ry.cell * t.columns * kNodes;
        const size_t bottom = ry.next * t.columns * kNodes;
        const float fy = ry.fraction;
        const size_t p_even = position_of(0, y);
        const ZoneEntry* zone_of[2] = {zones[p_even].data(), zones[p_even + 1].data()};
        const float* gains_of[2] = {t.gains[p_even].data(), t.gains[p_even + 1].data()};
        const float black_of[2] = {meta.black[p_even], meta.black[p_even + 1]};
        const float range_of[2] = {range[p_even], range[p_even + 1]};
        for (size_t x = rect.x0; x < rect.x1; ++x) {
            const uint16_t u = line[x];
            const float uf = u;
            if (uf >= used) {
                *o++ = nan;
                continue;
            }
            const size_t odd = x & 1;
            const ZoneEntry ze = zone_of[odd][u >> 4];
            const float f = ze.fraction;
            const float* g = gains_of[odd] + ze.node;
            const CellCoord& cx = cols[x - rect.x0];
            const size_t left = cx.cell * kNodes;
            const size_t right = cx.next * kNodes;
            // The gain of a cell at this sample's level, between its two nodes.
            const float* n00 = g + top + left;
            const float* n10 = g + top + right;
            const float* n01 = g + bottom + left;
            const float* n11 = g + bottom + right;
            const float g00 = n00[0] * (1 - f) + n00[1] * f;
            const float g10 = n10[0] * (1 - f) + n10[1] * f;
            const float g01 = n01[0] * (1 - f) + n01[1] * f;
            const float g11 = n11[0] * (1 - f) + n11[1] * f;
            const float fx = cx.fraction;
            const float gain = (g00 * (1 - fx) + g10 * fx) * (1 - fy) + (g01 * (1 - fx) + g11 * fx) * fy;
            *o++ = (uf - black_of[odd]) / (range_of[odd] * gain);
        }
    }
}
}  // namespace

float exposure_zone(float level) {
    // fmax passes NaN over, so a NaN level takes node 0 rather than an undefined index.
    const float z = (std::log2(std::fmax(level, 1e-9f)) + 10.0f) / 1.25f;
    return std::clamp(z, 0.0f, 8.999f);
}

std::vector<ZoneEntry> exposure_zones(const DngMeta& meta, size_t position) {
    QUIRN_ASSERT(position < 4, "exposure_zones: position out of range");
    const float black = meta.black[position];
    const float inv = 1.0f / (meta.white - black);
    std::vector<ZoneEntry> table(kZoneEntries);
    for (size_t e = 0; e < kZoneEntries; ++e) {
        const float level = (static_cast<float>(16 * e + 8) - black) * inv;
        const float z = exposure_zone(level);
        const float j = std::floor(z);
        table[e] = {static_cast<uint8_t>(j), z - j};
    }
    return table;
}

std::optional<std::array<float, 4>> block_means(std::span<const uint16_t> samples, const DngMeta& meta,
                                                size_t row, size_t column) {
    const size_t w = meta.width;
    QUIRN_ASSERT(samples.size() == w * meta.height, "block_means: sample count differs from the size");
    QUIRN_ASSERT(column + kBlock <= w && row + kBlock <= meta.height, "block_means: block outside the frame");
    // Column sums per row parity and column maxima, lane by lane so that the loop
    // vectorises. Sums of 64 samples of 16 bits fit 22 bits, exact in a float.
    uint32_t column_sum[2][kBlock] = {};
    uint16_t column_max[kBlock] = {};
    for (size_t y = row; y < row + kBlock; ++y) {
        const uint16_t* line = samples.data() + y * w + column;
        uint32_t* cs = column_sum[y & 1];
        for (size_t i = 0; i < kBlock; ++i) {
            cs[i] += line[i];
            column_max[i] = std::max(column_max[i], line[i]);
        }
    }
    std::array<uint32_t, 4> sum{};
    uint16_t largest = 0;
    for (size_t i = 0; i < kBlock; ++i) {
        const size_t x = (column + i) & 1;
        sum[x] += column_sum[0][i];
        sum[2 + x] += column_sum[1][i];
        largest = std::max(largest, column_max[i]);
    }
    if (static_cast<float>(largest) >= meta.used_up_to) return std::nullopt;
    std::array<float, 4> level{};
    for (size_t p = 0; p < 4; ++p)
        level[p] = (static_cast<float>(sum[p]) / 64.0f - meta.black[p]) / (meta.white - meta.black[p]);
    return level;
}

namespace {

// One axis of a block's true place on the reference: the even pairings lo and lo + 2
// around the displacement d, and the share of the upper one. Even, so that both blocks
// keep the same 2 x 2 layout; NaN stays NaN and fails the bounds test.
struct Pairing {
    double lo;
    double upper;  // weight of lo + 2, in [0, 1)
};
Pairing even_pairing(double d) {
    const double lo = 2.0 * std::floor(d / 2.0);
    return {lo, (d - lo) / 2.0};
}

// Tests that leave out a block whose comparison with the reference says nothing about
// the light, all in shares of the block's level (plus kLevelFloor, for noise in dark
// blocks):
// - kTextureSpread: the spread of the four positions' ratios to the reference, each
//   divided by its median over the frame. A change of light scales all positions of a
//   block alike; detail seen at another phase (bars of two photosites one photosite
//   off) changes them by 10 % and more, each its own way.
// - kCurvatureShare: the error of interpolating between the even pairings, from the
//   curvature of the reference's level over the offset.
// - kContrastShare: off the even pairings, the fine contrast of the frame's or the
//   reference's block; detail that fine is seen at another phase by each frame.
constexpr double kTextureSpread = 0.04;
constexpr double kCurvatureShare = 0.005;
constexpr double kContrastShare = 0.25;
constexpr double kLevelFloor = 0.0005;

// The fine contrast of a 16 x 16 block: the mean absolute step between neighbouring
// samples of the same 2 x 2 position (two photosites apart, across and down), in levels.
double block_contrast(std::span<const uint16_t> samples, const DngMeta& meta, size_t row, size_t column) {
    const size_t w = meta.width;
    const uint16_t* top = samples.data() + row * w + column;
    uint32_t sum = 0;
    for (size_t y = 0; y < kBlock; ++y) {
        const uint16_t* line = top + y * w;
        for (size_t x = 0; x + 2 < kBlock; ++x) sum += static_cast<uint32_t>(std::abs(int(line[x + 2]) - int(line[x])));
        if (y + 2 < kBlock) {
            const uint16_t* below = line + 2 * w;
            for (size_t x = 0; x < kBlock; ++x) sum += static_cast<uint32_t>(std::abs(int(below[x]) - int(line[x])));
        }
    }
    return double(sum) / double(2 * kBlock * (kBlock - 2)) / double(meta.white - meta.black[0]);
}

// The least-squares plane of the frame's levels over the reference's, each block's
// equation frame = reference (a + b u + c v); the constant overall gain where the blocks
// do not pin a plane down.
LightPlane fit_light_plane(const std::vector<float>& frame, const std::vector<float>& reference, size_t columns,
                           float overall) {
    const LightPlane flat{overall, 0, 0, overall, overall};
    if (columns == 0) return flat;
    const double scale = 1.0 / double(columns);
    double m[3][3] = {};
    double r[3] = {};
    size_t used = 0;
    for (size_t i = 0; i < frame.size(); ++i) {
        const double f = frame[i];
        const double y = reference[i];
        if (!(f > 0 && y > 0)) continue;
        const double row[3] = {y, y * double(i % columns) * scale, y * double(i / columns) * scale};
        for (size_t j = 0; j < 3; ++j) {
            r[j] += row[j] * f;
            for (size_t k = 0; k < 3; ++k) m[j][k] += row[j] * row[k];
        }
        ++used;
    }
    auto det = [](const double a[3][3]) {
        return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
               a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    const double d = det(m);
    // Blocks along one line, or too few, leave the plane's tilt open.
    if (used < 3 || !(std::fabs(d) > 1e-9 * m[0][0] * m[0][0] * m[0][0])) return flat;
    std::array<double, 3> theta{};
    for (size_t j = 0; j < 3; ++j) {
        double mj[3][3];
        for (size_t a = 0; a < 3; ++a)
            for (size_t b = 0; b < 3; ++b) mj[a][b] = b == j ? r[a] : m[a][b];
        theta[j] = det(mj) / d;
    }
    LightPlane plane{float(theta[0]), float(theta[1]), float(theta[2]), 0, 0};
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    for (size_t i = 0; i < frame.size(); ++i) {
        if (!(frame[i] > 0 && reference[i] > 0)) continue;
        const double v = theta[0] + theta[1] * double(i % columns) * scale + theta[2] * double(i / columns) * scale;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    if (!(lo > 0 && std::isfinite(hi))) return flat;
    plane.lo = float(lo);
    plane.hi = float(hi);
    return plane;
}

}  // namespace

float LightPlane::at(size_t row, size_t column, size_t columns) const {
    const float scale = columns == 0 ? 0.0f : 1.0f / static_cast<float>(columns);
    const float v = at0 + per_column * static_cast<float>(column) * scale + per_row * static_cast<float>(row) * scale;
    return std::clamp(v, lo, hi);
}

FrameLevels block_level_job(std::span<const uint16_t> frame, const Motion& motion,
                            std::span<const uint16_t> reference, const DngMeta& meta, size_t columns,
                            size_t rows) {
    const size_t w = meta.width;
    const size_t h = meta.height;
    QUIRN_ASSERT(frame.size() == w * h && reference.size() == w * h,
                 "block_level_job: sample count differs from the size");
    QUIRN_ASSERT(columns * kBlock <= w && rows * kBlock <= h, "block_level_job: block grid larger than the frame");
    for (size_t q = 0; q < 4; ++q) QUIRN_ASSERT(meta.cfa[q] <= 2, "block_level_job: CFA colour out of range");

    FrameLevels out;
    out.columns = columns;
    out.rows = rows;
    const size_t n = columns * rows;
    for (size_t p = 0; p < 4; ++p) {
        out.frame[p].assign(n, 0.0f);
        out.reference[p].assign(n, 0.0f);
    }
    const double fw = static_cast<double>(w);
    const double fh = static_cast<double>(h);
    // Rows of blocks in parallel; each writes only its own entries, so the result does not
    // depend on the schedule.
    parallel_for(rows, [&](size_t by) {
        for (size_t bx = 0; bx < columns; ++bx) {
            const size_t i = by * columns + bx;
            const size_t fx = kBlock * bx;
            const size_t fy = kBlock * by;
            const auto d = motion.displacement(static_cast<double>(fx) + 7.5, static_cast<double>(fy) + 7.5, fw, fh);
            // The reference at the block's true place: bilinear between the blocks at the
            // even pairings around it (only those of nonzero weight are read).
            const Pairing px = even_pairing(d[0]);
            const Pairing py = even_pairing(d[1]);
            const auto a = block_means(frame, meta, fy, fx);
            if (!a) continue;
            std::array<double, 4> b{};
            bool usable = true;
            // The reference's block at (fx + ox, fy + oy), or none when outside or clipped.
            auto reference_block = [&](double ox, double oy) -> std::optional<std::array<float, 4>> {
                const double rx = static_cast<double>(fx) + ox;
                const double ry = static_cast<double>(fy) + oy;
                // Written so that NaN displacements fail the test too.
                if (!(rx >= 0 && ry >= 0 && rx + 16 <= fw && ry + 16 <= fh)) return std::nullopt;
                return block_means(reference, meta, static_cast<size_t>(ry), static_cast<size_t>(rx));
            };
            std::array<std::array<std::optional<std::array<float, 4>>, 2>, 2> at{};
            for (size_t j = 0; j < 2 && usable; ++j) {
                const double wy = j == 0 ? 1.0 - py.upper : py.upper;
                if (wy == 0) continue;
                for (size_t k = 0; k < 2 && usable; ++k) {
                    const double wx = k == 0 ? 1.0 - px.upper : px.upper;
                    if (wx == 0) continue;
                    at[j][k] = reference_block(px.lo + 2.0 * double(k), py.lo + 2.0 * double(j));
                    if (!at[j][k]) {
                        usable = false;
                        break;
                    }
                    for (size_t p = 0; p < 4; ++p) b[p] += wx * wy * (*at[j][k])[p];
                }
            }
            if (!usable) continue;
            // Along an axis where the place falls between two pairings, a third pairing
            // beyond the nearer one gives the curvature of the block's level over the
            // offset, and with it the error of the interpolation: u (1 - u) / 2 times the
            // second difference. Blocks where it could matter are left out.
            auto curvature_ok = [&](const Pairing& along, bool across_x) {
                if (along.upper == 0) return true;
                const Pairing& other = across_x ? py : px;
                const size_t o = other.upper > 0.5 ? 1 : 0;  // the nearer pairing of the other axis
                const size_t near = along.upper > 0.5 ? 1 : 0;
                const double extra = along.upper > 0.5 ? along.lo + 4.0 : along.lo - 2.0;
                const double other_off = other.lo + 2.0 * double(o);
                const auto e = across_x ? reference_block(extra, other_off) : reference_block(other_off, extra);
                if (!e) return false;
                const auto& m0 = across_x ? at[o][near] : at[near][o];
                const auto& m1 = across_x ? at[o][1 - near] : at[1 - near][o];
                const double share = along.upper * (1.0 - along.upper) * 0.5;
                for (size_t p = 0; p < 4; ++p) {
                    const double d2 = double((*e)[p]) - 2.0 * double((*m0)[p]) + double((*m1)[p]);
                    if (share * std::fabs(d2) > kCurvatureShare * std::fabs(b[p]) + kLevelFloor) return false;
                }
                return true;
            };
            if (!curvature_ok(px, true) || !curvature_ok(py, false)) continue;
            // Off the even pairings, detail finer than a few photosites is seen at another
            // phase by each frame: such blocks say nothing about the light.
            if (px.upper != 0 || py.upper != 0) {
                double level = 0;
                for (size_t p = 0; p < 4; ++p) level += 0.25 * (*a)[p];
                const double limit = kContrastShare * level + kLevelFloor;
                if (block_contrast(frame, meta, fy, fx) > limit) continue;
                const size_t rx = static_cast<size_t>(double(fx) + px.lo + (px.upper > 0.5 ? 2.0 : 0.0));
                const size_t ry = static_cast<size_t>(double(fy) + py.lo + (py.upper > 0.5 ? 2.0 : 0.0));
                if (block_contrast(reference, meta, ry, rx) > limit) continue;
            }
            // Each position is paired with the same position of the reference's block, which
            // has its colour, not with the mean of the reference's positions of that colour:
            // the two greens of a block differ wherever there is detail finer than the
            // block, so that mean would move even the reference's gain against itself off 1
            // and pull its two greens towards each other. Measured with blocks compared at
            // their true place and textured ones left out, the mean still does worse on
            // whole-photosite bursts of a photograph (by 0.3 to 0.4 dB) and no better on
            // the chart.
            for (size_t p = 0; p < 4; ++p) {
                out.frame[p][i] = (*a)[p];
                out.reference[p][i] = static_cast<float>(b[p]);
            }
        }
    });

    // Blocks whose positions disagree on the ratio to the reference are texture, not
    // light. The ratios are first divided by each position's median over the frame, so
    // that a change of light that differs between colours is kept.
    std::array<float, 4> median{1, 1, 1, 1};
    for (size_t p = 0; p < 4; ++p) {
        std::vector<float> r;
        r.reserve(n);
        for (size_t i = 0; i < n; ++i)
            if (out.reference[p][i] > 0 && out.frame[p][i] > 0) r.push_back(out.frame[p][i] / out.reference[p][i]);
        if (r.empty()) continue;
        std::nth_element(r.begin(), r.begin() + r.size() / 2, r.end());
        median[p] = r[r.size() / 2];
    }
    parallel_for(rows, [&](size_t by) {
        for (size_t i = by * columns; i < (by + 1) * columns; ++i) {
            double lo = std::numeric_limits<double>::infinity();
            double hi = -lo;
            for (size_t p = 0; p < 4; ++p) {
                const double r = out.frame[p][i] / (double(out.reference[p][i]) * median[p]);
                lo = std::min(lo, r);
                hi = std::max(hi, r);
            }
            // Also true for skipped blocks (0 / 0), which stay as they are.
            double level = 0;
            for (size_t p = 0; p < 4; ++p) level += 0.25 * out.frame[p][i];
            if (!(hi - lo > kTextureSpread * (hi + lo) * 0.5 + kLevelFloor / level)) continue;
            for (size_t p = 0; p < 4; ++p) {
                out.frame[p][i] = 0.0f;
                out.reference[p][i] = 0.0f;
            }
        }
    });

    for (size_t p = 0; p < 4; ++p) {
        double sf = 0;
        double sr = 0;
        for (size_t i = 0; i < n; ++i) {
            sf += out.frame[p][i];
            sr += out.reference[p][i];
        }
        const float g = static_cast<float>(sf / sr);
        out.gains[p] = (g > 0 && std::isfinite(g)) ? g : 1.0f;
        out.planes[p] = fit_light_plane(out.frame[p], out.reference[p], columns, out.gains[p]);
    }
    return out;
}

std::vector<FrameLevels> block_level_pairs(std::span<const std::span<const uint16_t>> frames,
                                           std::span<const Motion> motions, const DngMeta& meta) {
    QUIRN_ASSERT(frames.size() == motions.size(), "block_level_pairs: one motion per frame needed");
    if (frames.empty()) return {};
    const size_t columns = meta.width / kBlock;
    const size_t rows = meta.height / kBlock;
    return parallel_map(frames.size(), [&](size_t k) {
        return block_level_job(frames[k], motions[k], frames[0], meta, columns, rows);
    });
}

void blur_light_planes(std::span<Plane> planes) {
    for (Plane& plane : planes) {
        const bool any = std::any_of(plane.data.begin(), plane.data.end(), [](float v) { return v != 0.0f; });
        if (any) plane = blur(plane, 2.0f, true);
    }
}

std::vector<float> corrected_samples(const FrameLevels& levels, std::span<const uint16_t> samples,
                                     const DngMeta& meta, const PhotositeRect& rect) {
    QUIRN_ASSERT(samples.size() == meta.width * meta.height, "corrected_samples: sample count differs from the size");
    QUIRN_ASSERT(rect.x0 <= rect.x1 && rect.y0 <= rect.y1 && rect.x1 <= meta.width && rect.y1 <= meta.height,
                 "corrected_samples: rectangle outside the frame");
    const size_t n_blocks = levels.columns * levels.rows;
    for (size_t p = 0; p < 4; ++p)
        QUIRN_ASSERT(levels.frame[p].size() == n_blocks && levels.reference[p].size() == n_blocks,
                     "corrected_samples: block lists differ from the block grid");
    std::vector<float> out(rect.area());
    if (out.empty()) return out;
    // No block to learn from (a frame narrower or lower than one block): normalise only.
    if (n_blocks == 0) {
        normalise_samples(samples, meta, rect, out.data());
    } else {
        apply_gains(gain_table(levels, rect), samples, meta, rect, out.data());
    }
    return out;
}

}  // namespace quirn
