// The project's own declarations of the part of the WebGPU C interface that the merge
// calls, for the Dawn build that the set-up script installs, and the table of its
// functions, resolved at run time from the library loaded with local symbols (so that
// nothing in it clashes with the program's other libraries).
//
// Layouts are the System V x86-64 ones; the static_asserts below hold every size and
// offset the library relies on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quirn::wgpu {

using Instance = struct InstanceImpl*;
using Adapter = struct AdapterImpl*;
using Device = struct DeviceImpl*;
using Queue = struct QueueImpl*;
using Buffer = struct BufferImpl*;
using ShaderModule = struct ShaderModuleImpl*;
using BindGroupLayout = struct BindGroupLayoutImpl*;
using PipelineLayout = struct PipelineLayoutImpl*;
using ComputePipeline = struct ComputePipelineImpl*;
using BindGroup = struct BindGroupImpl*;
using CommandEncoder = struct CommandEncoderImpl*;
using ComputePassEncoder = struct ComputePassEncoderImpl*;
using CommandBuffer = struct CommandBufferImpl*;

using Bool = uint32_t;
using Flags = uint64_t;

inline constexpr size_t kStrlen = SIZE_MAX;              // "NUL-terminated", or with no data "null"
inline constexpr uint64_t kWholeSize = UINT64_MAX;       // bind group entry: to the end
inline constexpr uint64_t kWaitForever = UINT64_MAX;     // nanoseconds

// Enum values of this build (32-bit).
enum : uint32_t {
    kSTypeShaderSourceWGSL = 2,
    // The callback runs inside an instanceWaitAny call that is given its future, so on the waiting
    // thread; without that call it does not run.
    kCallbackModeWaitAnyOnly = 1,
    // The callback may run at any moment and on any thread, so what its userdata points to needs
    // its own synchronization.
    kCallbackModeAllowSpontaneous = 3,
    kWaitSuccess = 1,
    kWaitTimedOut = 2,
    // The success codes below share the value 1 but belong to separate enums; each is compared
    // only with the status of its own call or callback.
    kStatusSuccess = 1,
    kRequestAdapterSuccess = 1,
    kRequestDeviceSuccess = 1,
    kPopErrorScopeSuccess = 1,
    kMapAsyncSuccess = 1,
    kQueueWorkDoneSuccess = 1,
    kErrorTypeNoError = 1,
    // Error types and error filters are numbered apart: out of memory is type 3 but filter 2, so a
    // type can't be compared with the filter that was pushed.
    kErrorTypeOutOfMemory = 3,
    kErrorFilterValidation = 1,
    kErrorFilterOutOfMemory = 2,
    kErrorFilterInternal = 3,
    kBackendNull = 1,
    kAdapterTypeCPU = 3,  // a driver that runs on the processor (lavapipe, SwiftShader)
    kPowerHighPerformance = 2,
    kBufferBindingStorage = 3,
    kBufferBindingReadOnlyStorage = 4,
    // Has to be listed in InstanceDescriptor::requiredFeatures before instanceWaitAny may be given
    // a timeout above 0.
    kInstanceFeatureTimedWaitAny = 1,
    // Dawn's own feature: one device safe for calls from several threads.
    kFeatureImplicitDeviceSynchronization = 0x50004,
};

// Flag bits (64-bit).
inline constexpr Flags kUsageMapRead = 0x01;
inline constexpr Flags kUsageCopySrc = 0x04;
inline constexpr Flags kUsageCopyDst = 0x08;
// WebGPU, without extra features, lets a mappable read buffer combine with kUsageCopyDst alone
// (0x01 | 0x08 = 0x09). A storage buffer to be read back therefore needs kUsageCopySrc as well
// (0x80 | 0x04 = 0x84) and a copy into such a second buffer.
inline constexpr Flags kUsageStorage = 0x80;
// A mode for bufferMapAsync, not a buffer usage, although it has the same value as kUsageMapRead.
inline constexpr Flags kMapRead = 0x01;
inline constexpr Flags kStageCompute = 0x04;

// Borrows its characters and never frees them. The default is the null string, which differs from
// an empty one: that has length 0.
struct StringView {
    const char* data = nullptr;
    size_t length = kStrlen;
};
// The length is passed explicitly, so a slice without a closing NUL works: view("main") has length
// 4. The characters must outlive the use of the view, so one made from a temporary string is good
// only within the same full expression.
inline StringView view(std::string_view s) { return {s.data(), s.size()}; }
// A returned view as text (data may be null, length may be kStrlen).
std::string text(StringView v);

