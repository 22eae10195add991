#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "base/os.hpp"
#include "base/pool.hpp"
#include "gpu/gpu.hpp"
#include "gpu/wait.hpp"

namespace quirn {

std::optional<GpuContext> GPU_CONTEXT;
std::atomic<bool> GPU_FAILED{false};
GpuGate GPU_USERS;

namespace {

std::atomic<size_t> setup_runs{0};

// What the device's callbacks see. They may run on any thread and long after the set-up
// that made the device, so this lives as long as the process. Until the context is made
// (live), errors only spoil the set-up; a device given up during the set-up says nothing.
struct DeviceWatch {
    std::atomic<bool> live{false};
    std::atomic<bool> spoiled{false};
};

void on_gpu_error(const wgpu::Device*, uint32_t type, wgpu::StringView message, void* u1, void*) {
    auto* watch = static_cast<DeviceWatch*>(u1);
    if (!watch->live.load()) {
        watch->spoiled.store(true);
        return;
    }
    report_gpu_failure(type == wgpu::kErrorTypeOutOfMemory ? std::string("Out of Memory") : wgpu::text(message));
}

void on_device_lost(const wgpu::Device*, uint32_t, wgpu::StringView message, void* u1, void*) {
    auto* watch = static_cast<DeviceWatch*>(u1);
    if (!watch->live.load()) {
        watch->spoiled.store(true);
        return;
    }
    report_gpu_failure(wgpu::text(message));
}

// A watch for a new device, never freed (the device's callbacks may come at any time)
// and kept in reach, one per set-up.
DeviceWatch* new_device_watch() {
    static std::mutex mutex;
    static std::deque<DeviceWatch> watches;
    std::lock_guard lock(mutex);
    return &watches.emplace_back();
}

// The set-up's own time limit on each of its waits (the adapter takes some 50 ms).
constexpr uint64_t kSetupWaitNs = 60'000'000'000ull;

// Everything the set-up made, released on every way out but the context's. A wait that
// gave up leaves a callback that the instance's release would still call, with the
// waiter's variables long gone: then nothing is released.
struct SetupParts {
    const wgpu::Api* api = nullptr;
    bool abandoned = false;
    wgpu::Instance instance = nullptr;
    wgpu::Adapter adapter = nullptr;
    wgpu::Device device = nullptr;
    wgpu::Queue queue = nullptr;
    wgpu::ShaderModule module = nullptr;
    wgpu::BindGroupLayout layout = nullptr;
    wgpu::PipelineLayout pipeline_layout = nullptr;
    std::array<wgpu::ComputePipeline, 9> pipelines{};

