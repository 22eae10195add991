// Raw files of any bytes through the raw reader and the layer over LibRaw beneath it: a
// frame whose samples, size and crop agree, or an error that names the file; never a
// crash, a hang, a leak or a read of uninitialised memory.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/os.hpp"
#include "raw/raw.hpp"

namespace {

const std::filesystem::path& input_path() {
    static const std::filesystem::path p =
        std::filesystem::temp_directory_path() / ("quirn_fuzz_raw_" + std::to_string(::getpid()) + ".dng");
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto& path = input_path();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    if (std::fclose(f) != 0) std::abort();

    auto frame = quirn::read_raw(path);
    if (!frame.ok()) {
        const std::string& message = frame.error().message();
        if (message.find(quirn::path_text(path)) == std::string::npos) std::abort();
        return 0;
    }
    const quirn::DngMeta& m = frame->meta;
    if (frame->samples.size() != m.width * m.height) std::abort();
    if (m.crop[0] + m.crop[2] > m.width || m.crop[1] + m.crop[3] > m.height) std::abort();
    if (m.cfa[0] > 2 || m.cfa[1] > 2 || m.cfa[2] > 2 || m.cfa[3] > 2) std::abort();
    // Every sample is read, so an uninitialised one shows under the sanitizers.
    uint64_t sum = 0;
    for (uint16_t s : frame->samples) sum += s;
    if (sum == UINT64_MAX) std::abort();
    return 0;
}