// Header of an extension struct. It has to be the first member there, so that a pointer to it is
// also a pointer to the whole struct; the library reads sType to learn which struct that is.
struct ChainedStruct {
    const ChainedStruct* next = nullptr;
    uint32_t sType = 0;
};

struct Future {
    uint64_t id = 0;
};

// One element of the array given to instanceWaitAny, which sets completed on those whose future is
// done. Four bytes of tail padding make the stride 16.
struct FutureWaitInfo {
    Future future;
    Bool completed = 0;
};

struct InstanceDescriptor {
    const ChainedStruct* nextInChain = nullptr;
    size_t requiredFeatureCount = 0;
    const uint32_t* requiredFeatures = nullptr;
    const void* requiredLimits = nullptr;
};

struct RequestAdapterOptions {
    const ChainedStruct* nextInChain = nullptr;
    uint32_t featureLevel = 0;
    uint32_t powerPreference = 0;
    Bool forceFallbackAdapter = 0;
    // 0 names no backend and leaves the choice to the library.
    uint32_t backendType = 0;
    void* compatibleSurface = nullptr;
};

using RequestAdapterCallback = void (*)(uint32_t status, Adapter adapter, StringView message, void* u1, void* u2);
using RequestDeviceCallback = void (*)(uint32_t status, Device device, StringView message, void* u1, void* u2);
using DeviceLostCallback = void (*)(const Device* device, uint32_t reason, StringView message, void* u1, void* u2);
using UncapturedErrorCallback = void (*)(const Device* device, uint32_t type, StringView message, void* u1,
                                         void* u2);
using PopErrorScopeCallback = void (*)(uint32_t status, uint32_t type, StringView message, void* u1, void* u2);
using BufferMapCallback = void (*)(uint32_t status, StringView message, void* u1, void* u2);
using QueueWorkDoneCallback = void (*)(uint32_t status, StringView message, void* u1, void* u2);

// Every callback info with a mode has this layout; only the callback's type differs.
template <class Callback>
struct CallbackInfo {
    // The struct is passed by value, so its size is part of the calling convention: at 40 bytes it
    // travels on the stack, and a missing member would shift what the library reads.
    const ChainedStruct* nextInChain = nullptr;
    // The default 0 is neither of the callback modes named above. Four bytes of padding follow,
    // which puts callback at offset 16.
    uint32_t mode = 0;
    Callback callback = nullptr;
    // Handed back untouched as u1 and u2, so whatever the two pointers refer to must live until
    // the callback has run.
    void* userdata1 = nullptr;
    void* userdata2 = nullptr;
};

// Has no mode, so callback sits at offset 8 and the size is 32; the CallbackInfo template, with 16
// and 40, can't stand in for it.
struct UncapturedErrorCallbackInfo {
    const ChainedStruct* nextInChain = nullptr;
    UncapturedErrorCallback callback = nullptr;
    void* userdata1 = nullptr;
    void* userdata2 = nullptr;
};

struct AdapterInfo {
    const ChainedStruct* nextInChain = nullptr;
    // The four texts are filled in by the library and belong to it: copy them before
    // adapterInfoFreeMembers, after which the views dangle.
    StringView vendor;
    StringView architecture;
    StringView device;
    StringView description;
    uint32_t backendType = 0;
    uint32_t adapterType = 0;
    uint32_t vendorID = 0;
    uint32_t deviceID = 0;
    uint32_t subgroupMinSize = 0;
    uint32_t subgroupMaxSize = 0;
};

