// The eight-parameter pseudo-perspective motion of one frame, and the result of
// aligning a frame with the reference.
#pragma once

#include <array>
#include <cstddef>

namespace quirn {

// A photosite at (x, y) of the frame lands at (x + dx, y + dy) on the reference, with
// u = (x - W/2) / (W/2), v = (y - H/2) / (W/2), p = m6 u + m7 v,
// dx = m0 + m1 u + m2 v + p u and dy = m3 + m4 u + m5 v + p v.
struct Motion {
    std::array<double, 8> m{};

    // (dx, dy) at the normalised coordinates (u, v).
    std::array<double, 2> displacement_uv(double u, double v) const {
        const double p = m[6] * u + m[7] * v;
        return {m[0] + m[1] * u + m[2] * v + p * u, m[3] + m[4] * u + m[5] * v + p * v};
    }
    // (dx, dy) of the photosite (x, y) of a W x H frame.
    std::array<double, 2> displacement(double x, double y, double width, double height) const {
        const double half = width / 2;
        return displacement_uv((x - half) / half, (y - height / 2) / half);
    }
};

struct Alignment {
    bool aligned = false;
    Motion motion;
    double uncertainty = 0;  // photosites
};

}  // namespace quirn
