// The weighted least-squares line y = slope * x + intercept that both noise fits draw
// through their bins of (level, variance): each point weighs 1 / y^2, so that a bin's
// relative error counts rather than its size.
#pragma once

namespace quirn {

struct WeightedLine {
    double sw = 0;
    double swx = 0;
    double swy = 0;
    double swxx = 0;
    double swxy = 0;

    void add(double x, double y) {
        const double w = 1.0 / (y * y + 1e-18);
        sw += w;
        swx += w * x;
        swy += w * y;
        swxx += w * x * x;
        swxy += w * x * y;
    }

    // Of the normal equations: 0, or near it, when the points share one x.
    double det() const { return sw * swxx - swx * swx; }
    // The line through the points, for a det() that is not 0.
    double slope() const { return (sw * swxy - swx * swy) / det(); }
    double intercept() const { return (swy * swxx - swx * swxy) / det(); }
    // The best line of a given slope, the best flat line (the weighted mean of y) and the
    // best line through the origin.
    double intercept_for(double slope) const { return (swy - swx * slope) / sw; }
    double mean_y() const { return swy / sw; }
    double slope_through_origin() const { return swxy / swxx; }
};

}  // namespace quirn
