// Buffer allocation by memory type, the pointer query and the release rule.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "Utils/memory/allocator.h"
#include "platform/device_api.h"

namespace {

// Resets the device and the memory budget after every test, because one test lowers the budget to
// 1 MiB.
struct AllocatorTest : ::testing::Test {
    void TearDown() override {
        cudaDeviceReset();
        device::setMemoryBudget(0);
    }
};

// Returns the message of the runtime_error thrown by allocateBuffer, or "" when it did not throw.
template <class T>
std::string errorOf(unsigned long long n, Buffer<T>& b) {
    try {
        allocateBuffer(n, b);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST_F(AllocatorTest, EveryTypeAndElementAllocatesBytesItsKindReportsAndReleasesOnce) {
    struct Case {
        memoryType type;
        const char* kind;
        bool registered;  // recorded by the device layer
    };
    // HostGeneric buffers are not recorded by the device layer, so its four allocations leave
    // liveAllocationCount unchanged.
    const Case cases[] = {{HostGeneric, "Unregistered", false}, {HostPinned, "Host", true}, {DevicePure, "Device", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const std::size_t before = device::liveAllocationCount();
        Buffer<float4> f;
        f.type = c.type;
        allocateBuffer(1000, f);
        // Sizes are in bytes: 1000 float4 of 16 bytes give 16000, 3 double4_32a of 32 give 96, 10
        // int give 40, and 5 Vec2<float> give 40.
        EXPECT_EQ(f.size, 16000u);
        Buffer<double4_32a> d;
        d.type = c.type;
        allocateBuffer(3, d);
        EXPECT_EQ(d.size, 96u);
        Buffer<int> i;
        i.type = c.type;
        allocateBuffer(10, i);
        EXPECT_EQ(i.size, 40u);
        Buffer<Vec2<float>> v;
        v.type = c.type;
        allocateBuffer(5, v);
        EXPECT_EQ(v.size, 40u);
        ASSERT_TRUE(f.data && d.data && i.data && v.data);
        EXPECT_EQ(device::liveAllocationCount() - before, c.registered ? 4u : 0u);

        EXPECT_EQ(getBufferInfo(f).name, c.kind);
        EXPECT_EQ(getBufferInfo(d).name, c.kind);
        // The attribute type numbers 0, 1 and 2 match the names that memoryKindName gives them.
        EXPECT_EQ(static_cast<int>(getBufferInfo(f).attributes.type),
                  c.type == HostGeneric ? 0 : (c.type == HostPinned ? 1 : 2));

        releaseBuffer(f);
        releaseBuffer(d);
        releaseBuffer(i);
        releaseBuffer(v);
        EXPECT_EQ(f.data, nullptr);
        EXPECT_EQ(f.size, 0u);
        // A second release of an emptied buffer does nothing, so the live count returns exactly to
        // its earlier value.
        releaseBuffer(f);  // an empty buffer is skipped
        EXPECT_EQ(device::liveAllocationCount(), before);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
}

TEST_F(AllocatorTest, RefusalsLeaveNothingAllocatedAndNoPendingError) {
    const std::size_t before = device::liveAllocationCount();

    // DeviceAsync is refused before the buffer is touched.
    Buffer<float4> async;
    async.type = DeviceAsync;
    EXPECT_EQ(errorOf(10, async), "CudaMallocAsync not implemented");
    EXPECT_EQ(async.data, nullptr);
    EXPECT_EQ(async.size, 0u);

    // More than the free device memory: the error's name, the byte count and
    // the kind of memory, and the byte count is still recorded.
    device::setMemoryBudget(1 << 20);
    Buffer<double4_32a> big;
    big.type = DevicePure;
    EXPECT_EQ(errorOf(1 << 16, big),
              "cudaErrorMemoryAllocation: 2097152 bytes of device memory could not be allocated (out of memory)");
    EXPECT_EQ(big.data, nullptr);
    EXPECT_EQ(big.size, (1ull << 16) * 32);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);

    // A byte count beyond 64 bits is an allocation failure, never a short buffer.
    for (memoryType t : {HostGeneric, HostPinned, DevicePure}) {
        Buffer<double4_32a> huge;
        huge.type = t;
        // 2^60 elements of 32 bytes would need 2^65 bytes, which checkedProduct refuses for every
        // memory type before any allocation.
        EXPECT_EQ(errorOf(1ull << 60, huge), std::string("cudaErrorMemoryAllocation: 1152921504606846976 elements of "
                                                         "32 bytes of ") +
                                                 memoryTypeText(t) + " memory overflow 64 bits");
        EXPECT_EQ(huge.data, nullptr);
    }
    EXPECT_EQ(device::liveAllocationCount(), before);
}

TEST_F(AllocatorTest, KindNamesAndOverflowChecks) {
    EXPECT_STREQ(memoryKindName(0), "Unregistered");
    EXPECT_STREQ(memoryKindName(1), "Host");
    EXPECT_STREQ(memoryKindName(2), "Device");
    EXPECT_STREQ(memoryKindName(3), "Managed");
    EXPECT_STREQ(memoryKindName(7), "Unknown");
    // 2^31 × 2^32 = 2^63 still fits in 64 bits; 2^32 × 2^32 = 2^64 does not and throws.
    EXPECT_EQ(checkedProduct(1ull << 31, 1ull << 32, "x"), 1ull << 63);
    EXPECT_THROW(checkedProduct(1ull << 32, 1ull << 32, "x"), std::runtime_error);
}

}  // namespace
