// Alignment of 4 frames of 6000 x 4000 (the reference and three handheld frames, with
// sensor noise), in seconds per aligned frame, beside
// OpenCV's cv::findTransformECC with a homography on the frames' quarter-size green
// planes. Both report the largest corner error against the known motions, in photosites.
// Two scenes: the burst maker's test chart (scene 0), whose finest bars and zone plate
// lie beyond what the mosaic resolves, and band-limited plane waves with soft edges
// (scene 1). Run on the whole pool and on one thread (OpenCV likewise).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <span>
#include <vector>

#include "align/align.hpp"
#include "align/patch_kernel.hpp"
#include "base/pool.hpp"
#include "../tests/align/synthetic.hpp"
#include "burst.hpp"

#ifdef QUIRN_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>
#endif

namespace {

using namespace quirn;

constexpr size_t kWidth = 6000, kHeight = 4000, kFrames = 4;

struct Frames {
    burst::Sensor sensor;
    DngMeta meta;
    std::vector<Motion> motions;
    std::vector<std::vector<uint16_t>> samples;
};

Frames make_frames(int scene_kind) {
    Frames out;
    out.sensor.width = kWidth;
    out.sensor.height = kHeight;
    out.sensor.subsamples = 1;
    burst::HandheldRange range;
    range.shift = 12;
    range.rotation = 0.1;
    range.perspective = 0.3;
    out.motions = burst::handheld_motions(kFrames, 3, kWidth, range);
    DngMeta& m = out.meta;
    m.width = kWidth;
    m.height = kHeight;
    m.cfa = out.sensor.cfa;
    m.black = {512, 512, 512, 512};
    m.white = out.sensor.white;
    m.used_up_to = 512 + 0.983f * (m.white - 512);
    if (scene_kind == 0) {
        const auto scene = burst::chart_scene(kWidth, kHeight);
        for (size_t k = 0; k < kFrames; ++k) {
            burst::FrameSpec spec;
            spec.motion = out.motions[k];
            out.samples.push_back(burst::render_frame(*scene, out.sensor, spec, 1, k));
        }
    } else {
        const synthetic::Scene scene(17);
        for (size_t k = 0; k < kFrames; ++k)
            out.samples.push_back(
                synthetic::sample_mosaic(scene, m, out.motions[k], 0.002, static_cast<uint32_t>(k + 1)));
    }
    return out;
}

// Each scene is made when first asked for: a run of one benchmark makes only its own.
const Frames& frames(int scene_kind) {
    if (scene_kind == 0) {
        static const Frames chart = make_frames(0);
        return chart;
    }
    static const Frames waves = make_frames(1);
    return waves;
}

// The largest distance, over the frame's four corners, between a frame-to-reference
// mapping's displacement and the known one.
template <class Map>
double worst_corner_error(const Motion& truth, Map&& map) {
    double worst = 0;
    const double corners[4][2] = {{0, 0}, {kWidth, 0}, {kWidth, kHeight}, {0, kHeight}};
    for (const auto& c : corners) {
        const auto want = truth.displacement(c[0], c[1], kWidth, kHeight);
        const auto got = map(c[0], c[1]);
        worst = std::max(worst, std::hypot(got[0] - want[0], got[1] - want[1]));
    }
    return worst;
}

void BM_align_frames(benchmark::State& state) {
    const Frames& f = frames(static_cast<int>(state.range(0)));
    const size_t threads = static_cast<size_t>(state.range(1));
    (void)init_pool(threads);
    std::vector<std::span<const uint16_t>> views(f.samples.begin(), f.samples.end());
    double worst = 0;
    size_t aligned = 0;
    for (auto _ : state) {
        auto result = align_frames(views, f.meta, nullptr);
        worst = 0;
        aligned = 0;
        for (size_t k = 1; k < kFrames; ++k) {
            aligned += result[k].aligned;
            worst = std::max(worst, worst_corner_error(f.motions[k], [&](double x, double y) {
                                 return result[k].motion.displacement(x, y, kWidth, kHeight);
                             }));
        }
    }
    (void)init_pool(0);
    state.counters["s_per_frame"] =
        benchmark::Counter(static_cast<double>(kFrames - 1), benchmark::Counter::kIsIterationInvariantRate |
                                                                 benchmark::Counter::kInvert);
    state.counters["corner_err_px"] = worst;
    state.counters["aligned"] = static_cast<double>(aligned);
}
BENCHMARK(BM_align_frames)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"scene", "threads"})->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// One refinement cycle's patch matching of the first frame under its true motion, on one
// thread: the inner loops alone, without the frame-by-frame work around them. The
// frame's side of the patches is prepared once per frame (BM_match_patches) or made
// anew in each call (BM_match_patches_unprepared, as every cycle did before).
void match_cycle(benchmark::State& state, bool prepared) {
    const Frames& f = frames(static_cast<int>(state.range(0)));
    (void)init_pool(1);
    const size_t n = patch_size(kWidth, kHeight);
    const auto patches = patch_list(kWidth, kHeight, n);
    const std::vector<FramePatch> frame = frame_patches(patches, f.samples[1], f.meta, n);
    size_t matched = 0;
    for (auto _ : state) {
        const auto matches = prepared ? match_patches(patches, f.samples[0], frame, f.meta, f.motions[1], n)
                                      : match_patches(patches, f.samples[0], f.samples[1], f.meta, f.motions[1], n);
        matched = matches.size();
    }
    (void)init_pool(0);
    state.counters["matched"] = static_cast<double>(matched);
}
void BM_match_patches(benchmark::State& state) { match_cycle(state, true); }
void BM_match_patches_unprepared(benchmark::State& state) { match_cycle(state, false); }
BENCHMARK(BM_match_patches)->Arg(1)->ArgName("scene")->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_match_patches_unprepared)->Arg(1)->ArgName("scene")->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The spline sums of one iteration over a 384 x 384 patch's 180 x 180 points, beside the
// same sums taken point by point with interpolate: the inner loop alone.
struct SplineCase {
    size_t n = 384;
    std::vector<Plane> planes;
    std::vector<float> interleaved, qx, qy;
};
const SplineCase& spline_case() {
    static const SplineCase c = [] {
        SplineCase out;
        std::mt19937 rng(5);
        std::normal_distribution<float> value(0.3f, 0.2f), shift(0.0f, 0.3f);
        for (int p = 0; p < 3; ++p) {
            Plane plane(out.n, out.n);
            for (float& v : plane.data) v = value(rng);
            out.planes.push_back(std::move(plane));
        }
        out.interleaved.assign(4 * out.n * out.n, 0.0f);
        for (size_t i = 0; i < out.n * out.n; ++i)
            for (size_t p = 0; p < 3; ++p) out.interleaved[4 * i + p] = out.planes[p].data[i];
        for (size_t i = 12; i + 12 < out.n; i += 2)
            for (size_t j = 12; j + 12 < out.n; j += 2) {
                out.qx.push_back(static_cast<float>(j) + 0.37f + shift(rng));
                out.qy.push_back(static_cast<float>(i) - 0.61f + shift(rng));
            }
        return out;
    }();
    return c;
}
void BM_spline_points(benchmark::State& state) {
    const SplineCase& c = spline_case();
    const size_t count = c.qx.size();
    std::vector<float> v(count), h(count), w(count);
    for (auto _ : state) {
        if (state.range(0) == 0)
            detail::spline_points(c.interleaved.data(), c.n, c.qx.data(), c.qy.data(), 0.1f, 0.2f, count, v.data(),
                                  h.data(), w.data());
        else if (state.range(0) == 1)
            detail::spline_points_portable(c.interleaved.data(), c.n, c.qx.data(), c.qy.data(), 0.1f, 0.2f, count,
                                           v.data(), h.data(), w.data());
        else
            for (size_t k = 0; k < count; ++k) {
                const float x = c.qx[k] + 0.1f, y = c.qy[k] + 0.2f;
                v[k] = interpolate(c.planes[0], y, x);
                h[k] = interpolate(c.planes[1], y, x);
                w[k] = interpolate(c.planes[2], y, x);
            }
        benchmark::DoNotOptimize(v.data());
        benchmark::DoNotOptimize(h.data());
        benchmark::DoNotOptimize(w.data());
    }
    state.counters["s_per_point"] = benchmark::Counter(static_cast<double>(count),
                                                        benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}
// 0: the variant for this processor, 1: the portable one, 2: interpolate point by point.
BENCHMARK(BM_spline_points)->DenseRange(0, 2)->ArgName("variant")->Unit(benchmark::kMicrosecond);

#ifdef QUIRN_HAVE_OPENCV

// The quarter-size green plane: the mean of the 8 green photosites of each 4 x 4 block,
// black subtracted and scaled to 0..1. Quarter pixel (qx, qy) is centred on photosite
// (4 qx + 1.5, 4 qy + 1.5).
cv::Mat quarter_green(const std::vector<uint16_t>& s, const DngMeta& m) {
    cv::Mat out(static_cast<int>(kHeight / 4), static_cast<int>(kWidth / 4), CV_32F);
    const float scale = 1.0f / (8.0f * (m.white - m.black[1]));
    for (int qy = 0; qy < out.rows; ++qy) {
        float* row = out.ptr<float>(qy);
        for (int qx = 0; qx < out.cols; ++qx) {
            float sum = 0;
            for (size_t y = 4 * static_cast<size_t>(qy); y < 4 * static_cast<size_t>(qy) + 4; ++y)
                for (size_t x = 4 * static_cast<size_t>(qx); x < 4 * static_cast<size_t>(qx) + 4; ++x)
                    if (m.cfa[(x & 1) + 2 * (y & 1)] == 1) sum += static_cast<float>(s[y * kWidth + x]) - m.black[1];
            row[qx] = sum * scale;
        }
    }
    return out;
}

void BM_opencv_ecc_homography(benchmark::State& state) {
    const Frames& f = frames(static_cast<int>(state.range(0)));
    const int threads = static_cast<int>(state.range(1));
    const int previous = cv::getNumThreads();
    cv::setNumThreads(threads == 0 ? -1 : threads);
    const cv::Mat reference = quarter_green(f.samples[0], f.meta);
    double worst = 0;
    size_t converged = 0;
    for (auto _ : state) {
        worst = 0;
        converged = 0;
        for (size_t k = 1; k < kFrames; ++k) {
            const cv::Mat frame = quarter_green(f.samples[k], f.meta);
            // The warp maps reference (template) pixels to frame pixels; identity start.
            cv::Mat warp = cv::Mat::eye(3, 3, CV_32F);
            try {
                cv::findTransformECC(reference, frame, warp, cv::MOTION_HOMOGRAPHY,
                                     cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 100, 1e-6),
                                     cv::noArray(), 5);
                ++converged;
            } catch (const cv::Exception&) {
                worst = std::numeric_limits<double>::infinity();
                continue;
            }
            cv::Matx33d h;
            cv::Mat(warp).convertTo(cv::Mat(3, 3, CV_64F, h.val), CV_64F);
            const cv::Matx33d inv = h.inv();
            worst = std::max(worst, worst_corner_error(f.motions[k], [&](double x, double y) {
                                 // Frame photosite → quarter pixel → reference quarter pixel → photosite.
                                 const cv::Vec3d q = inv * cv::Vec3d((x - 1.5) / 4, (y - 1.5) / 4, 1);
                                 const double rx = 4 * q[0] / q[2] + 1.5, ry = 4 * q[1] / q[2] + 1.5;
                                 return std::array<double, 2>{rx - x, ry - y};
                             }));
        }
    }
    cv::setNumThreads(previous);
    state.counters["s_per_frame"] =
        benchmark::Counter(static_cast<double>(kFrames - 1), benchmark::Counter::kIsIterationInvariantRate |
                                                                 benchmark::Counter::kInvert);
    state.counters["corner_err_px"] = worst;
    state.counters["aligned"] = static_cast<double>(converged);
}
BENCHMARK(BM_opencv_ecc_homography)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"scene", "threads"})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

#endif

}  // namespace

BENCHMARK_MAIN();
