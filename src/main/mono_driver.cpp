#include "main/drivers.hpp"

namespace quirn {

Status run_mono(const Mono&) { return Error("the mono command is not built yet"); }

Status run_mergemono(const Mergemono&) {
    return Error("the mergemono command is not built yet");
}

}  // namespace quirn