    ~SetupParts() {
        if (api == nullptr || abandoned) return;
        for (auto p : pipelines)
            if (p) api->computePipelineRelease(p);
        if (pipeline_layout) api->pipelineLayoutRelease(pipeline_layout);
        if (layout) api->bindGroupLayoutRelease(layout);
        if (module) api->shaderModuleRelease(module);
        if (queue) api->queueRelease(queue);
        if (device) api->deviceRelease(device);
        if (adapter) api->adapterRelease(adapter);
        if (instance) api->instanceRelease(instance);
    }
};

// Starts a request for an adapter or a device (start(callback) gives its future) and
// waits for its answer: the object, or null when the request failed (what it handed back
// released) or gave no answer in time (abandoned).
template <class Handle, class Callback, class Start>
Handle await_request(const wgpu::Api* api, wgpu::Instance instance, uint32_t success, void (*release)(Handle),
                     bool& abandoned, Start start) {
    struct Got {
        Handle handle = nullptr;
        uint32_t status = 0;
    } got;
    wgpu::CallbackInfo<Callback> cb;
    cb.mode = wgpu::kCallbackModeWaitAnyOnly;
    cb.callback = [](uint32_t status, Handle handle, wgpu::StringView, void* u1, void*) {
        auto* g = static_cast<Got*>(u1);
        g->handle = handle;
        g->status = status;
    };
    cb.userdata1 = &got;
    if (!wait_for(api, instance, start(cb), kSetupWaitNs)) {
        abandoned = true;
        return nullptr;
    }
    if (got.status != success) {
        if (got.handle) release(got.handle);
        return nullptr;
    }
    return got.handle;
}

wgpu::Adapter request_adapter(const wgpu::Api* api, wgpu::Instance instance, bool& abandoned) {
    wgpu::RequestAdapterOptions options;
    options.powerPreference = wgpu::kPowerHighPerformance;
    options.forceFallbackAdapter = 0;
    return await_request<wgpu::Adapter, wgpu::RequestAdapterCallback>(
        api, instance, wgpu::kRequestAdapterSuccess, api->adapterRelease, abandoned,
        [&](wgpu::CallbackInfo<wgpu::RequestAdapterCallback> cb) {
            return api->instanceRequestAdapter(instance, &options, cb);
        });
}

wgpu::Device request_device(const wgpu::Api* api, wgpu::Instance instance, wgpu::Adapter adapter,
                            const wgpu::Limits& limits, DeviceWatch* watch, bool& abandoned) {
    // Dawn serialises the calls of several threads on one device only when asked.
    const uint32_t features[] = {wgpu::kFeatureImplicitDeviceSynchronization};
    wgpu::DeviceDescriptor desc;
    desc.requiredFeatureCount = 1;
    desc.requiredFeatures = features;
    desc.requiredLimits = &limits;
    desc.deviceLostCallbackInfo.mode = wgpu::kCallbackModeAllowSpontaneous;
    desc.deviceLostCallbackInfo.callback = on_device_lost;
    desc.deviceLostCallbackInfo.userdata1 = watch;
    desc.uncapturedErrorCallbackInfo.callback = on_gpu_error;
    desc.uncapturedErrorCallbackInfo.userdata1 = watch;
    return await_request<wgpu::Device, wgpu::RequestDeviceCallback>(
        api, instance, wgpu::kRequestDeviceSuccess, api->deviceRelease, abandoned,
        [&](wgpu::CallbackInfo<wgpu::RequestDeviceCallback> cb) { return api->adapterRequestDevice(adapter, &desc, cb); });
}

}  // namespace

void GpuGate::enter() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return count_ <= 2; });
    ++count_;
}

void GpuGate::leave() {
    {
        std::lock_guard lock(mutex_);
        QUIRN_ASSERT(count_ > 0, "leaving the graphics processor's gate without entering it");
        --count_;
    }
    cv_.notify_one();
}

size_t GpuGate::inside() const {
    std::lock_guard lock(mutex_);
    return count_;
}

namespace {

#if !defined(_WIN32)
// Mesa's software device takes its memory from one growing file, and a file that a size
// limit (ulimit -f) keeps from growing kills the process with SIGBUS once its memory is
// touched: under such a limit the software device is not used.
bool file_sizes_limited() {
    struct rlimit lim {};
    return getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY;
}
#endif

// Loads the library and takes the adapter into `parts`, with its limits; false when there
// is none that the merge can use.
bool take_adapter(SetupParts& parts, bool allow_software, bool& software, wgpu::Limits& limits) {
    const wgpu::Api* api = wgpu::load_api();
    if (api == nullptr) return false;
    parts.api = api;

    // Every later wait has a time limit, which needs the timed-wait feature.
    const uint32_t instance_features[] = {wgpu::kInstanceFeatureTimedWaitAny};
    wgpu::InstanceDescriptor idesc;
    idesc.requiredFeatureCount = 1;
    idesc.requiredFeatures = instance_features;
    parts.instance = api->createInstance(&idesc);
    if (parts.instance == nullptr) return false;

    parts.adapter = request_adapter(api, parts.instance, parts.abandoned);
    if (parts.adapter == nullptr) return false;
    {
        // Dawn hands out its null back-end when no real one works: it computes nothing.
        // A device that runs on the processor itself is slower than the processor's own
        // merge: it counts as none unless asked for.
        wgpu::AdapterInfo info;
        if (api->adapterGetInfo(parts.adapter, &info) != wgpu::kStatusSuccess) return false;
        const uint32_t backend = info.backendType;
        software = info.adapterType == wgpu::kAdapterTypeCPU;
        api->adapterInfoFreeMembers(info);
        if (backend == wgpu::kBackendNull) return false;
        if (software && !allow_software) return false;
#if !defined(_WIN32)
        if (software && file_sizes_limited()) return false;
#endif
    }
    if (api->adapterGetLimits(parts.adapter, &limits) != wgpu::kStatusSuccess) return false;
    limits.nextInChain = nullptr;
    if (limits.maxStorageBuffersPerShaderStage < 10) return false;
    return api->adapterHasFeature(parts.adapter, wgpu::kFeatureImplicitDeviceSynchronization) != 0;
}

}  // namespace

