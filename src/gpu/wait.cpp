/*
 * Blocks on WebGPU futures with a time limit and turns the asynchronous pop of an error scope into
 * a plain result, filled by a callback that runs during the wait.
 */
#include "gpu/wait.hpp"

namespace quirn {

bool wait_for(const wgpu::Api* api, wgpu::Instance instance, wgpu::Future future, uint64_t timeout_ns) {
    // An id of 0 is the null future, so there is nothing to wait for.
    if (future.id == 0) return false;
    wgpu::FutureWaitInfo info;
    info.future = future;
    info.completed = 0;
    const uint32_t status = api->instanceWaitAny(instance, 1, &info, timeout_ns);
    return status == wgpu::kWaitSuccess && info.completed != 0;
}

ScopeResult pop_error_scope(const wgpu::Api* api, wgpu::Instance instance, wgpu::Device device,
                            uint64_t timeout_ns) {
    ScopeResult r;
    wgpu::CallbackInfo<wgpu::PopErrorScopeCallback> cb;
    cb.mode = wgpu::kCallbackModeWaitAnyOnly;
    cb.callback = [](uint32_t status, uint32_t type, wgpu::StringView message, void* u1, void*) {
        auto* out = static_cast<ScopeResult*>(u1);
        out->type = type;
        out->message = wgpu::text(message);
        // A pop that itself failed counts as an error and always carries a message, so the caller
        // has something to report.
        if (status != wgpu::kPopErrorScopeSuccess) {
            out->error = true;
            if (out->message.empty()) out->message = "an error scope could not be read";
        } else {
            out->error = type != wgpu::kErrorTypeNoError;
        }
    };
    cb.userdata1 = &r;
    const wgpu::Future f = api->devicePopErrorScope(device, cb);
    r.waited = wait_for(api, instance, f, timeout_ns);
    return r;
}

}  // namespace quirn
