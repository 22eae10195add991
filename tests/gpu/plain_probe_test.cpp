// A plain run (no software device asked for) that finds no device the merge can use
// keeps the graphics libraries and drivers out of the process: what a driver loads stays
// to the end of the run, and Mesa's drivers bring LLVM with them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/os.hpp"
#include "gpu/gpu.hpp"

namespace quirn {
namespace {

TEST(PlainProbe, WithoutADeviceNoGraphicsLibraryStaysLoaded) {
    if (environment_has("QUIRN_CPU")) GTEST_SKIP() << "QUIRN_CPU keeps this run off the graphics processor";
    ASSERT_EQ(unsetenv(kSoftwareGpuOptIn), 0);
    const bool found = gpu_context().has_value();
    std::ifstream maps("/proc/self/maps");
    if (!maps) GTEST_SKIP() << "the system does not show what a process has loaded";
    if (found) GTEST_SKIP() << "a graphics device is here, and in use";
    std::string line;
    while (std::getline(maps, line)) {
        for (const char* name : {"webgpu", "libvulkan", "libLLVM"})
            EXPECT_EQ(line.find(name), std::string::npos) << line;
    }
    EXPECT_FALSE(gpu_name().has_value());
    EXPECT_FALSE(GPU_FAILED.load());
}

}  // namespace
}  // namespace quirn
