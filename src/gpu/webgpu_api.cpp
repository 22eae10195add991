/*
 * Finds the WebGPU library at run time and fills a table with its functions, so the program needs
 * no link to it and can run without it. load_api does this once: open_webgpu tries the candidate
 * paths in order, and resolve_all looks up each function by name. The caller gets either a
 * complete table or null. The text function is separate and turns the library's string views into
 * strings.
 */
#include "gpu/webgpu_api.hpp"

#include <cstring>
#include <filesystem>
#include <vector>

#include "base/os.hpp"

#ifndef QUIRN_WEBGPU_LIBRARY
#define QUIRN_WEBGPU_LIBRARY ""
#endif

namespace quirn::wgpu {
namespace {

constexpr const char* kLibraryName = "libwebgpu_wrapper.so";

// Where the library may be: where the set-up script put it for this build, beside the
// program, in the program's lib folder, and then wherever the system looks.
std::vector<std::filesystem::path> library_candidates() {
    std::vector<std::filesystem::path> out;
    if (std::strlen(QUIRN_WEBGPU_LIBRARY) > 0) out.emplace_back(QUIRN_WEBGPU_LIBRARY);
    const std::filesystem::path exe = executable_path();
    if (!exe.empty()) {
        // For a program at /opt/app/bin/tool these are /opt/app/bin and then /opt/app/lib/quirn.
        const std::filesystem::path dir = exe.parent_path();
        out.push_back(dir / kLibraryName);
        out.push_back(dir.parent_path() / "lib" / "quirn" / kLibraryName);
    }
    // Comes last, so a copy installed in the system is used only when none of the paths above
    // gives a library.
    out.emplace_back(kLibraryName);
    return out;
}

void* open_webgpu() {
    for (const auto& p : library_candidates()) {
        // A bare name goes to the system's search; a path only when the file is there.
        std::error_code ec;
        // The form with an error code does not throw; a path that cannot be examined counts as
        // absent.
        if (p.has_parent_path() && !std::filesystem::exists(p, ec)) continue;
        // A file that is there but does not load is passed over, and the next candidate gets its
        // turn.
        if (void* lib = open_library(p)) return lib;
    }
    return nullptr;
}

// The function type is taken from the table's field, and the cast cannot check it against the
// library. The field's declaration must therefore match the named function exactly.
template <class Fn>
bool resolve(void* lib, const char* name, Fn& fn) {
    fn = reinterpret_cast<Fn>(library_symbol(lib, name));
    return fn != nullptr;
}

bool resolve_all(void* lib, Api& a) {
    bool ok = true;
// The lookup stands left of the &&, so it runs for every field even after one was missing, while
// ok stays false from then on.
#define QUIRN_RESOLVE(field, name) ok = resolve(lib, name, a.field) && ok
    QUIRN_RESOLVE(createInstance, "wgpuCreateInstance");
    QUIRN_RESOLVE(instanceRequestAdapter, "wgpuInstanceRequestAdapter");
    QUIRN_RESOLVE(instanceWaitAny, "wgpuInstanceWaitAny");
    QUIRN_RESOLVE(instanceRelease, "wgpuInstanceRelease");
    QUIRN_RESOLVE(adapterGetInfo, "wgpuAdapterGetInfo");
    QUIRN_RESOLVE(adapterInfoFreeMembers, "wgpuAdapterInfoFreeMembers");
    QUIRN_RESOLVE(adapterGetLimits, "wgpuAdapterGetLimits");
    QUIRN_RESOLVE(adapterHasFeature, "wgpuAdapterHasFeature");
    QUIRN_RESOLVE(adapterRequestDevice, "wgpuAdapterRequestDevice");
    QUIRN_RESOLVE(adapterRelease, "wgpuAdapterRelease");
    QUIRN_RESOLVE(deviceGetLimits, "wgpuDeviceGetLimits");
    QUIRN_RESOLVE(deviceGetAdapterInfo, "wgpuDeviceGetAdapterInfo");
    QUIRN_RESOLVE(deviceGetQueue, "wgpuDeviceGetQueue");
    QUIRN_RESOLVE(devicePushErrorScope, "wgpuDevicePushErrorScope");
    QUIRN_RESOLVE(devicePopErrorScope, "wgpuDevicePopErrorScope");
    QUIRN_RESOLVE(deviceCreateBuffer, "wgpuDeviceCreateBuffer");
    QUIRN_RESOLVE(deviceCreateShaderModule, "wgpuDeviceCreateShaderModule");
    QUIRN_RESOLVE(deviceCreateBindGroupLayout, "wgpuDeviceCreateBindGroupLayout");
    QUIRN_RESOLVE(deviceCreatePipelineLayout, "wgpuDeviceCreatePipelineLayout");
    QUIRN_RESOLVE(deviceCreateComputePipeline, "wgpuDeviceCreateComputePipeline");
    QUIRN_RESOLVE(deviceCreateBindGroup, "wgpuDeviceCreateBindGroup");
    QUIRN_RESOLVE(deviceCreateCommandEncoder, "wgpuDeviceCreateCommandEncoder");
    QUIRN_RESOLVE(deviceRelease, "wgpuDeviceRelease");
    QUIRN_RESOLVE(queueSubmit, "wgpuQueueSubmit");
    QUIRN_RESOLVE(queueOnSubmittedWorkDone, "wgpuQueueOnSubmittedWorkDone");
    QUIRN_RESOLVE(queueRelease, "wgpuQueueRelease");
    QUIRN_RESOLVE(commandEncoderBeginComputePass, "wgpuCommandEncoderBeginComputePass");
    QUIRN_RESOLVE(commandEncoderCopyBufferToBuffer, "wgpuCommandEncoderCopyBufferToBuffer");
    QUIRN_RESOLVE(commandEncoderFinish, "wgpuCommandEncoderFinish");
    QUIRN_RESOLVE(commandEncoderRelease, "wgpuCommandEncoderRelease");
    QUIRN_RESOLVE(computePassEncoderSetPipeline, "wgpuComputePassEncoderSetPipeline");
    QUIRN_RESOLVE(computePassEncoderSetBindGroup, "wgpuComputePassEncoderSetBindGroup");
    QUIRN_RESOLVE(computePassEncoderDispatchWorkgroups, "wgpuComputePassEncoderDispatchWorkgroups");
    QUIRN_RESOLVE(computePassEncoderEnd, "wgpuComputePassEncoderEnd");
    QUIRN_RESOLVE(computePassEncoderRelease, "wgpuComputePassEncoderRelease");
    QUIRN_RESOLVE(commandBufferRelease, "wgpuCommandBufferRelease");
    QUIRN_RESOLVE(bufferMapAsync, "wgpuBufferMapAsync");
    QUIRN_RESOLVE(bufferGetConstMappedRange, "wgpuBufferGetConstMappedRange");
    QUIRN_RESOLVE(bufferGetMappedRange, "wgpuBufferGetMappedRange");
    QUIRN_RESOLVE(bufferUnmap, "wgpuBufferUnmap");
    QUIRN_RESOLVE(bufferDestroy, "wgpuBufferDestroy");
    QUIRN_RESOLVE(bufferRelease, "wgpuBufferRelease");
    QUIRN_RESOLVE(shaderModuleRelease, "wgpuShaderModuleRelease");
    QUIRN_RESOLVE(bindGroupLayoutRelease, "wgpuBindGroupLayoutRelease");
    QUIRN_RESOLVE(pipelineLayoutRelease, "wgpuPipelineLayoutRelease");
    QUIRN_RESOLVE(computePipelineRelease, "wgpuComputePipelineRelease");
    QUIRN_RESOLVE(bindGroupRelease, "wgpuBindGroupRelease");
#undef QUIRN_RESOLVE
    return ok;
}

}  // namespace

std::string text(StringView v) {
    // A view is null, ends at a zero byte when its length is kStrlen, or has an explicit length
    // and need not be terminated.
    if (v.data == nullptr) return {};
    if (v.length == kStrlen) return std::string(v.data);
    return std::string(v.data, v.length);
}

// The static is initialised once, even when several threads arrive together, and later calls
// return the same pointer. A failure is remembered as well: null stays null for the rest of the
// process.
const Api* load_api() {
    // The library stays loaded for the life of the process: the context never ends.
    static const Api* const api = []() -> const Api* {
        void* lib = open_webgpu();
        if (lib == nullptr) return nullptr;
        // Static, so that the returned pointer stays valid after the lambda ends.
        static Api table{};
        // One missing function rejects the whole library, so callers need not test single entries.
        // The remaining candidates are not tried after that.
        if (!resolve_all(lib, table)) return nullptr;
        return &table;
    }();
    return api;
}

}  // namespace quirn::wgpu