std::optional<GpuContext> setup_gpu(std::string_view shader_source, bool allow_software) {
    SetupParts parts;
    bool software = false;
    wgpu::Limits limits{};
    if (!take_adapter(parts, allow_software, software, limits)) return std::nullopt;
    const wgpu::Api* api = parts.api;

    DeviceWatch* watch = new_device_watch();
    parts.device = request_device(api, parts.instance, parts.adapter, limits, watch, parts.abandoned);
    if (parts.device == nullptr) return std::nullopt;
    parts.queue = api->deviceGetQueue(parts.device);

    api->devicePushErrorScope(parts.device, wgpu::kErrorFilterValidation);
    wgpu::ShaderSourceWGSL source;
    source.chain.sType = wgpu::kSTypeShaderSourceWGSL;
    source.code = wgpu::view(shader_source);
    wgpu::ShaderModuleDescriptor mdesc;
    mdesc.nextInChain = &source.chain;
    mdesc.label = wgpu::view("merge");
    parts.module = api->deviceCreateShaderModule(parts.device, &mdesc);

    std::array<wgpu::BindGroupLayoutEntry, 10> entries{};
    for (uint32_t i = 0; i < 10; ++i) {
        entries[i].binding = i;
        entries[i].visibility = wgpu::kStageCompute;
        entries[i].buffer.type = i < 2 ? wgpu::kBufferBindingReadOnlyStorage : wgpu::kBufferBindingStorage;
    }
    wgpu::BindGroupLayoutDescriptor ldesc;
    ldesc.entryCount = entries.size();
    ldesc.entries = entries.data();
    parts.layout = api->deviceCreateBindGroupLayout(parts.device, &ldesc);

    wgpu::PipelineLayoutDescriptor pdesc;
    pdesc.bindGroupLayoutCount = 1;
    pdesc.bindGroupLayouts = &parts.layout;
    parts.pipeline_layout = api->deviceCreatePipelineLayout(parts.device, &pdesc);

    for (size_t i = 0; i < kGpuEntryPoints.size(); ++i) {
        wgpu::ComputePipelineDescriptor cdesc;
        cdesc.label = wgpu::view(kGpuEntryPoints[i]);
        cdesc.layout = parts.pipeline_layout;
        cdesc.compute.module = parts.module;
        cdesc.compute.entryPoint = wgpu::view(kGpuEntryPoints[i]);
        parts.pipelines[i] = api->deviceCreateComputePipeline(parts.device, &cdesc);
    }

    const ScopeResult scope = pop_error_scope(api, parts.instance, parts.device, kSetupWaitNs);
    if (!scope.waited) parts.abandoned = true;
    if (!scope.waited || scope.error || watch->spoiled.load()) return std::nullopt;
    for (auto p : parts.pipelines)
        if (p == nullptr) return std::nullopt;

    GpuContext ctx;
    ctx.api = api;
    ctx.instance = parts.instance;
    ctx.device = parts.device;
    ctx.queue = parts.queue;
    ctx.layout = parts.layout;
    ctx.pipelines = parts.pipelines;
    ctx.software = software;
    // The context owns these now; the module, the pipeline layout and the adapter go.
    parts.instance = nullptr;
    parts.device = nullptr;
    parts.queue = nullptr;
    parts.layout = nullptr;
    parts.pipelines = {};
    watch->live.store(true);
    return ctx;
}

