// The graphics processor's passes against the processor's on the same window, sample by
// sample where the two used to part: the splat weights of samples that land just below a
// power of two in tile coordinates (columns and rows 127/128, 255/256), places far from
// the frame's centre under a motion with rotation and zoom, and errors that lie below,
// within and past the band where the robust passes fade a sample out.
//
// A start of zero and samples of 1 spread thinly make a pixel's value its samples' total
// weight over the floor wherever that is below 1, so a weight that moves by one of the
// 2048 sub-steps (some 1e-3 of itself) shows; the two paths' exponentials differ by a few
// 1e-7.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "gpu/gpu.hpp"
#include "merge/passes.hpp"

namespace quirn {
namespace {

bool have_device() {
    // The software device is used only when a test asks for it.
    setenv("QUIRN_TEST_SOFTWARE_GPU", "1", 1);
    return gpu_context().has_value();
}

#define REQUIRE_DEVICE()                                                                            \
    if (!have_device())                                                                             \
    GTEST_SKIP() << "no usable graphics processor here (WebGPU library or Vulkan driver missing, or " \
                    "QUIRN_CPU set): run scripts/install-gpu.sh"

constexpr size_t kFrameWidth = 6000;
constexpr size_t kFrameHeight = 4000;

struct Case {
    const char* what;
    size_t scale;
    size_t passes;
    size_t x0, y0, w, h;  // the window, photosites
    size_t spacing;       // a sample every spacing photosites along each axis, else missing
    double dx, dy, turn, zoom;
};

Motion motion_of(const Case& k) {
    Motion m;
    m.m[0] = k.dx;
    m.m[3] = k.dy;
    m.m[1] = k.zoom;
    m.m[5] = k.zoom;
    m.m[2] = -k.turn;
    m.m[4] = k.turn;
    m.m[6] = 2e-4;
    return m;
}

// Largest difference relative to the processor's value, over values above 1e-3, and the
// largest absolute one.
struct Diff {
    double relative = 0, absolute = 0;
    size_t compared = 0;
};

// Where the errors of the first robust pass lie against the limit, on the processor.
struct Band {
    size_t below = 0;  // kept whole, within a band's width under the band
    size_t upper = 0;  // in the band, keeping more than half the weight
    size_t lower = 0;  // in the band, keeping less
    size_t past = 0;   // dropped, within a band's width past the band
};

Band band_of(const std::vector<PreparedFrame>& frames, const std::vector<Motion>& motions, MainPassSettings s,
             ColorImage picture) {
    s.passes = 1;  // the picture the first robust pass predicts from
    main_passes(frames, motions, s, picture, nullptr);
    ColorImage coef;
    spline_coefficients_into(picture, coef);
    const ConstPlanePtrs c = plane_ptrs(std::as_const(coef));
    const float lo = 1.0f - kRobustFade / 2, hi = kRobustEnd;
    Band b;
    for (size_t i = 0; i < frames.size(); ++i)
        for_each_usable(frames[i], motions[i], s.geometry,
                        [&](size_t, size_t, float v, size_t colour, size_t, float px, float py) {
                            const float pred = predict(c[colour], s.geometry.width, px, py);
                            const float limit = robust_limit(pred, s.shot, s.read);
                            const float share = std::fabs(v - pred) / limit;
                            const float keep = robust_keep(v - pred, limit);
                            if (keep == 1.0f && share >= lo - kRobustFade) ++b.below;
                            if (keep > 0.5f && keep < 1.0f) ++b.upper;
                            if (keep > 0.0f && keep < 0.5f) ++b.lower;
                            if (keep == 0.0f && share < hi + kRobustFade) ++b.past;
                        });
    return b;
}

void check(const Case& k) {
    const size_t tw = k.w * k.scale, th = k.h * k.scale;
    const float sigma = 0.4f * static_cast<float>(k.scale);
    const bool robust = k.spacing == 0;
    // The robust cases: three more frames, half a photosite off across, down and both, so
    // that the prediction at a sample is mostly the others'.
    std::vector<Motion> motions{motion_of(k)};
    for (size_t i = 1; robust && i < 4; ++i) {
        Motion m = motions[0];
        m.m[0] += 0.5 * static_cast<double>(i & 1);
        m.m[3] += 0.5 * static_cast<double>(i >> 1);
        motions.push_back(m);
    }
    // Every photosite that can land in the window, as the merge would take it.
    const PhotositeRect src{k.x0 - 6, k.y0 - 6, k.x0 + k.w + 6, k.y0 + k.h + 6};
    std::vector<PreparedFrame> frames(motions.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        PreparedFrame& f = frames[i];
        f.source = src;
        for (size_t y = src.y0; y < src.y1; ++y)
            for (size_t x = src.x0; x < src.x1; ++x) {
                float v = std::numeric_limits<float>::quiet_NaN();
                if (robust) {
                    // A level of 0.3 (the start), and in the first frame every sample of
                    // an even row and column raised by 0 to 0.8, spread evenly: its error
                    // runs from 0 to about twice the limit, through the fading band.
                    v = 0.3f;
                    if (i == 0 && x % 2 == 0 && y % 2 == 0) {
                        const double t = static_cast<double>(x) * 0.6180339887 + static_cast<double>(y) * 0.4142135624;
                        v += 0.8f * static_cast<float>(t - std::floor(t));
                    }
                } else if (x % k.spacing == 0 && y % k.spacing == 0) {
                    v = 1.0f;
                }
                f.samples.push_back(v);
            }
    }
    const float level = robust ? 0.3f : 0.0f;
    ColorImage picture(tw, th), start(k.w, k.h);
    for (size_t c = 0; c < 3; ++c) {
        picture[c].data.assign(tw * th, level);
        start[c].data.assign(k.w * k.h, level);
    }

    GpuJob job;
    for (size_t i = 0; i < frames.size(); ++i) {
        GpuFrameView view;
        view.samples = frames[i].samples;
        view.x0 = src.x0;
        view.y0 = src.y0;
        view.x1 = src.x1;
        view.y1 = src.y1;
        view.motion = motions[i];
        job.frames.push_back(view);
    }
    job.picture = &picture;
    job.start = &start;
    job.x0 = k.x0;
    job.y0 = k.y0;
    job.scale = k.scale;
    job.passes = k.passes;
    job.shadow_iterations = 0;
    job.cfa = {0, 1, 1, 2};
    job.width = kFrameWidth;
    job.height = kFrameHeight;
    job.sigma = sigma;
    job.light_cells = 1.5f;
    job.noise = {2e-4f, 1e-3f};
    job.floor = splat_floor(sigma);
    const auto gpu = merge_on_gpu(job);
    ASSERT_TRUE(gpu.has_value()) << k.what << ": the graphics processor declined the window";

    MainPassSettings s;
    s.geometry.width = tw;
    s.geometry.height = th;
    s.geometry.x0 = k.x0;
    s.geometry.y0 = k.y0;
    s.geometry.zoom = static_cast<float>(k.scale);
    s.geometry.cfa = job.cfa;
    s.geometry.frame_width = kFrameWidth;
    s.geometry.frame_height = kFrameHeight;
    s.sigma = sigma;
    s.passes = k.passes;
    s.shot = job.noise.shot;
    s.read = job.noise.read;
    if (robust) {
        // Samples on both sides of the band and in both of its halves, or the case tells
        // nothing of the fade.
        const Band b = band_of(frames, motions, s, picture);
        EXPECT_GE(b.below, 10u) << k.what;
        EXPECT_GE(b.upper, 10u) << k.what;
        EXPECT_GE(b.lower, 10u) << k.what;
        EXPECT_GE(b.past, 10u) << k.what;
    }
    ColorImage cpu = picture;
    main_passes(frames, motions, s, cpu, nullptr);

    Diff d;
    size_t changed = 0;
    for (size_t c = 0; c < 3; ++c)
        for (size_t i = 0; i < tw * th; ++i) {
            const double a = cpu[c].data[i], b = gpu->picture[c].data[i];
            d.absolute = std::max(d.absolute, std::fabs(a - b));
            if (a != level) ++changed;
            if (std::fabs(a) > 1e-3) {
                d.relative = std::max(d.relative, std::fabs(a - b) / std::fabs(a));
                ++d.compared;
            }
        }
    EXPECT_GT(changed, tw * th / 4) << k.what << ": the samples reached too few pixels to tell";
    EXPECT_LT(d.relative, 2e-5) << k.what << " (largest difference " << d.absolute << ")";
}

TEST(GpuParity, SplatWeightsAndRobustFadeAgreeWithTheProcessor) {
    REQUIRE_DEVICE();
    const Case cases[] = {
        // Columns and rows 127/128 and 255/256 of the tile; far from the frame's centre.
        {"scale 1 weights", 1, 0, 4100, 2900, 300, 280, 3, 0.37, -0.21, 1.5e-3, 2e-3},
        {"scale 2 weights", 2, 0, 4100, 2900, 150, 140, 3, -0.61, 0.43, -1e-3, 1.5e-3},
        // Every sample of four frames, errors spread over the robust limit's fading band.
        {"scale 1 robust passes", 1, 3, 1000, 700, 280, 270, 0, 0.52, 0.33, 1e-3, 0},
        {"scale 2 robust passes", 2, 3, 1000, 700, 140, 136, 0, 0.41, -0.78, -1e-3, 0},
    };
    for (const Case& k : cases) check(k);
}

}  // namespace
}  // namespace quirn
