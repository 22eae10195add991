// The graphics processor's context, gate, failure line and wire formats. The tests
// that need a device skip with a message where none can be had.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gpu/gpu.hpp"

namespace quirn {
namespace {

constexpr const char* kNoDevice =
    "no usable graphics processor here (WebGPU library or Vulkan driver missing, or QUIRN_CPU set): run "
    "scripts/install-gpu.sh";

// These tests exercise the graphics path, also on a software device where that is all
// the machine has.
const bool kSoftwareGpu = setenv(kSoftwareGpuOptIn, "", 0) == 0;

uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// The settings as the shader's buffer holds them, word by word.
std::array<uint32_t, 22> words(const PassSettings& p) { return std::bit_cast<std::array<uint32_t, 22>>(p); }

TEST(GpuFailureReason, FirstLineTrimmed) {
    struct Case {
        const char* text;
        const char* want;
    };
    const Case cases[] = {
        {"a tile does not fit in its memory", "a tile does not fit in its memory"},
        {"  Out of Memory \t", "Out of Memory"},
        {"Error while parsing WGSL: :1:55 error: x\r\n  source line\n  ^^^", "Error while parsing WGSL: :1:55 error: x"},
        {"\nsecond line only", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(gpu_failure_reason(c.text), c.want) << c.text;
}

TEST(ReportGpuFailure, OnlyTheFirstFailurePrintsItsLine) {
    ASSERT_FALSE(GPU_FAILED.load());
    ::testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int i = 0; i < 12; ++i)
        threads.emplace_back([i] { report_gpu_failure(i == 0 ? "Out of Memory\nmore" : "Out of Memory"); });
    for (auto& t : threads) t.join();
    report_gpu_failure("another failure later");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "\nthe graphics processor failed (Out of Memory), merging on the processor instead\n");
    EXPECT_TRUE(GPU_FAILED.load());
}

// Many merges at once: never more than three inside, and three do get in together.
TEST(GpuGate, AtMostThreeInsideAtOnce) {
    std::atomic<int> inside{0}, most{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 24; ++i)
        threads.emplace_back([&] {
            for (int round = 0; round < 20; ++round) {
                const GpuGate::Entry entry(GPU_USERS);
                const int now = ++inside;
                int m = most.load();
                while (now > m && !most.compare_exchange_weak(m, now)) {
                }
                // The first ones in wait for a third, so that a slow machine (or a
                // sanitizer) that lets the threads in one by one does not hide a gate
                // that admits fewer than three.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (most.load() < 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                --inside;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(most.load(), 3);
    EXPECT_EQ(GPU_USERS.inside(), 0u);
}

// A merge that leaves the path by an exception gives its place back, and the three
// places stay usable.
TEST(GpuGate, AnEntryGivesItsPlaceBackOnAnException) {
    GpuGate gate;
    for (int round = 0; round < 5; ++round) {
        try {
            const GpuGate::Entry entry(gate);
            EXPECT_EQ(gate.inside(), 1u);
            throw std::runtime_error("a failure inside the path");
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(gate.inside(), 0u);
    }
    const GpuGate::Entry a(gate), b(gate), c(gate);
    EXPECT_EQ(gate.inside(), 3u);
}

struct JobPictures {
    ColorImage picture{Plane(40, 30), Plane(40, 30), Plane(40, 30)};
    ColorImage start{Plane(20, 15), Plane(20, 15), Plane(20, 15)};
};

GpuJob two_frame_job(const JobPictures& p, const std::vector<float>& a, const std::vector<float>& b,
                     const std::vector<int8_t>& signs_a, const std::vector<int8_t>& signs_b) {
    GpuJob job;
    GpuFrameView f0;
    f0.samples = a;
    f0.signs = signs_a;
    f0.x0 = 10;
    f0.y0 = 20;
    f0.x1 = 13;
    f0.y1 = 22;
    GpuFrameView f1;
    f1.samples = b;
    f1.signs = signs_b;
    f1.x0 = 100;
    f1.y0 = 4;
    f1.x1 = 117;
    f1.y1 = 13;
    f1.motion.m = {0.5, -1.25, 2.0, 1e-3, 0, 0, 0, -0.1};
    job.frames = {f0, f1};
    job.picture = &p.picture;
    job.start = &p.start;
    job.x0 = 96;
    job.y0 = 2;
    job.scale = 2;
    job.cfa = {2, 1, 1, 0};
    job.width = 6001;
    job.height = 4000;
    job.sigma = 0.8f;
    job.light_cells = 1.5f;
    job.noise = {2e-4f, 3e-3f};
    job.floor = 0.8225776f;
    return job;
}

TEST(PackGpuFrames, FrameWordsAndSamplePairs) {
    const JobPictures p;
    std::vector<float> a(6, 0.25f), b(17 * 9, 0.5f);
    a[4] = std::numeric_limits<float>::quiet_NaN();
    a[5] = -1e30f;
    const std::vector<int8_t> sa = {1, -1, 1, 1, -1, -1}, sb;
    GpuJob job = two_frame_job(p, a, b, sa, sb);
    const GpuPacked packed = pack_gpu_frames(job);
    // 16 words a frame, then two words a sample: its place.
    ASSERT_EQ(packed.frames.size(), 32u + 2 * (6 + 17 * 9));
    // Frame 0: 3 x 2 photosites at (10, 20), cells 2 x 2.
    const std::vector<uint32_t> head0 = {10, 20, 3, 2, 0, 0, 2, 2};
    EXPECT_EQ(std::vector<uint32_t>(packed.frames.begin(), packed.frames.begin() + 8), head0);
    // Frame 1: 17 x 9 from sample 6 and cell 9 * 2 * 2 = 36; (17 >> 3) + 2 = 4, (9 >> 3) + 2 = 3.
    const std::vector<uint32_t> head1 = {100, 4, 17, 9, 6, 36, 4, 3};
    EXPECT_EQ(std::vector<uint32_t>(packed.frames.begin() + 16, packed.frames.begin() + 24), head1);
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(packed.frames[8 + i], 0u);
        EXPECT_EQ(packed.frames[24 + i], bits(static_cast<float>(job.frames[1].motion.m[i])));
    }
    EXPECT_EQ(packed.cells, 36u + 9 * 4 * 3);
    ASSERT_EQ(packed.samples.size(), 2 * (6 + 17 * 9));
    EXPECT_EQ(packed.samples[0], 0.25f);
    EXPECT_EQ(packed.samples[1], 1.0f);
    EXPECT_EQ(packed.samples[3], -1.0f);
    EXPECT_EQ(bits(packed.samples[8]), 0xf149f2cau);  // NaN travels as SKIP
    EXPECT_EQ(packed.samples[9], -1.0f);
    EXPECT_EQ(bits(packed.samples[10]), 0xf149f2cau);
    EXPECT_EQ(packed.samples[12], 0.5f);
    EXPECT_EQ(packed.samples[13], 0.0f);  // no signs: 0
    // The places on the tile at scale 2 with its corner at (96, 2): frame 0 does not
    // move, so (11, 21) lands at ((11 - 96 + 0.5) 2 - 0.5, (21 - 2 + 0.5) 2 - 0.5).
    auto place = [&](size_t i, size_t k) { return std::bit_cast<float>(packed.frames[32 + 2 * i + k]); };
    EXPECT_EQ(place(4, 0), -169.5f);
    EXPECT_EQ(place(4, 1), 38.5f);
    // Frame 1's photosite (103, 5), by the motion model in 64-bit floats.
    const auto& m = job.frames[1].motion.m;
    const double u = (103 - 3000.5) / 3000.5, v = (5 - 2000.0) / 3000.5, q = m[6] * u + m[7] * v;
    const double dx = m[0] + m[1] * u + m[2] * v + q * u, dy = m[3] + m[4] * u + m[5] * v + q * v;
    const size_t i = 6 + 1 * 17 + 3;
    EXPECT_EQ(place(i, 0), static_cast<float>((103 - 96 + dx + 0.5) * 2 - 0.5));
    EXPECT_EQ(place(i, 1), static_cast<float>((5 - 2 + dy + 0.5) * 2 - 0.5));
    EXPECT_NE(place(i, 0), static_cast<float>((103 - 96 + 0.5) * 2 - 0.5));  // the motion moved it
}

TEST(PassSettings, MainStepsAndShadowIterations) {
    const JobPictures p;
    const std::vector<float> a(6, 0.25f), b(17 * 9, 0.5f);
    GpuJob job = two_frame_job(p, a, b, {}, {});
    job.with_signs = true;
    const auto s0 = words(pass_settings(job, 0, false));
    const auto s1 = words(pass_settings(job, 1, false));
    const auto s2 = words(pass_settings(job, 2, false));
    const auto sh = words(pass_settings(job, 3, true));
    const std::array<uint32_t, 13> words0 = {40, 30, 2, 0, 0, 1, 2, 96, 2, 2, 1, 1, 0};
    for (size_t i = 0; i < words0.size(); ++i) EXPECT_EQ(s0[i], words0[i]) << "word " << i;
    EXPECT_EQ(s0[13], bits(2.0f));
    EXPECT_EQ(s0[14], bits(2e-4f));
    EXPECT_EQ(s0[15], bits(3e-3f));
    EXPECT_EQ(s0[16], 0xbf47ffffu);  // -0.5 / (0.8 * 0.8) in floats
    EXPECT_EQ(s0[17], bits(0.8225776f));
    EXPECT_EQ(s0[18], bits(3000.5f));
    EXPECT_EQ(s0[19], bits(2000.0f));
    EXPECT_EQ(s0[20], 0u);
    EXPECT_EQ(s0[21], bits(1.5f));
    // Robust from step 2 on.
    EXPECT_EQ(s1[3], 1u);
    EXPECT_EQ(s1[4], 0u);
    EXPECT_EQ(s2[3], 2u);
    EXPECT_EQ(s2[4], 1u);
    // The shadow iterations: the window's size, step 0, no rejection, no noise, reach 2,
    // zoom 1, fall -0.5 / 0.8^2 in floats, soft.
    const std::array<uint32_t, 9> shadow = {20, 15, 2, 0, 0, 0, 2, 96, 2};
    for (size_t i = 0; i < shadow.size(); ++i) EXPECT_EQ(sh[i], shadow[i]) << "word " << i;
    EXPECT_EQ(sh[13], bits(1.0f));
    EXPECT_EQ(sh[16], 0xbf47ffffu);
    EXPECT_EQ(sh[20], 1u);
    EXPECT_EQ(sh[21], bits(1.5f));
}

TEST(MergeShader, CarriedInsideTheProgram) {
    const std::string_view src = merge_shader_source();
    for (const char* entry : kGpuEntryPoints)
        EXPECT_NE(src.find(std::string("fn ") + entry + "("), std::string_view::npos) << entry;
}

// The shader's numbers, read as WGSL reads a literal (a 64-bit value rounded to 32 bits),
// are the processor's floats to the bit; its settings struct lists the C++ members in order.
TEST(MergeShader, NumbersAndSettingsFromTheSharedHeader) {
    const std::string src(merge_shader_source());
    const std::array<std::pair<const char*, float>, 6> floats = {
        {{"Z", -0.2679492f}, {"GAIN", 0.28867513f}, {"STEPS", 2048.0f}, {"SKIP", -1e30f}, {"FLAT", 0.03f},
         {"ROBUST_SHARE", 0.15f}}};
    for (const auto& [name, want] : floats) {
        const std::string head = std::string("const ") + name + ": f32 = ";
        const size_t at = src.find(head);
        ASSERT_NE(at, std::string::npos) << name;
        const float got = static_cast<float>(std::strtod(src.c_str() + at + head.size(), nullptr));
        EXPECT_EQ(bits(got), bits(want)) << name;
    }
    for (const ShaderConstant& c : kShaderConstants) {
        const std::string head = "const " + std::string(c.name) + (c.type == ShaderType::F32 ? ": f32 = " : ": u32 = ");
        const size_t at = src.find(head);
        ASSERT_NE(at, std::string::npos) << c.name;
        const char* text = src.c_str() + at + head.size();
        if (c.type == ShaderType::F32)
            EXPECT_EQ(bits(static_cast<float>(std::strtod(text, nullptr))), bits(c.f)) << c.name;
        else
            EXPECT_EQ(std::strtoul(text, nullptr, 10), c.u) << c.name;
    }
    EXPECT_NE(src.find("const FINE: u32 = 8u;"), std::string::npos);
    size_t at = src.find("struct PassSettings {");
    ASSERT_NE(at, std::string::npos);
    const std::array<const char*, 4> some = {"tile_width: u32,", "cfa: array<u32, 4>,", "noise_shot: f32,",
                                             "light_cells: f32,"};
    for (const char* field : some) {
        const size_t next = src.find(field, at);
        ASSERT_NE(next, std::string::npos) << field;
        at = next;
    }
    EXPECT_LT(at, src.find("var<storage, read> P: PassSettings;"));
}

TEST(SetupGpu, ABrokenShaderGivesNoContextAndNoMessage) {
    if (!setup_gpu(merge_shader_source(), true)) GTEST_SKIP() << kNoDevice;
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(setup_gpu("fn residual( { this is not WGSL", true).has_value());
    // A shader that compiles but lacks an entry point: its pipeline does not validate.
    EXPECT_FALSE(setup_gpu("@compute @workgroup_size(1) fn residual() {}", true).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(GPU_FAILED.load());
}

TEST(GpuName, SetsUpOnceForManyCallers) {
    std::vector<std::thread> threads;
    std::vector<std::optional<std::string>> names(8);
    for (size_t i = 0; i < names.size(); ++i) threads.emplace_back([&, i] { names[i] = gpu_name(); });
    for (auto& t : threads) t.join();
    if (!names[0]) GTEST_SKIP() << kNoDevice;
    EXPECT_EQ(gpu_setup_runs(), 1u);
    EXPECT_FALSE(names[0]->empty());
    for (const auto& n : names) EXPECT_EQ(n, names[0]);
    EXPECT_EQ(gpu_name(), names[0]);
    EXPECT_EQ(gpu_setup_runs(), 1u);
}

// A tile whose picture needs more than the device's largest binding is never tried:
// one failure line, and every later attempt declines without a word.
TEST(MergeOnGpu, ATileTooLargeForTheDeviceIsNeverTried) {
    if (!gpu_context()) GTEST_SKIP() << kNoDevice;
    wgpu::Limits limits{};
    ASSERT_EQ(GPU_CONTEXT->api->deviceGetLimits(GPU_CONTEXT->device, &limits), wgpu::kStatusSuccess);
    const uint64_t room = std::min(limits.maxStorageBufferBindingSize, limits.maxBufferSize);
    const size_t side = static_cast<size_t>(std::sqrt(double(room) / 24.0)) + 1;
    const ColorImage big(Plane(side, side), Plane(side, side), Plane(side, side));
    const ColorImage small(Plane(8, 8), Plane(8, 8), Plane(8, 8));
    GpuJob job;
    job.picture = &big;
    job.start = &small;
    job.width = 6000;
    job.height = 4000;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(merge_on_gpu(job).has_value());
    job.picture = &small;
    EXPECT_FALSE(merge_on_gpu(job).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "\nthe graphics processor failed (a tile does not fit in its memory), merging on the processor "
              "instead\n");
    EXPECT_TRUE(GPU_FAILED.load());
}

}  // namespace
}  // namespace quirn
