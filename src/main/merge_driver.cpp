#include "main/drivers.hpp"

namespace quirn {

Status run_merge(const std::vector<std::filesystem::path>&,
                 const std::optional<std::filesystem::path>&, std::uint8_t, bool,
                 std::optional<std::size_t>, bool, bool) {
    return Error("the merge command is not built yet");
}

}  // namespace quirn