// Unlike the other structs this one has no default values, so a plain local holds garbage,
// including a garbage chain pointer that the library would follow. Value-initialize it with {}
// before a query.
struct Limits {
    const ChainedStruct* nextInChain;
    uint32_t maxTextureDimension1D;
    uint32_t maxTextureDimension2D;
    uint32_t maxTextureDimension3D;
    uint32_t maxTextureArrayLayers;
    uint32_t maxBindGroups;
    uint32_t maxBindGroupsPlusVertexBuffers;
    uint32_t maxBindingsPerBindGroup;
    uint32_t maxDynamicUniformBuffersPerPipelineLayout;
    uint32_t maxDynamicStorageBuffersPerPipelineLayout;
    uint32_t maxSampledTexturesPerShaderStage;
    uint32_t maxSamplersPerShaderStage;
    uint32_t maxStorageBuffersPerShaderStage;
    uint32_t maxStorageTexturesPerShaderStage;
    uint32_t maxUniformBuffersPerShaderStage;
    uint64_t maxUniformBufferBindingSize;
    uint64_t maxStorageBufferBindingSize;
    uint32_t minUniformBufferOffsetAlignment;
    uint32_t minStorageBufferOffsetAlignment;
    // Ends at offset 92; four bytes of padding then bring the 64-bit maxBufferSize to 96.
    uint32_t maxVertexBuffers;
    uint64_t maxBufferSize;
    uint32_t maxVertexAttributes;
    uint32_t maxVertexBufferArrayStride;
    uint32_t maxInterStageShaderVariables;
    uint32_t maxColorAttachments;
    uint32_t maxColorAttachmentBytesPerSample;
    uint32_t maxComputeWorkgroupStorageSize;
    uint32_t maxComputeInvocationsPerWorkgroup;
    uint32_t maxComputeWorkgroupSizeX;
    uint32_t maxComputeWorkgroupSizeY;
    uint32_t maxComputeWorkgroupSizeZ;
    uint32_t maxComputeWorkgroupsPerDimension;
    uint32_t maxImmediateSize;
};

struct QueueDescriptor {
    const ChainedStruct* nextInChain = nullptr;
    StringView label;
};

struct DeviceDescriptor {
    const ChainedStruct* nextInChain = nullptr;
    StringView label;
    size_t requiredFeatureCount = 0;
    const uint32_t* requiredFeatures = nullptr;
    // Null asks for WebGPU's default limits, not for the best the adapter has; larger buffers or
    // bindings must be requested here.
    const Limits* requiredLimits = nullptr;
    QueueDescriptor defaultQueue;
    CallbackInfo<DeviceLostCallback> deviceLostCallbackInfo;
    UncapturedErrorCallbackInfo uncapturedErrorCallbackInfo;
};

struct BufferDescriptor {
    const ChainedStruct* nextInChain = nullptr;
    StringView label;
    Flags usage = 0;
    uint64_t size = 0;
    // When set, the buffer starts out mapped: fill it through bufferGetMappedRange and call
    // bufferUnmap before submitting work that uses it. The size must then be a multiple of 4.
    Bool mappedAtCreation = 0;
};

// Carries the shader text. Set chain.sType to kSTypeShaderSourceWGSL, since it defaults to 0, and
// point ShaderModuleDescriptor::nextInChain at chain; the descriptor itself has no place for code.
struct ShaderSourceWGSL {
    ChainedStruct chain;
    StringView code;
};

struct ShaderModuleDescriptor {
    const ChainedStruct* nextInChain = nullptr;
    StringView label;
};

struct BufferBindingLayout {
    const ChainedStruct* nextInChain = nullptr;
    // 0 marks the entry as not being a buffer binding, so a storage buffer needs one of the two
    // kBufferBinding values.
    uint32_t type = 0;
    Bool hasDynamicOffset = 0;
    uint64_t minBindingSize = 0;
};

struct BindGroupLayoutEntry {
    const ChainedStruct* nextInChain = nullptr;
    uint32_t binding = 0;
    Flags visibility = 0;
    uint32_t bindingArraySize = 0;
    BufferBindingLayout buffer;
    // Keeps the array stride right: buffer ends at 32 + 24 = 56, and 56 + 64 = 120. The bytes must
    // stay zero, which reads as null chains and unused types.
    unsigned char unused_sampler_texture_storage[64] = {};  // three layouts left "not used"
};

struct BindGroupLayoutDescriptor {
    const ChainedStruct* nextInChain = nullptr;
    StringView label;
    size_t entryCount = 0;
    const BindGroupLayoutEntry* entries = nullptr;
};

struct PipelineLayoutDescriptor {
    const ChainedStruct* nextInChain = nullptr;
    StringView label;
    size_t bindGroupLayoutCount = 0;
    // The position in this array is the group number the shader names in @group.
    const BindGroupLayout* bindGroupLayouts = nullptr;
    uint32_t immediateSize = 0;
};

struct ComputeState {
    const ChainedStruct* nextInChain = nullptr;
    ShaderModule module = nullptr;
    // Left as the null string, it makes the library take the module's sole compute entry point.
    StringView entryPoint;
    size_t constantCount = 0;
    const void* constants = nullptr;
};

struct ComputePipelineDescriptor {
    const ChainedStruct* nextInChain = nullptr;
    StringView label;
    PipelineLayout layout = nullptr;
    ComputeState compute;
};

