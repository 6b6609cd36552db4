// Kernel attribute query of the host device layer and its test hook.
#include <gtest/gtest.h>

#include "platform/device_api.h"

namespace {

// Its body never runs here; only its attributes are queried.
__global__ void emptyKernel(int* out) { out[threadIdx.x] = 0; }

// Default limit 1024; the hook lowers it, 0 restores the default, and a null result pointer fails
// with cudaErrorInvalidValue left pending for cudaGetLastError.
TEST(FuncAttributes, ReportsTheLayerLimitAndTheTestHookLowersIt) {
    cudaFuncAttributes attr{};
    ASSERT_EQ(cudaFuncGetAttributes(&attr, emptyKernel), cudaSuccess);
    EXPECT_EQ(attr.maxThreadsPerBlock, 1024);
    device::setKernelMaxThreadsPerBlock(256);
    ASSERT_EQ(cudaFuncGetAttributes(&attr, emptyKernel), cudaSuccess);
    EXPECT_EQ(attr.maxThreadsPerBlock, 256);
    device::setKernelMaxThreadsPerBlock(0);
    ASSERT_EQ(cudaFuncGetAttributes(&attr, emptyKernel), cudaSuccess);
    EXPECT_EQ(attr.maxThreadsPerBlock, 1024);
    EXPECT_EQ(cudaFuncGetAttributes(nullptr, emptyKernel), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

}  // namespace
