// Any bytes through the reader of merged colour DNGs, straight from memory (the path-taking
// reader reads the file whole and calls the same code): a picture whose codes fill its size
// and whose metadata agree with it, or one of the reader's reasons; never a crash, a hang,
// a read outside the bytes or an exhausted memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "base/pool.hpp"
#include "dng/reader.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // One worker: a finding replays the same way.
    if (!quirn::init_pool(1).ok()) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto dng = quirn::test_seam::read_merged_dng_bytes(std::span<const uint8_t>(data, size));
    if (!dng.ok()) {
        const auto& chain = dng.error().chain();
        if (chain.size() != 1) std::abort();
        const std::string& why = chain[0];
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
