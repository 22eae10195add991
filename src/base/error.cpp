/*
 * Reports faults and builds error messages, keeping each chain with the newest context at the
 * front so that joining it reads from the outermost message to the root cause.
 */
#include "base/error.hpp"

#include <cstdio>

#include <fmt/format.h>

namespace quirn {

void fault(std::string_view message) {
    // A string_view need not end in a null character, so the length is passed explicitly.
    std::fprintf(stderr, "fault: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

std::string Error::full() const {
    std::string out;
    for (size_t i = 0; i < chain_.size(); ++i) {
        if (i) out += ": ";
        out += chain_[i];
    }
    return out;
}

Error Error::context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
}

Error Error::context(std::string message) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(message));
}

Error out_of_memory_error(const std::exception& e) {
    if (const auto* known = dynamic_cast<const OutOfMemory*>(&e))
        return Error(fmt::format("out of memory (asked for {} bytes)", known->bytes()));
    return Error("out of memory");
}

}  // namespace quirn
