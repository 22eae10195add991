// Image planes and demosaicing: cubic sampling, spline coefficients, Gaussian blur and
// demosaic of 1120 x 1120 pictures, in megasamples per second, with OpenCV's peers
// (cv::remap bicubic, cv::GaussianBlur) on one thread beside them. On a busy machine,
// compare with --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "demosaic/demosaic.hpp"
#include "grid/grid.hpp"

#ifdef QUIRN_HAVE_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

using quirn::Plane;

// Times the image-plane routines on one shared picture and one shared list of sampling places, so
// that the OpenCV figures come from the same input as the others. Both are built at first use from
// fixed seeds and only read afterwards; each benchmark turns its iteration count into a rate
// through megasamples().
constexpr size_t side = 1120;
// 1024 x 1024 places: the OpenCV maps wrap the coordinate vectors in that shape without copying,
// so a smaller count would make them read past the end.
constexpr size_t points = 1 << 20;

const Plane& picture() {
    static const Plane p = [] {
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> noise(0.0f, 0.05f);
        return Plane::from_fn(side, side, [&](size_t x, size_t y) {
            return 0.5f + 0.3f * std::sin(0.05f * float(x)) * std::cos(0.03f * float(y)) + noise(rng);
        });
    }();
    return p;
}

// Random interior sampling places, row coordinates first.
const std::vector<float>& places(bool rows) {
    static const auto both = [] {
        std::mt19937 rng(2);
        // A cubic reads from one sample before the place to two after it. At 1.0 that is samples 0
        // to 3, and just under 1118 it is 1116 to 1119, the last row or column, so no place needs
        // edge handling.
        std::uniform_real_distribution<float> u(1.0f, float(side) - 2.0f - 1e-3f);
        std::pair<std::vector<float>, std::vector<float>> p;
        for (size_t i = 0; i < points; ++i) {
            p.first.push_back(u(rng));
            p.second.push_back(u(rng));
        }
        return p;
    }();
    return rows ? both.first : both.second;
}

void megasamples(benchmark::State& state, size_t per_iteration) {
    state.counters["Msamples/s"] =
        benchmark::Counter(double(per_iteration) * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
}

void BM_interpolate(benchmark::State& state) {
    // Prepared once, outside the loop: interpolate is given spline coefficients, whose cost
    // BM_spline_coefficients measures apart.
    const Plane c = quirn::spline_coefficients(picture());
    const auto& ys = places(true);
    const auto& xs = places(false);
    for (auto _ : state) {
        // Summing makes each result count, so the compiler can't drop the samplings.
        float sum = 0;
        for (size_t i = 0; i < points; ++i) sum += quirn::interpolate(c, ys[i], xs[i]);
        benchmark::DoNotOptimize(sum);
    }
    megasamples(state, points);
}
BENCHMARK(BM_interpolate)->MinWarmUpTime(0.2)->Unit(benchmark::kMillisecond);

void BM_spline_coefficients(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        // The plane is moved into the routine, so each iteration needs a fresh copy of the shared
        // picture, made with the clock stopped.
        Plane p = picture();
        state.ResumeTiming();
        Plane c = quirn::spline_coefficients(std::move(p));
        benchmark::DoNotOptimize(c.data.data());
    }
    megasamples(state, side * side);
}
BENCHMARK(BM_spline_coefficients)->MinWarmUpTime(0.2)->Unit(benchmark::kMillisecond);

// Argument: the radius, 8 (sigma 2) or 24 (sigma 6); second argument 1 for zero edges.
void BM_blur(benchmark::State& state) {
    const float sigma = float(state.range(0)) / 4.0f;
    const bool zero = state.range(1) != 0;
    for (auto _ : state) {
        Plane b = quirn::blur(picture(), sigma, zero);
        benchmark::DoNotOptimize(b.data.data());
    }
    megasamples(state, side * side);
}
BENCHMARK(BM_blur)->Args({8, 0})->Args({24, 0})->Args({8, 1})->Args({24, 1})->MinWarmUpTime(0.2)->Unit(benchmark::kMillisecond);

void BM_demosaic(benchmark::State& state) {
    // The picture's single plane is simply read as a mosaic with this filter layout; it was never
    // sampled through one.
    const std::array<size_t, 4> cfa{0, 1, 1, 2};
    for (auto _ : state) {
        quirn::ColorImage im = quirn::demosaic(picture(), cfa);
        benchmark::DoNotOptimize(im.red.data.data());
    }
    megasamples(state, side * side);
}
BENCHMARK(BM_demosaic)->MinWarmUpTime(0.2)->Unit(benchmark::kMillisecond);

#ifdef QUIRN_HAVE_OPENCV
cv::Mat as_mat(const Plane& p) {
    // Wraps the plane's memory without copying it. The cast is needed because cv::Mat takes no
    // const pointer; the result must only be read, and the plane must outlive it, as the static
    // picture does.
    return cv::Mat(int(p.height), int(p.width), CV_32F, const_cast<float*>(p.data.data()));
}

void BM_opencv_remap_cubic(benchmark::State& state) {
    const cv::Mat src = as_mat(picture());
    const auto& ys = places(true);
    const auto& xs = places(false);
    // The same places as a 1024 x 1024 map.
    cv::Mat map_x(1024, 1024, CV_32F, const_cast<float*>(xs.data()));
    // Row r, column c of the map holds place 1024 r + c: place 1500 lies at row 1, column 476.
    cv::Mat map_y(1024, 1024, CV_32F, const_cast<float*>(ys.data()));
    cv::Mat dst;
    for (auto _ : state) {
        cv::remap(src, dst, map_x, map_y, cv::INTER_CUBIC, cv::BORDER_REFLECT_101);
        benchmark::DoNotOptimize(dst.data);
    }
    megasamples(state, points);
}
BENCHMARK(BM_opencv_remap_cubic)->MinWarmUpTime(0.2)->Unit(benchmark::kMillisecond);

void BM_opencv_gaussian_blur(benchmark::State& state) {
    const int r = int(state.range(0));
    const double sigma = r / 4.0;
    const cv::Mat src = as_mat(picture());
    for (auto _ : state) {
        cv::Mat dst;  // a fresh output, as blur makes one
        // A radius of 8 gives 17 taps and sigma 2, and 24 gives 49 taps and sigma 6, the same
        // ratio of radius to sigma as in BM_blur.
        cv::GaussianBlur(src, dst, cv::Size(2 * r + 1, 2 * r + 1), sigma, sigma, cv::BORDER_REFLECT);
        benchmark::DoNotOptimize(dst.data);
    }
    megasamples(state, side * side);
}
BENCHMARK(BM_opencv_gaussian_blur)->Arg(8)->Arg(24)->MinWarmUpTime(0.2)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

// The thread setting must come before RunSpecifiedBenchmarks, or the OpenCV runs would use that
// library's default number of threads.
int main(int argc, char** argv) {
#ifdef QUIRN_HAVE_OPENCV
    cv::setNumThreads(1);  // the comparison is one thread against one thread
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
