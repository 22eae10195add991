#include "dng/reader.hpp"

#include "base/os.hpp"

namespace quirn {

Result<ColorDng> read_merged_dng(const std::filesystem::path& path) {
    return Error("reading merged DNGs is not built yet").context("cannot use " + path_text(path));
}

}  // namespace quirn
