/*
 * Builds raw bursts from a scene function and derives what the merge and its window passes take.
 * make_burst samples the scene at each photosite's displaced position, adds noise if asked and
 * encodes with to_raw. Burst::input packs the result as a MergeInput, from which set_up_window and
 * pass_settings prepare one window.
 */
#include "support/bursts.hpp"

#include <algorithm>
#include <cmath>
#include <random>

namespace quirn::test {

DngMeta burst_meta(size_t w, size_t h) {
    DngMeta m;
    m.make = "Test";
    m.model = "Burst";
    m.width = w;
    m.height = h;
    m.cfa = {0, 1, 1, 2};
    m.black = {kBlack, kBlack, kBlack, kBlack};
    m.white = kWhite;
    m.used_up_to = kWhite;
    m.wb = {2.0f, 1.0f, 1.5f};
    return m;
}

FrameLevels neutral_levels(const DngMeta& m) {
    FrameLevels l;
    l.columns = m.width / 16;
    l.rows = m.height / 16;
    for (size_t p = 0; p < 4; ++p) {
        l.frame[p].assign(l.columns * l.rows, 0.0f);
        l.reference[p].assign(l.columns * l.rows, 0.0f);
    }
    return l;
}

Motion translation(double dx, double dy) {
    Motion m;
    m.m[0] = dx;
    m.m[3] = dy;
    return m;
}

uint16_t to_raw(double v) {
    // Puts 0 at kBlack and 1 at kWhite, so 0.5 becomes 8447.5 and rounds to 8448. Values a little
    // below black are kept: -0.01 gives 353. Clamping comes before the narrowing cast, which would
    // otherwise wrap.
    const double r = kBlack + v * (kWhite - kBlack);
    return static_cast<uint16_t>(std::clamp(std::lround(r), 0l, 65535l));
}

NoiseSpread model_noise(const NoiseModel& n) {
    // Negative values count as 0, which leaves the read noise alone and keeps the root real.
    return [n](double v) { return std::sqrt(std::max(v, 0.0) * n.shot + n.read * n.read); };
}

MergeInput Burst::input() const {
    MergeInput in;
    for (const auto& s : samples) in.frames.emplace_back(s);
    in.motions = motions;
    in.levels.assign(samples.size(), neutral_levels(meta));
    in.meta = meta;
    in.noise = noise;
    return in;
}

Burst make_burst(size_t w, size_t h, const FrameScene& scene, const std::vector<Motion>& motions,
                 const NoiseSpread& noise, unsigned seed) {
    Burst b;
    b.meta = burst_meta(w, h);
    b.motions = motions;
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    for (size_t k = 0; k < motions.size(); ++k) {
        std::vector<uint16_t> s(w * h);
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x) {
                const auto d = motions[k].displacement(double(x), double(y), double(w), double(h));
                // The pattern is indexed row first: photosite (3, 2) takes entry 1, green.
                const size_t c = b.meta.cfa[2 * (y & 1) + (x & 1)];
                double v = scene(double(x) + d[0], double(y) + d[1], c, k);
                // The spread is taken from the value before noise. One generator runs through all
                // frames, so another loop order or an extra draw changes the noise that follows.
                if (noise) v += normal(rng) * noise(v);
                s[y * w + x] = to_raw(v);
            }
        b.samples.push_back(std::move(s));
    }
    return b;
}

Burst make_burst(size_t w, size_t h, const Scene& scene, const std::vector<Motion>& motions, bool noisy,
                 unsigned seed) {
    const FrameScene still = [&](double x, double y, size_t c, size_t) { return scene(x, y, c); };
    // Uses the default model that the returned Burst also carries, so the merge is told the noise
    // really added.
    return make_burst(w, h, still, motions, noisy ? model_noise(Burst{}.noise) : NoiseSpread{}, seed);
}

WindowSetUp set_up_window(const MergeInput& in, const PhotositeRect& window, bool signs) {
    WindowSetUp set;
    set.window = window;
    // The origin goes row first, y0 before x0, but the size goes width first.
    set.start = starting_picture(in, window.y0, window.x0, window.width(), window.height());
    set.frames = prepare_frames(in, window.y0, window.x0, window.width(), window.height(), signs);
    return set;
}

MainPassSettings pass_settings(const MergeInput& in, const PhotositeRect& window, size_t scale) {
    MainPassSettings s;
    // Only the size is scaled; the origin stays in input photosites. At scale 2 a 64-wide window
    // gives 128 pixels and a sigma of 0.8, still 0.4 of a photosite.
    s.geometry.width = window.width() * scale;
    s.geometry.height = window.height() * scale;
    s.geometry.x0 = window.x0;
    s.geometry.y0 = window.y0;
    s.geometry.zoom = float(scale);
    s.geometry.cfa = in.meta.cfa;
    s.geometry.frame_width = double(in.meta.width);
    s.geometry.frame_height = double(in.meta.height);
    s.sigma = 0.4f * float(scale);
    s.shot = in.noise.shot;
    s.read = in.noise.read;
    return s;
}

}  // namespace quirn::test
