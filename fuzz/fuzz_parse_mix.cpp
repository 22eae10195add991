// --mix values of any bytes: a mix whose weights are finite and sum to 1 with a label
// that names them, or an error with a message; never a crash.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mono/looks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto mix = quirn::parse_mix(text);
    if (!mix.ok()) {
        if (mix.error().message().empty()) std::abort();
        return 0;
    }
    float sum = 0;
    for (float w : mix->weights) {
        if (!std::isfinite(w)) std::abort();
        sum += w;
    }
    if (std::fabs(sum - 1.0f) > 1e-3f || mix->label.rfind("mix_", 0) != 0) std::abort();
    (void)quirn::mix_label(*mix);
    return 0;
}
