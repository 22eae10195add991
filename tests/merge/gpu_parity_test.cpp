// The merge of a window on the graphics processor against the processor's merge of the
// same window: the same prepared frames, motions and settings, at both scales, with and
// without signs, with the shadow iterations, at the picture's edges and inside.
//
// Both compute in 32-bit floats, but the processor places the samples from its 64-bit
// motion while the shader does all in 32 bits, and the sums run in another order. A
// place that moves by one rounding step (some 1e-4 of a pixel at these coordinates) can
// move its sample to the neighbouring sub-step of the splat weights, 1/2048 of a pixel,
// which changes that sample's weight by a few 1e-4 of itself; so a pixel may differ by a
// few 1e-5 of the level, measured up to 5e-5 here (kMaxDiff allows ten times that),
// while on the whole the two agree to the last bits of a float (a mean of some 4e-7,
// kMeanDiff).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "gpu/gpu.hpp"
#include "merge/passes.hpp"
#include "merge/region.hpp"
#include "support/bursts.hpp"

namespace quirn {
namespace {

constexpr double kMaxDiff = 5e-4;
constexpr double kMeanDiff = 5e-6;

// The parity of the two paths holds on any device, a software one too.
const bool kSoftwareGpu = setenv(kSoftwareGpuOptIn, "", 0) == 0;

bool have_device() { return gpu_context().has_value(); }

#define REQUIRE_DEVICE()                                                                            \
    if (!have_device())                                                                             \
    GTEST_SKIP() << "no usable graphics processor here (WebGPU library or Vulkan driver missing, or " \
                    "QUIRN_CPU set): run scripts/install-gpu.sh"

using namespace test;

Motion motion(double dx, double dy, double rot = 0) {
    Motion m;
    m.m[0] = dx;
    m.m[3] = dy;
    m.m[2] = -rot;
    m.m[4] = rot;
    return m;
}

// A scene with detail down to a period of two photosites, a soft ramp and, in frame 2,
// a shadow over one part (a real change of light between frames), plus noise.
Burst make_burst(size_t w, size_t h, const std::vector<Motion>& motions, unsigned seed = 11) {
    const FrameScene scene = [w, h](double X, double Y, size_t c, size_t k) {
        double v = 0.25 + 0.15 * std::sin(X * 0.05) * std::cos(Y * 0.07) + 0.05 * c;
        if (X > w * 0.5) v += 0.12 * ((static_cast<long>(std::floor(X)) & 1) ? 1 : -1);  // period 2
        if (k == 2 && X < w * 0.3 && Y < h * 0.4) v *= 0.8;                                  // a shadow
        return v;
    };
    const NoiseSpread noise = [](double v) { return std::sqrt(std::max(v, 0.0) * 1e-4 + 1e-6); };
    return test::make_burst(w, h, scene, motions, noise, seed);
}

const std::vector<Motion> kMotions = {motion(0, 0),         motion(0.37, -0.21, 1e-4), motion(-0.64, 0.45),
                                      motion(1.12, 0.83),   motion(-1.5, 2.0, -2e-4),  motion(2.0, -1.0)};

struct Diff {
    double max = 0, mean = 0;
};

Diff compare(const ColorImage& a, const ColorImage& b) {
    Diff d;
    size_t n = 0;
    for (size_t c = 0; c < 3; ++c) {
        EXPECT_EQ(a[c].data.size(), b[c].data.size());
        for (size_t i = 0; i < a[c].data.size(); ++i) {
            const double e = std::fabs(double(a[c].data[i]) - double(b[c].data[i]));
            d.max = std::max(d.max, e);
            d.mean += e;
            ++n;
        }
    }
    d.mean /= std::max<size_t>(n, 1);
    return d;
}

struct Case {
    size_t scale;
    bool signs;
    size_t x0, y0, w, h;  // the window
};

void check_parity(const Burst& b, const Case& k) {
    const MergeInput in = b.input();
    MergeSettings s = merge_settings(k.scale);
    if (k.signs) s.merged_noise = NoiseModel{5e-5f, 5e-4f};
    WindowSetUp set = set_up_window(in, {k.x0, k.y0, k.x0 + k.w, k.y0 + k.h}, k.signs);
    const ColorImage& start = set.start;
    const ColorImage picture0 = enlarge_color(start, k.scale);

    std::vector<PreparedFrame>& cpu_frames = set.frames;
    const std::vector<PreparedFrame> gpu_frames = cpu_frames;
    ColorImage cpu;
    std::optional<ColorImage> cpu_noise;
    merge_on_processor(in, cpu_frames, start, k.y0, k.x0, s, cpu, cpu_noise);

    const auto gpu = merge_on_gpu(gpu_job(in, gpu_frames, picture0, start, k.y0, k.x0, s, true));
    ASSERT_TRUE(gpu.has_value()) << "the graphics processor declined a window it should merge";
    ASSERT_FALSE(GPU_FAILED.load());

    const std::string what = "scale " + std::to_string(k.scale) + (k.signs ? " with signs" : " without signs") +
                             " at " + std::to_string(k.x0) + "," + std::to_string(k.y0);
    const Diff d = compare(gpu->picture, cpu);
    EXPECT_LT(d.max, kMaxDiff) << what;
    EXPECT_LT(d.mean, kMeanDiff) << what;
    ASSERT_EQ(gpu->noise.has_value(), k.signs) << what;
    if (k.signs) {
        // The noise image is the merge of +1 / -1: its differences are on that scale.
        const Diff dn = compare(*gpu->noise, *cpu_noise);
        EXPECT_LT(dn.max, 20 * kMaxDiff) << what << " (noise image)";
        EXPECT_LT(dn.mean, 20 * kMeanDiff) << what << " (noise image)";
    }
    // The corrected samples of the shadow iterations come back as the processor has them.
    ASSERT_EQ(gpu->samples.size(), cpu_frames.size());
    double smax = 0;
    size_t nan_mismatch = 0;
    for (size_t f = 0; f < cpu_frames.size(); ++f) {
        ASSERT_EQ(gpu->samples[f].size(), cpu_frames[f].samples.size());
        for (size_t i = 0; i < cpu_frames[f].samples.size(); ++i) {
            const float a = gpu->samples[f][i], c = cpu_frames[f].samples[i];
            if (std::isnan(a) != std::isnan(c)) ++nan_mismatch;
            else if (!std::isnan(a)) smax = std::max(smax, std::fabs(double(a) - double(c)));
        }
    }
    EXPECT_EQ(nan_mismatch, 0u) << what;
    EXPECT_LT(smax, kMaxDiff) << what << " (corrected samples)";
}

TEST(GpuParity, WindowsAtBothScalesWithAndWithoutSigns) {
    REQUIRE_DEVICE();
    const Burst b = make_burst(320, 256, kMotions);
    const Case cases[] = {
        {1, false, 48, 40, 160, 128},   // inside
        {1, true, 48, 40, 160, 128},
        {2, false, 64, 48, 96, 80},
        {2, true, 64, 48, 96, 80},
        {1, true, 0, 0, 120, 100},      // top-left edge: no margin
        {2, false, 200, 156, 120, 100}, // bottom-right edge: ends at W, H
        {1, false, 202, 150, 118, 106}, // odd size, ends at W, H
    };
    for (const Case& k : cases) check_parity(b, k);
}

TEST(GpuParity, ClippedSamplesAndAFrameBesideTheWindow) {
    REQUIRE_DEVICE();
    std::vector<Motion> m = kMotions;
    m.push_back(motion(-400, 0));  // maps wholly beside the window: no samples
    Burst b = make_burst(320, 256, m);
    // Clip a patch of every frame: those samples are missing on both processors.
    for (auto& s : b.samples)
        for (size_t y = 100; y < 110; ++y)
            for (size_t x = 100; x < 120; ++x) s[y * 320 + x] = static_cast<uint16_t>(kWhite);
    b.meta.used_up_to = 16000;
    check_parity(b, {1, true, 48, 40, 160, 128});
    check_parity(b, {2, false, 64, 48, 96, 80});
}

}  // namespace
}  // namespace quirn