struct BindGroupEntry {
    const ChainedStruct* nextInChain = nullptr;
    uint32_t binding = 0;
    Buffer buffer = nullptr;
    uint64_t offset = 0;
    // With kWholeSize the binding runs from offset to the end: offset 256 in a buffer of 1024
    // bytes binds 768. The offset of a storage binding must be a multiple of
    // minStorageBufferOffsetAlignment.
    uint64_t size = kWholeSize;
    void* sampler = nullptr;
    void* textureView = nullptr;
};

struct BindGroupDescriptor {
    const ChainedStruct* nextInChain = nullptr;
    StringView label;
    // Has to match the layout the pipeline was made with at the group index where this bind group
    // is set.
    BindGroupLayout layout = nullptr;
    size_t entryCount = 0;
    const BindGroupEntry* entries = nullptr;
};

static_assert(sizeof(StringView) == 16);
static_assert(sizeof(FutureWaitInfo) == 16);
static_assert(sizeof(InstanceDescriptor) == 32);
static_assert(sizeof(RequestAdapterOptions) == 32 && offsetof(RequestAdapterOptions, backendType) == 20);
// One instantiation stands for all of them, since function pointers have the same size whatever
// their signature.
static_assert(sizeof(CallbackInfo<BufferMapCallback>) == 40 && offsetof(CallbackInfo<BufferMapCallback>, callback) == 16);
static_assert(sizeof(UncapturedErrorCallbackInfo) == 32);
static_assert(sizeof(AdapterInfo) == 96 && offsetof(AdapterInfo, device) == 40 &&
              offsetof(AdapterInfo, description) == 56 && offsetof(AdapterInfo, backendType) == 72 &&
              offsetof(AdapterInfo, adapterType) == 76 && offsetof(AdapterInfo, vendorID) == 80 &&
              offsetof(AdapterInfo, subgroupMaxSize) == 92);
static_assert(sizeof(Limits) == 152 && offsetof(Limits, maxStorageBuffersPerShaderStage) == 52 &&
              offsetof(Limits, maxStorageBufferBindingSize) == 72 && offsetof(Limits, maxBufferSize) == 96 &&
              offsetof(Limits, maxImmediateSize) == 148);
static_assert(sizeof(DeviceDescriptor) == 144 && offsetof(DeviceDescriptor, defaultQueue) == 48 &&
              offsetof(DeviceDescriptor, deviceLostCallbackInfo) == 72 &&
              offsetof(DeviceDescriptor, uncapturedErrorCallbackInfo) == 112);
static_assert(sizeof(BufferDescriptor) == 48 && offsetof(BufferDescriptor, usage) == 24);
static_assert(sizeof(ShaderSourceWGSL) == 32 && sizeof(ShaderModuleDescriptor) == 24);
static_assert(sizeof(BindGroupLayoutEntry) == 120 && offsetof(BindGroupLayoutEntry, visibility) == 16 &&
              offsetof(BindGroupLayoutEntry, buffer) == 32);
static_assert(sizeof(BindGroupLayoutDescriptor) == 40);
static_assert(sizeof(PipelineLayoutDescriptor) == 48);
static_assert(sizeof(ComputeState) == 48 && sizeof(ComputePipelineDescriptor) == 80 &&
              offsetof(ComputePipelineDescriptor, compute) == 32);
static_assert(sizeof(BindGroupEntry) == 56 && offsetof(BindGroupEntry, buffer) == 16);
static_assert(sizeof(BindGroupDescriptor) == 48);

