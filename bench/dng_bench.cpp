// The lossless-JPEG tile encoder and decoder on one thread, beside LibRaw decoding the
// same tiles, and the compressed size beside a plain 16-bit TIFF of the same picture.
#include <benchmark/benchmark.h>

#include <libraw/libraw.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <unistd.h>

#include "base/pool.hpp"
#include "dng/dng.hpp"

using namespace quirn;

namespace {

// Measures tile encoding, tile decoding and whole-file reading on one fixed picture. picture()
// makes the codes once, tile_of() cuts them into 512 x 512 tiles, and dng_file() writes those
// tiles to a temporary file that the LibRaw and reader benchmarks both open. These two time a
// whole file and report a sixteenth of it, so their figures compare with those of a single tile.
constexpr size_t kW = 2048, kH = 2048;  // 4 x 4 tiles
// 16 tiles. Both sides must stay whole multiples of 512, since tile_of copies full tiles and pads
// nothing; the k / 4 and k % 4 in dng_file also hold only while kW gives four tiles a row.
constexpr size_t kTiles = (kW / 512) * (kH / 512);

// A merged-looking picture: smooth light, some edges and texture, shot and read noise,
// as 16-bit codes of black 1024 and white 65535.
const std::vector<uint16_t>& picture() {
    // Built once from a fixed seed: each benchmark sees the same codes, so sizes and speeds refer
    // to the same data.
    static const std::vector<uint16_t> pic = [] {
        std::vector<uint16_t> v(kW * kH * 3);
        std::mt19937 rng(42);
        std::normal_distribution<float> gauss(0.0f, 1.0f);
        const float gains[3] = {0.55f, 1.0f, 0.7f};
        for (size_t y = 0; y < kH; ++y)
            for (size_t x = 0; x < kW; ++x) {
                float u = float(x) / kW, t = float(y) / kH;
                float light = 0.08f + 0.25f * u + 0.12f * std::sin(6.0f * t) * std::cos(4.0f * u);
                // Integer division cuts the picture into cells of 300 x 220, and one diagonal of
                // cells in three is brightened: x = 950, y = 100 gives 3 + 0, a multiple of 3,
                // while x = 650 gives 2 and stays as it is.
                if ((x / 300 + y / 220) % 3 == 0) light *= 1.8f;                // edges
                light += 0.03f * std::sin(0.35f * float(x)) * std::sin(0.21f * float(y));  // texture
                for (size_t c = 0; c < 3; ++c) {
                    // The light can fall below zero (at u = 0 the sine term can reach -0.12
                    // against the base of 0.08), and the square root below must not get a negative
                    // argument.
                    float l = std::max(light * gains[c], 0.0f);
                    // The variance grows linearly with the light above a constant floor: l = 0.25
                    // gives sqrt(1.01e-5), about 0.0032, and l = 0 still leaves about 0.0003.
                    float sigma = std::sqrt(l * 4e-5f + 1e-7f);
                    v[(y * kW + x) * 3 + c] = code_of(l + sigma * gauss(rng));
                }
            }
        return v;
    }();
    return pic;
}

std::vector<uint16_t> tile_of(size_t k) {
    const auto& pic = picture();
    std::vector<uint16_t> t(512 * 512 * 3);
    // Tiles are counted along each row first: k = 6 starts at x0 = 1024, y0 = 512.
    size_t x0 = (k % (kW / 512)) * 512, y0 = (k / (kW / 512)) * 512;
    for (size_t y = 0; y < 512; ++y)
        std::copy_n(&pic[((y0 + y) * kW + x0) * 3], 512 * 3, &t[y * 512 * 3]);
    return t;
}

// Outlives the exit handler that removes the file (a local static would not).
std::string g_dng_path;

const std::filesystem::path& dng_file() {
    static const std::filesystem::path path = [] {
        auto p = std::filesystem::temp_directory_path() / ("quirn-dng-bench-" + std::to_string(getpid()) + ".dng");
        auto out = create_dng_file(p, kW, kH, 3);
        if (!out) std::abort();
        for (size_t k = 0; k < kTiles; ++k)
            if (!append_tile(*out, k / 4, k % 4, tile_of(k))) std::abort();
        DngMeta meta;
        meta.make = "Bench";
        meta.model = "Bench 1";
        meta.wb = {2, 1, 1.5f};
        meta.crop = {0, 0, kW, kH};
        PreviewImage preview{std::vector<uint8_t>(64 * 64 * 3, 100), 64, 64};
        if (!finish_dng(std::move(*out), meta, 1, preview)) std::abort();
        g_dng_path = p.string();
        // Registered while path is still being initialised, so at exit path is destroyed before
        // this handler runs. The handler therefore reads the global copy, which must be set by
        // then.
        std::atexit([] {
            // With an error_code, remove reports failure without throwing; an exception leaving an
            // exit handler would end in std::terminate.
            std::error_code ec;
            std::filesystem::remove(g_dng_path, ec);
        });
        return p;
    }();
    return path;
}

void BM_EncodeTile(benchmark::State& state) {
    std::vector<std::vector<uint16_t>> tiles;
    for (size_t k = 0; k < kTiles; ++k) tiles.push_back(tile_of(k));
    size_t k = 0, bytes = 0, n = 0;
    for (auto _ : state) {
        auto s = encode_tile(tiles[k], 512, 512, 3);
        bytes += s.size();
        ++n;
        benchmark::DoNotOptimize(s.data());
        k = (k + 1) % kTiles;
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 512 * 512);
    state.counters["MP/s"] = benchmark::Counter(double(state.iterations()) * 512 * 512 / 1e6, benchmark::Counter::kIsRate);
    state.counters["tile_bytes"] = double(bytes) / double(n);
    state.counters["tiff16_bytes"] = 512.0 * 512 * 3 * 2;
    state.counters["vs_tiff16"] = double(bytes) / double(n) / (512.0 * 512 * 3 * 2);
}
BENCHMARK(BM_EncodeTile)->Unit(benchmark::kMillisecond);

void BM_LibRawUnpackPerTile(benchmark::State& state) {
    const auto& path = dng_file();
    double seconds = 0;
    for (auto _ : state) {
        libraw_data_t* lr = libraw_init(0);
        if (libraw_open_file(lr, path.c_str()) != LIBRAW_SUCCESS) std::abort();
        auto t0 = std::chrono::steady_clock::now();
        if (libraw_unpack(lr) != LIBRAW_SUCCESS) std::abort();
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        seconds += s;
        // An unpack of 160 ms counts as 10 ms, the share of one tile in 16. Opening and closing
        // the file lie outside the clock.
        state.SetIterationTime(s / kTiles);
        libraw_close(lr);
    }
    state.counters["MP/s"] = double(state.iterations()) * kTiles * 512 * 512 / 1e6 / seconds;
    state.counters["file_bytes"] = double(std::filesystem::file_size(path));
    state.counters["tiff16_bytes"] = double(kW) * kH * 3 * 2;
    state.counters["vs_tiff16"] = double(std::filesystem::file_size(path)) / (double(kW) * kH * 3 * 2);
}
BENCHMARK(BM_LibRawUnpackPerTile)->UseManualTime()->Unit(benchmark::kMillisecond);

// The tile decoder alone, on the tiles of the same file.
void BM_DecodeTile(benchmark::State& state) {
    std::vector<std::vector<uint8_t>> streams;
    for (size_t k = 0; k < kTiles; ++k) streams.push_back(encode_tile(tile_of(k), 512, 512, 3));
    TileDecoder decoder;
    std::vector<uint16_t> out(512 * 512 * 3);
    size_t k = 0;
    for (auto _ : state) {
        if (!decoder.decode(streams[k], 512, 512, 3, out.data(), 512 * 3)) std::abort();
        benchmark::DoNotOptimize(out.data());
        k = (k + 1) % kTiles;
    }
    state.counters["MP/s"] = benchmark::Counter(double(state.iterations()) * 512 * 512 / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeTile)->Unit(benchmark::kMillisecond);

// The whole reader on one worker, per tile: reading the file, the IFDs, every tile.
void BM_ReadMergedDngPerTile(benchmark::State& state) {
    const auto& path = dng_file();
    // One worker for this benchmark only; the call with 0 after the loop undoes the setting for
    // whatever runs next.
    if (!init_pool(1)) std::abort();
    double seconds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        auto dng = read_merged_dng(path);
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!dng) std::abort();
        seconds += s;
        state.SetIterationTime(s / kTiles);
        benchmark::DoNotOptimize(dng->codes.data());
    }
    if (!init_pool(0)) std::abort();
    state.counters["MP/s"] = double(state.iterations()) * kTiles * 512 * 512 / 1e6 / seconds;
}
BENCHMARK(BM_ReadMergedDngPerTile)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
