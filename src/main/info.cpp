#include "main/drivers.hpp"

namespace quirn {

Status run_info(const std::vector<std::filesystem::path>&) {
    return Error("the info command is not built yet");
}

}  // namespace quirn