// The functions, resolved by name from the loaded library.
struct Api {
    // Lookup by name checks no types: a signature here that differs from the library's still
    // compiles and resolves, and goes wrong only when called.
    Instance (*createInstance)(const InstanceDescriptor*);
    Future (*instanceRequestAdapter)(Instance, const RequestAdapterOptions*, CallbackInfo<RequestAdapterCallback>);
    // The last argument is nanoseconds, so 1 ms is 1000000, and 0 only polls. kWaitSuccess says
    // that a future completed, not that its operation succeeded; that status goes to the callback.
    uint32_t (*instanceWaitAny)(Instance, size_t, FutureWaitInfo*, uint64_t);
    void (*instanceRelease)(Instance);
    uint32_t (*adapterGetInfo)(Adapter, AdapterInfo*);
    // Takes the struct by value, so the caller's copy keeps its now dangling views.
    void (*adapterInfoFreeMembers)(AdapterInfo);
    uint32_t (*adapterGetLimits)(Adapter, Limits*);
    Bool (*adapterHasFeature)(Adapter, uint32_t);
    Future (*adapterRequestDevice)(Adapter, const DeviceDescriptor*, CallbackInfo<RequestDeviceCallback>);
    void (*adapterRelease)(Adapter);
    uint32_t (*deviceGetLimits)(Device, Limits*);
    uint32_t (*deviceGetAdapterInfo)(Device, AdapterInfo*);
    // Returns a reference of the caller's own, to be given back with queueRelease.
    Queue (*deviceGetQueue)(Device);
    // Scopes form a stack and each catches one kind of error. Catching validation and out of
    // memory takes two pushes and two pops, and the pops answer in reverse order.
    void (*devicePushErrorScope)(Device, uint32_t);
    Future (*devicePopErrorScope)(Device, CallbackInfo<PopErrorScopeCallback>);
    Buffer (*deviceCreateBuffer)(Device, const BufferDescriptor*);
    ShaderModule (*deviceCreateShaderModule)(Device, const ShaderModuleDescriptor*);
    BindGroupLayout (*deviceCreateBindGroupLayout)(Device, const BindGroupLayoutDescriptor*);
    PipelineLayout (*deviceCreatePipelineLayout)(Device, const PipelineLayoutDescriptor*);
    ComputePipeline (*deviceCreateComputePipeline)(Device, const ComputePipelineDescriptor*);
    BindGroup (*deviceCreateBindGroup)(Device, const BindGroupDescriptor*);
    // The descriptor types taken as const void* are not declared here; null asks for the defaults.
    CommandEncoder (*deviceCreateCommandEncoder)(Device, const void*);
    void (*deviceRelease)(Device);
    // A command buffer can be submitted once, and its reference still has to be released
    // afterwards.
    void (*queueSubmit)(Queue, size_t, const CommandBuffer*);
    Future (*queueOnSubmittedWorkDone)(Queue, CallbackInfo<QueueWorkDoneCallback>);
    void (*queueRelease)(Queue);
    ComputePassEncoder (*commandEncoderBeginComputePass)(CommandEncoder, const void*);
    // Arguments are source, its offset, destination, its offset and the byte count; offsets and
    // count must be multiples of 4.
    void (*commandEncoderCopyBufferToBuffer)(CommandEncoder, Buffer, uint64_t, Buffer, uint64_t, uint64_t);
    CommandBuffer (*commandEncoderFinish)(CommandEncoder, const void*);
    void (*commandEncoderRelease)(CommandEncoder);
    void (*computePassEncoderSetPipeline)(ComputePassEncoder, ComputePipeline);
    void (*computePassEncoderSetBindGroup)(ComputePassEncoder, uint32_t, BindGroup, size_t, const uint32_t*);
    // Counts workgroups, not invocations: 1000 items at 64 to a group take (1000 + 63) / 64 = 16.
    // No count may exceed maxComputeWorkgroupsPerDimension.
    void (*computePassEncoderDispatchWorkgroups)(ComputePassEncoder, uint32_t, uint32_t, uint32_t);
    // The pass must be ended before commandEncoderFinish; releasing it does not end it.
    void (*computePassEncoderEnd)(ComputePassEncoder);
    void (*computePassEncoderRelease)(ComputePassEncoder);
    void (*commandBufferRelease)(CommandBuffer);
    // The offset must be a multiple of 8 and the size a multiple of 4. The range can be read once
    // the callback reports kMapAsyncSuccess.
    Future (*bufferMapAsync)(Buffer, Flags, size_t, size_t, CallbackInfo<BufferMapCallback>);
    // The pointer is valid until bufferUnmap, so copy the data out first. A buffer must also be
    // unmapped before submitted work uses it again.
    const void* (*bufferGetConstMappedRange)(Buffer, size_t, size_t);
    void* (*bufferGetMappedRange)(Buffer, size_t, size_t);
    void (*bufferUnmap)(Buffer);
    // Frees the memory without waiting for the last reference to go; the handle itself still needs
    // bufferRelease.
    void (*bufferDestroy)(Buffer);
    void (*bufferRelease)(Buffer);
    void (*shaderModuleRelease)(ShaderModule);
    void (*bindGroupLayoutRelease)(BindGroupLayout);
    void (*pipelineLayoutRelease)(PipelineLayout);
    void (*computePipelineRelease)(ComputePipeline);
    void (*bindGroupRelease)(BindGroup);
};

// The table of the library, loaded once per process; null when no library is found or
// a function is missing from it.
const Api* load_api();

}  // namespace quirn::wgpu
