// Error policies and owners shared by both builds: what each helper returns or
// throws, and which pending error it leaves for the next check.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/device_support.h"

namespace {

struct DeviceSupportTest : ::testing::Test {
    void TearDown() override {
        cudaGetLastError();
        device::setMemoryBudget(0);
    }
};

// A call the runtime refuses: it returns the error and leaves it pending.
cudaError_t failingCopy() {
    float value = 0.0f;
    return cudaMemcpy(&value, nullptr, sizeof value, cudaMemcpyDeviceToHost);
}

// An unrelated error left pending by an earlier call.
cudaError_t leaveUnrelatedError() {
    int host = 0;
    return cudaFree(&host);
}

enum class Helper { Cleared, ThrowOnError };

struct Case {
    const char* name;
    Helper helper;
    bool unrelatedPending;  // an error pending from elsewhere before the call
    bool callFails;
    bool pendingAfter;      // an error still pending afterwards
};

TEST_F(DeviceSupportTest, StatusPendingErrorAndThrowTextPerHelper) {
    const Case cases[] = {
        {"cleared, success", Helper::Cleared, false, false, false},
        {"cleared, success leaves an unrelated error", Helper::Cleared, true, false, true},
        {"cleared, failure clears its error", Helper::Cleared, false, true, false},
        {"cleared, failure clears the last error", Helper::Cleared, true, true, false},
        {"throwOnError, success", Helper::ThrowOnError, false, false, false},
        {"throwOnError, success leaves an unrelated error", Helper::ThrowOnError, true, false, true},
        {"throwOnError, failure throws and clears", Helper::ThrowOnError, false, true, false},
        {"throwOnError, failure after an unrelated error", Helper::ThrowOnError, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        cudaError_t unrelated = cudaSuccess;
        if (c.unrelatedPending) {
            unrelated = leaveUnrelatedError();
            ASSERT_NE(unrelated, cudaSuccess);
            ASSERT_EQ(cudaPeekAtLastError(), unrelated);
        }
        const cudaError_t status = c.callFails ? failingCopy() : cudaSuccess;
        if (c.callFails) {
            ASSERT_NE(status, cudaSuccess);
        }
        if (c.helper == Helper::Cleared) {
            EXPECT_EQ(device::cleared(status), status);
        } else if (c.callFails) {
            try {
                device::throwOnError(status, "copying the probe values failed");
                ADD_FAILURE() << "no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()),
                          std::string("copying the probe values failed: ") + cudaGetErrorString(status));
            }
        } else {
            EXPECT_NO_THROW(device::throwOnError(status, "copying the probe values failed"));
        }
        EXPECT_EQ(cudaGetLastError(), c.pendingAfter ? unrelated : cudaSuccess);
    }
}

TEST_F(DeviceSupportTest, DeviceArrayReleasesItsAllocationAndAllocateReportsFailure) {
    const std::size_t before = device::liveAllocationCount();
    {
        device::DeviceArray<double> owner;
        ASSERT_EQ(device::allocate(owner, 8 * sizeof(double)), cudaSuccess);
        ASSERT_NE(owner.get(), nullptr);
        EXPECT_TRUE(device::isDevicePointer(owner.get()));
        EXPECT_EQ(device::liveAllocationCount(), before + 1);
        // A second allocation replaces the first, which is released.
        ASSERT_EQ(device::allocate(owner, 4 * sizeof(double)), cudaSuccess);
        EXPECT_EQ(device::liveAllocationCount(), before + 1);
    }
    EXPECT_EQ(device::liveAllocationCount(), before);

    // A failed allocation leaves the owner empty (releasing what it held) and
    // its error pending for the caller's policy.
    device::DeviceArray<float> owner;
    ASSERT_EQ(device::allocate(owner, 64), cudaSuccess);
    device::setMemoryBudget(1024);
    EXPECT_EQ(device::allocate(owner, 4096), cudaErrorMemoryAllocation);
    EXPECT_EQ(owner.get(), nullptr);
    EXPECT_EQ(device::liveAllocationCount(), before);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
}

}  // namespace
