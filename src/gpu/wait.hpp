// Waiting on the library's futures. Dawn runs a callback given in "wait-any only" mode
// inside the wait on its future, on the waiting thread, and never otherwise: so the
// callback may write into the waiter's own variables, and a wait that gives up leaves
// nothing that could run later.
#pragma once

#include <cstdint>
#include <string>

#include "gpu/webgpu_api.hpp"

namespace quirn {

// Whether the future completed within timeout_ns (its callback has run then).
bool wait_for(const wgpu::Api* api, wgpu::Instance instance, wgpu::Future future, uint64_t timeout_ns);

// The result of popping the innermost error scope of a device.
struct ScopeResult {
    bool waited = false;   // the pop completed
    bool error = false;    // the scope held an error (or the pop itself failed)
    uint32_t type = 0;     // its kind
    std::string message;   // its description
};
ScopeResult pop_error_scope(const wgpu::Api* api, wgpu::Instance instance, wgpu::Device device,
                            uint64_t timeout_ns);

}  // namespace quirn
