// Under a limit on file sizes (ulimit -f) the software device's memory, which is made of
// one growing file, could not grow and would kill the process: even when asked for, the
// software device is not used then.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdlib>

#include "gpu/gpu.hpp"

namespace quirn {
namespace {

TEST(FileSizeLimit, NoSoftwareDevice) {
    ASSERT_EQ(setenv(kSoftwareGpuOptIn, "", 1), 0);
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit lim = old;
    lim.rlim_cur = 1ull << 40;
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < lim.rlim_cur) lim.rlim_cur = lim.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    ::testing::internal::CaptureStderr();
    const bool limited = gpu_name().has_value();
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    // What the device is without the limit (setup_gpu leaves the process's context alone).
    const auto free = setup_gpu(merge_shader_source(), true);
    if (!free || !free->software) GTEST_SKIP() << "no software graphics device here";
    EXPECT_FALSE(limited);
    EXPECT_FALSE(gpu_context().has_value());
    EXPECT_EQ(said, "");
    EXPECT_FALSE(GPU_FAILED.load());
}

}  // namespace
}  // namespace quirn
