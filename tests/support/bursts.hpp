// Small synthetic bursts for the tests of the merge: a reference's metadata, block levels
// that leave the samples only normalised, frames of a scene seen through motions, and a
// window set up for its passes as the merge sets it up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "merge/passes.hpp"
#include "merge/region.hpp"

namespace quirn::test {

inline constexpr float kBlack = 512;
inline constexpr float kWhite = 16383;

// An RGGB reference of w x h photosites, black kBlack and white kWhite everywhere.
DngMeta burst_meta(size_t w, size_t h);

// Block levels that leave a frame's samples only normalised (every block skipped).
FrameLevels neutral_levels(const DngMeta& m);

Motion translation(double dx, double dy);

// The raw code of a linear value, rounded and held to 16 bits.
uint16_t to_raw(double v);

// The scene's linear value at reference position (x, y) in colour c, the same for every
// frame, or one that frame k sees.
using Scene = std::function<double(double x, double y, size_t c)>;
using FrameScene = std::function<double(double x, double y, size_t c, size_t k)>;

// The standard deviation of the noise added to a value v; none when empty.
using NoiseSpread = std::function<double(double v)>;
// That of a noise model: v * shot + read^2 as variance.
NoiseSpread model_noise(const NoiseModel& n);

// A burst: frame k's photosite (x, y) sees the scene where it lands, (x, y) + the
// motion's displacement, plus Gaussian noise of that spread from a generator of the seed,
// drawn photosite by photosite, frame by frame.
struct Burst {
    DngMeta meta;
    std::vector<std::vector<uint16_t>> samples;
    std::vector<Motion> motions;
    NoiseModel noise{1e-4f, 1e-3f};  // what the merge is told

    MergeInput input() const;
};

Burst make_burst(size_t w, size_t h, const FrameScene& scene, const std::vector<Motion>& motions,
                 const NoiseSpread& noise, unsigned seed);
// Noisy or not by the burst's own noise model.
Burst make_burst(size_t w, size_t h, const Scene& scene, const std::vector<Motion>& motions, bool noisy,
                 unsigned seed = 7);

// A window with what its passes start from: the starting picture and the prepared frames.
struct WindowSetUp {
    PhotositeRect window;
    ColorImage start;
    std::vector<PreparedFrame> frames;
};
WindowSetUp set_up_window(const MergeInput& in, const PhotositeRect& window, bool signs);

// The main passes' settings of the window at a scale: its tile, the spread 0.4 x scale,
// four passes and the input's noise model.
MainPassSettings pass_settings(const MergeInput& in, const PhotositeRect& window, size_t scale);

}  // namespace quirn::test
