// QUIRN_CPU set, even to nothing, keeps the merge on the processor: no set-up at all,
// also where a software device is asked for.
#include <gtest/gtest.h>

#include <cstdlib>

#include "gpu/gpu.hpp"

namespace quirn {
namespace {

TEST(QuirnCpu, AnEmptyValueKeepsTheMergeOnTheProcessor) {
    ASSERT_EQ(setenv("QUIRN_CPU", "", 1), 0);
    ASSERT_EQ(setenv(kSoftwareGpuOptIn, "", 1), 0);
    EXPECT_FALSE(gpu_name().has_value());
    EXPECT_FALSE(gpu_context().has_value());
    EXPECT_EQ(gpu_setup_runs(), 0u);
    GpuJob job;
    EXPECT_FALSE(merge_on_gpu(job).has_value());
    EXPECT_FALSE(GPU_FAILED.load());
}

}  // namespace
}  // namespace quirn
