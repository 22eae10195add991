// Files of any bytes through the reader of merged colour DNGs: a picture whose codes fill
// its size and whose metadata agree with it, or one of the reader's reasons wrapped with
// the file's name; never a crash, a hang, a read outside the file or an exhausted memory.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/os.hpp"
#include "base/pool.hpp"
#include "dng/reader.hpp"

namespace {

const std::filesystem::path& input_path() {
    static const std::filesystem::path p =
        std::filesystem::temp_directory_path() / ("quirn_fuzz_merged_" + std::to_string(::getpid()) + ".dng");
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // One worker: a finding replays the same way.
    if (!quirn::init_pool(1).ok()) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto& path = input_path();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    if (std::fclose(f) != 0) std::abort();

    auto dng = quirn::read_merged_dng(path);
    if (!dng.ok()) {
        const auto& chain = dng.error().chain();
        if (chain.size() != 2 || chain[0] != "cannot use " + quirn::path_text(path)) std::abort();
        const std::string& why = chain[1];
        if (why != "this is not a color DNG merged by Quirn" && why != "the file is damaged or incomplete" &&
            why != "a compressed tile is damaged" &&
            why != "a tile uses a compression variant that Quirn does not read")
            std::abort();
        return 0;
    }
    const quirn::ColorDng& d = *dng;
    if (d.width < 1 || d.width > 65000 || d.height < 1 || d.height > 65000) std::abort();
    if (d.codes.size() != d.width * d.height * 3) std::abort();
    if (d.meta.width != d.width || d.meta.height != d.height || d.meta.unique_model.empty()) std::abort();
    if (d.meta.orientation < 1) std::abort();
    // Every code is read, so one left undecoded shows under the sanitizers.
    uint64_t sum = 0;
    for (uint16_t c : d.codes) sum += c;
    if (sum == UINT64_MAX) std::abort();
    return 0;
}
