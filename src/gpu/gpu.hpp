// The merge of one window on the graphics processor, through WebGPU, when a device is usable.
//
// The one WebGPU context of the process (device, queue, the shader "merge" with its nine
// pipelines), the failure mark and the gate that lets at most three merges use the device
// at once, and the merge of one window through the shader. Without a usable device, with
// QUIRN_CPU set, or after a failure, merge_on_gpu declines and the caller merges on the
// processor. A software device (one that runs on the processor, such as Mesa's lavapipe)
// is no usable device: it is slower than the processor's own merge. Only the tests and
// benchmarks of the graphics path use one, through kSoftwareGpuOptIn.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "align/motion.hpp"
#include "gpu/webgpu_api.hpp"
#include "grid/grid.hpp"
#include "grid/merge_constants.hpp"
#include "light/noise.hpp"

namespace quirn {

// The entry points of the shader, in the order of GpuContext::pipelines.
inline constexpr std::array<const char*, 9> kGpuEntryPoints = {
    "residual", "gather", "rows", "columns", "collect", "blur_down", "blur_across", "fix", "apply"};
enum GpuPipeline : size_t { kResidual, kGather, kRows, kColumns, kCollect, kBlurDown, kBlurAcross, kFix, kApply };

// The environment variable that, set to any value (also an empty one), lets a software
// device be used: for testing the graphics path on machines without a graphics card.
// QUIRN_CPU wins over it.
inline constexpr const char* kSoftwareGpuOptIn = "QUIRN_TEST_SOFTWARE_GPU";

// The WGSL source of the merge passes, carried inside the program.
std::string_view merge_shader_source();

struct GpuContext {
    const wgpu::Api* api = nullptr;
    // Kept for the life of the context: every wait on the device goes through it.
    wgpu::Instance instance = nullptr;
    wgpu::Device device = nullptr;
    wgpu::Queue queue = nullptr;
    wgpu::BindGroupLayout layout = nullptr;
    std::array<wgpu::ComputePipeline, 9> pipelines{};
    // A device on the processor, let in by kSoftwareGpuOptIn.
    bool software = false;
};

// At most three merges inside the graphics-processor path at once; the others sleep.
class GpuGate {
public:
    // A merge is inside the gate for the life of its Entry, so that no way out of the
    // path (an early return, an exception) can leave the gate a place short.
    class Entry {
    public:
        explicit Entry(GpuGate& gate) : gate_(gate) { gate_.enter(); }
        ~Entry() { gate_.leave(); }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

    private:
        GpuGate& gate_;
    };

    size_t inside() const;  // for tests: merges inside now

private:
    void enter();  // waits while three are inside
    void leave();  // and wakes one waiter

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    size_t count_ = 0;
};

// Filled once by init_gpu (through gpu_context); empty when the device is not used.
extern std::optional<GpuContext> GPU_CONTEXT;
// Set by the first failure of the graphics processor; stays set.
extern std::atomic<bool> GPU_FAILED;
extern GpuGate GPU_USERS;

// The context, set up on the first call (on the calling thread; other callers wait).
const std::optional<GpuContext>& gpu_context();
// The adapter's name, or none without a context.
std::optional<std::string> gpu_name();

// The set-up of the device with the given shader source; none, silently, when any step
// fails (no library, no adapter but Dawn's null one, only a software adapter and
// allow_software false, no device, a shader that does not compile, a pipeline that does
// not validate).
std::optional<GpuContext> setup_gpu(std::string_view shader_source, bool allow_software);
// The number of times the process ran setup_gpu (for tests of the one-time set-up).
size_t gpu_setup_runs();

// Marks the graphics processor as failed; the first failure of the process prints
// "the graphics processor failed ({reason}), merging on the processor instead" on
// standard error, the reason being the first line of text, trimmed.
void report_gpu_failure(std::string_view text);
std::string gpu_failure_reason(std::string_view text);

// One frame as the graphics processor gets it.
struct GpuFrameView {
    std::span<const float> samples;  // the source rectangle row by row, NaN where unusable
    std::span<const int8_t> signs;   // +1 / -1 per sample, or empty
    size_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    Motion motion;
};

struct GpuJob {
    std::vector<GpuFrameView> frames;  // reference first
    const ColorImage* picture = nullptr;  // starting picture at output scale: the tile
    const ColorImage* start = nullptr;    // starting picture at scale 1 (the window)
    size_t x0 = 0, y0 = 0;
    size_t scale = 1;
    size_t passes = 4;
    size_t shadow_iterations = 2;
    std::array<size_t, 4> cfa{};
    size_t width = 0, height = 0;  // the reference's W and H
    float sigma = 0.4f;  // of the main passes; their reach and fall follow from it
    float light_cells = 1.5f;
    NoiseModel noise;
    float floor = 0;
    bool with_signs = false;
    bool keep_samples = false;
};

struct GpuResult {
    ColorImage picture;
    std::optional<ColorImage> noise;            // with signs
    std::vector<std::vector<float>> samples;    // per frame, with keep_samples; NaN where missing
};

// The one attempt of a window; none when there is no context, after a failure, or when
// this attempt fails (which it reports).
std::optional<GpuResult> merge_on_gpu(const GpuJob& job);

// The wire formats: 16 words per frame (binding F) with the running first sample and
// first cell, then the place of every sample in the order of the samples; and the sample
// pairs (binding samples).
struct GpuPacked {
    // The frames' words, then per sample the bits of px and py, its place on the tile of
    // the main passes as the processor's passes work it out (from the 64-bit motion), so
    // that both paths put every sample on the same place to the bit.
    std::vector<uint32_t> frames;
    std::vector<float> samples;  // (value or kSkip, sign or 0) per sample
    size_t cells = 0;            // words of the cell planes of all frames
};
GpuPacked pack_gpu_frames(const GpuJob& job);

// The settings of a main step, or of the shadow iterations' soft merge (shadow true).
PassSettings pass_settings(const GpuJob& job, size_t step, bool shadow);

}  // namespace quirn
