// Reading contact sheets back in tests: the JPEG decoded by libjpeg-turbo, and a scratch
// folder per test.
#pragma once

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace quirn::test {

// Check the error before the pixels: when decoding fails after a good header, the size is set and
// rgb is already allocated.
struct DecodedJpeg {
    int width = 0, height = 0, subsampling = -1;
    std::vector<uint8_t> rgb;
    std::string error;  // empty when decoded
};

// Failures are returned as text and not thrown. A file that cannot be opened yields no bytes,
// which the header step refuses.
inline DecodedJpeg decode_jpeg_file(const std::filesystem::path& p) {
    DecodedJpeg out;
    std::ifstream f(p, std::ios::binary);
    std::vector<unsigned char> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    tjhandle tj = tjInitDecompress();
    int colorspace = 0;
    if (tjDecompressHeader3(tj, data.data(), data.size(), &out.width, &out.height, &out.subsampling,
                            &colorspace) != 0) {
        out.error = tjGetErrorStr2(tj);
    } else {
        out.rgb.resize(size_t(out.width) * out.height * 3);
        // A pitch of 0 means rows packed without padding, the same layout as a drawn sheet, so
        // both can be compared byte by byte.
        if (tjDecompress2(tj, data.data(), data.size(), out.rgb.data(), out.width, 0, out.height, TJPF_RGB,
                          TJFLAG_ACCURATEDCT) != 0)
            out.error = tjGetErrorStr2(tj);
    }
    tjDestroy(tj);
    return out;
}

// A fresh folder per test, removed at the end.
class ScratchDir {
public:
    // Must be constructed while a test is running, since its name goes into the path. With the
    // process id added, tests running in parallel processes get separate folders.
    explicit ScratchDir(const std::string& prefix) {
        auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path_ = std::filesystem::temp_directory_path() /
                (prefix + std::to_string(getpid()) + "-" + info->test_suite_name() + "." + info->name());
        // Clears what an interrupted run with the same process id may have left.
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        // The error code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace quirn::test
