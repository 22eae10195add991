// Under a limit on file sizes (ulimit -f) the software device's memory, which is made of
// files, could not grow and would kill the process: the merge stays on the processor.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include "gpu/gpu.hpp"

namespace quirn {
namespace {

TEST(FileSizeLimit, KeepsTheMergeOnTheProcessor) {
    struct rlimit lim {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &lim), 0);
    lim.rlim_cur = 1ull << 40;
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < lim.rlim_cur) lim.rlim_cur = lim.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    EXPECT_FALSE(gpu_name().has_value());
    EXPECT_EQ(gpu_setup_runs(), 0u);
    EXPECT_FALSE(GPU_FAILED.load());
}

}  // namespace
}  // namespace quirn