size_t gpu_setup_runs() { return setup_runs.load(); }

namespace {

#if !defined(_WIN32)
// Where the path or its nearest existing folder may be written to.
bool can_make(std::filesystem::path p) {
    std::error_code ec;
    while (!p.empty() && !std::filesystem::exists(p, ec)) {
        if (p == p.parent_path()) return false;
        p = p.parent_path();
    }
    return !p.empty() && access(p.c_str(), W_OK | X_OK) == 0;
}

// Mesa keeps compiled shaders in a folder of the user's cache and, when it cannot make
// that folder, says so on standard error; the merge then does without the cache, quietly.
void quiet_shader_cache() {
    if (environment_has("MESA_SHADER_CACHE_DISABLE")) return;
    std::filesystem::path dir;
    for (const char* name : {"MESA_SHADER_CACHE_DIR", "XDG_CACHE_HOME"}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0') {
            dir = v;
            break;
        }
    }
    if (dir.empty()) {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0') return;
        dir = std::filesystem::path(home) / ".cache";
    }
    if (!can_make(dir)) setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
}

// Mesa's software device runs its own threads, as many as the processor has unless
// LP_NUM_THREADS, read when the driver loads, says otherwise: it gets the pool's count
// (what -t asks for), unless the user has set it.
void software_threads_follow_pool() {
    if (environment_has("LP_NUM_THREADS")) return;
    setenv("LP_NUM_THREADS", std::to_string(pool_threads()).c_str(), 0);
}
#endif

// Whether a device the merge can use is there, asked of a child process. Looking loads
// every installed driver, and what a driver loads stays for the life of the process
// (Mesa's drivers bring LLVM, some 40 MB of pages the merge would carry to its end for
// nothing): without a device the program itself then loads none of it. Where no child
// can be made the program looks itself.
bool device_found_in_child() {
    const Result<std::optional<int>> answer = run_in_child(
        [] {
            SetupParts parts;
            bool software = false;
            wgpu::Limits limits{};
            const bool found = take_adapter(parts, false, software, limits);
            // The child ends at once, without releasing what it made.
            parts.abandoned = true;
            return found ? 0 : 1;
        },
        std::chrono::nanoseconds(kSetupWaitNs));
    if (!answer) return true;
    return *answer == 0;
}

void init_gpu() {
    if (environment_has("QUIRN_CPU")) return;
    const bool allow_software = environment_has(kSoftwareGpuOptIn);
#if !defined(_WIN32)
    quiet_shader_cache();
    if (allow_software) software_threads_follow_pool();
#endif
    if (!allow_software && !device_found_in_child()) return;
    ++setup_runs;
    GPU_CONTEXT = setup_gpu(merge_shader_source(), allow_software);
}

}  // namespace

const std::optional<GpuContext>& gpu_context() {
    static std::once_flag once;
    std::call_once(once, init_gpu);
    return GPU_CONTEXT;
}

std::optional<std::string> gpu_name() {
    const auto& ctx = gpu_context();
    if (!ctx) return std::nullopt;
    wgpu::AdapterInfo info;
    if (ctx->api->deviceGetAdapterInfo(ctx->device, &info) != wgpu::kStatusSuccess) return std::string();
    std::string name = wgpu::text(info.device);
    if (name.empty()) name = wgpu::text(info.description);
    ctx->api->adapterInfoFreeMembers(info);
    return name;
}

std::string gpu_failure_reason(std::string_view text) {
    const size_t lf = text.find('\n');
    if (lf != std::string_view::npos) {
        text = text.substr(0, lf);
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    }
    const char* space = " \t\r\n\v\f";
    const size_t b = text.find_first_not_of(space);
    if (b == std::string_view::npos) return {};
    const size_t e = text.find_last_not_of(space);
    return std::string(text.substr(b, e - b + 1));
}

void report_gpu_failure(std::string_view text) {
    if (GPU_FAILED.exchange(true)) return;
    const std::string line =
        "\nthe graphics processor failed (" + gpu_failure_reason(text) + "), merging on the processor instead\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace quirn
