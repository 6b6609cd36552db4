// Tests of the host device layer: barriers, copies, errors, half precision,
// constant symbols, launch limits and ordering.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "constant_symbol.h"
#include "constant_writer.h"
#include "platform/device_api.h"

namespace {

// Each test leaves the layer as this finds it: the device reset clears any sticky error (the tests
// below show only a reset does), then block order, memory budget, poison fill, the launch log and
// the worker count go back to the values tests here pass to end their changes, even when a test
// stops at a failed ASSERT.
struct LayerTest : ::testing::Test {
    void TearDown() override {
        cudaDeviceReset();
        device::setBlockOrder(device::BlockOrder::Forward);
        device::setMemoryBudget(0);
        device::setPoisonFill(false);
        device::setLaunchLog(false);
        device::clearLaunchLog();
        device::setWorkerCount(0);
    }
};

// Block sum through shared memory and a tree reduction with barriers.
__global__ void blockSum(const int* in, long long* out, unsigned n) {
    // Sized for 1024 threads, the largest block the launch accepts, so every block size tried
    // below fits.
    __shared__ long long partial[1024];
    const unsigned t = threadIdx.x;
    const unsigned i = blockIdx.x * blockDim.x + t;
    // Threads past n contribute 0, so a partly filled last block adds nothing extra: with n = 5000
    // and 1024 threads, block 4 holds 904 real values and 120 zeros.
    partial[t] = i < n ? in[i] : 0;
    __syncthreads();
    // The t + stride < blockDim.x test lets the tree work for sizes that are not powers of two:
    // with 3 threads, stride 1 adds partial[1] into partial[0] and skips thread 2, whose partner
    // would be out of range, then stride 2 adds partial[2] into partial[0].
    for (unsigned stride = 1; stride < blockDim.x; stride *= 2) {
        long long add = 0;
        // Reading into a local first, then adding after the barrier, keeps any thread from
        // overwriting a slot that another thread still has to read in the same step.
        if (t % (2 * stride) == 0 && t + stride < blockDim.x) add = partial[t + stride];
        __syncthreads();
        partial[t] += add;
        // This second barrier makes every sum of this stride visible before the next stride reads
        // it.
        __syncthreads();
    }
    // After the last stride, slot 0 holds the whole block's total.
    if (t == 0) out[blockIdx.x] = partial[0];
}

TEST_F(LayerTest, SharedMemoryReductionForEveryBlockSizeAndOrder) {
    const unsigned n = 5000;
    std::vector<int> host(n);
    long long expected = 0;
    // Values run from -300 to 699, so the sum mixes signs; i * 7919 stays below 40 million for i <
    // 5000, so the unsigned product never wraps.
    for (unsigned i = 0; i < n; ++i) expected += host[i] = static_cast<int>((i * 7919u) % 1000u) - 300;
    int* in = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&in), n * sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(in, host.data(), n * sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
    const device::BlockOrder orders[] = {device::BlockOrder::Forward, device::BlockOrder::Reverse,
                                         device::BlockOrder::Shuffled};
    for (unsigned threads : {1u, 2u, 3u, 7u, 32u, 49u, 64u, 100u, 128u, 500u, 1024u}) {
        for (auto order : orders) {
            device::setBlockOrder(order, threads);
            // Rounds up: 5000 elements with 7 threads need 715 blocks, the last holding 2 real
            // elements.
            const unsigned blocks = (n + threads - 1) / threads;
            long long* out = nullptr;
            ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&out), blocks * sizeof(long long)), cudaSuccess);
            // Barrier mode is needed because blockSum calls __syncthreads; the next test shows a
            // barrier in a plain launch fails it.
            ASSERT_EQ((device::launch<blockSum, device::BlockSync::Barrier>(dim3(blocks), dim3(threads), in, out, n)),
                      cudaSuccess);
            ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
            std::vector<long long> partial(blocks);
            ASSERT_EQ(cudaMemcpy(partial.data(), out, blocks * sizeof(long long), cudaMemcpyDeviceToHost), cudaSuccess);
            long long sum = 0;
            for (auto v : partial) sum += v;
            EXPECT_EQ(sum, expected) << "threads " << threads << " order " << static_cast<int>(order);
            cudaFree(out);
        }
    }
    cudaFree(in);
}

__global__ void recordFiber(int* flags) {
    // Writes 2 inside a fiber and 1 otherwise, so the host sees which mode ran each thread.
    flags[blockIdx.x * blockDim.x + threadIdx.x] = device::runningInFiber() ? 2 : 1;
}

__global__ void barrierKernel(int* flags) {
    flags[threadIdx.x] = 1;
    __syncthreads();
    flags[threadIdx.x] = 2;
}

TEST_F(LayerTest, PlainKernelsRunWithoutFibersAndBarrierOutsideFiberIsAnError) {
    int* flags = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&flags), 64 * sizeof(int)), cudaSuccess);
    ASSERT_EQ(device::launch<recordFiber>(dim3(2), dim3(32), flags), cudaSuccess);
    std::vector<int> host(64);
    ASSERT_EQ(cudaMemcpy(host.data(), flags, 64 * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    for (int v : host) EXPECT_EQ(v, 1);
    ASSERT_EQ((device::launch<recordFiber, device::BlockSync::Barrier>(dim3(2), dim3(32), flags)), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(host.data(), flags, 64 * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    for (int v : host) EXPECT_EQ(v, 2);

    // A barrier in a kernel launched as barrier-free fails the launch, stickily.
    EXPECT_EQ(device::launch<barrierKernel>(dim3(1), dim3(32), flags), cudaErrorLaunchFailure);
    // Both synchronizes report the same failure: reading it does not clear it.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
    cudaDeviceReset();
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    cudaFree(flags);
}

__global__ void assertKernel(float* data, int n) {
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    // The i < n guard keeps threads of the last block from reading past the 256 floats.
    if (i < n) DEVICE_ASSERT(!std::isnan(data[i]));
}

TEST_F(LayerTest, DeviceAssertionFailsTheLaunchAndStaysSticky) {
    float* d = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&d), 256 * sizeof(float)), cudaSuccess);
    std::vector<float> h(256, 1.0f);
    ASSERT_EQ(cudaMemcpy(d, h.data(), 256 * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
    // With every value 1.0 no assertion fires, and the error state stays clean.
    ASSERT_EQ(device::launch<assertKernel>(dim3(4), dim3(64), d, 256), cudaSuccess);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    // Index 137 with 64 threads per block is block 2, thread 9 (2 * 64 + 9), the place the text
    // check below expects.
    h[137] = std::numeric_limits<float>::quiet_NaN();
    ASSERT_EQ(cudaMemcpy(d, h.data(), 256 * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
    // The launch's own return is not checked; the failure is read through the synchronize that
    // follows.
    device::launch<assertKernel>(dim3(4), dim3(64), d, 256);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorAssert);
    EXPECT_EQ(cudaGetLastError(), cudaErrorAssert);
    EXPECT_EQ(cudaGetLastError(), cudaErrorAssert);  // sticky: reading does not clear it
    void* p = nullptr;
    // Even an unrelated allocation fails while the assertion error stands.
    EXPECT_EQ(cudaMalloc(&p, 16), cudaErrorAssert);
    EXPECT_STREQ(cudaGetErrorString(cudaErrorAssert), "device-side assert triggered");
    EXPECT_STREQ(cudaGetErrorName(cudaErrorAssert), "cudaErrorAssert");
    // The assertion's own text (as printed on standard error) stays with the
    // error: the failing thread's place and expression.
    const std::string text = device::stickyFailureText();
    EXPECT_NE(text.find(": assertKernel: block: [2,0,0], thread: [9,0,0] Assertion `!std::isnan(data[i])` failed."),
              std::string::npos)
        << text;
    // A release reports the error too, and the memory is returned all the
    // same (the GPU loses it with its context).
    EXPECT_EQ(cudaFree(d), cudaErrorAssert);
    // Both counters drop to zero although cudaFree reported an error.
    EXPECT_EQ(device::liveAllocationCount(), 0u);
    EXPECT_EQ(device::liveDeviceBytes(), 0u);
    cudaDeviceReset();
    // The reset clears the stored assertion text along with the error.
    EXPECT_EQ(device::stickyFailureText(), "");
}

// 64-bit atomics from blocks that run at once on every worker: no update is
// lost, and each returns the word's value before it.
__global__ void atomicsKernel(unsigned long long* sum, unsigned long long* least, unsigned long long* olds) {
    const unsigned long long i = blockIdx.x * blockDim.x + threadIdx.x;
    // Each of the n = 4096 threads adds its index 100 times, so the sum is 100 * 4096 * 4095 / 2 =
    // 838,656,000, the value checked below.
    for (int k = 0; k < 100; ++k) atomicAdd(sum, i);
    // Each thread holds a smaller value than every thread before it: every one stores.
    atomicMin(least, gridDim.x * blockDim.x - i);
    // Each thread takes one ticket from the counter in words[1]; the old values returned must form
    // 0 to n - 1 exactly once.
    olds[i] = atomicAdd(sum + 1, 1ULL);
}

TEST_F(LayerTest, AtomicsOfBlocksOnEveryWorkerLoseNoUpdate) {
    const unsigned blocks = 64, threads = 64, n = blocks * threads;
    unsigned long long* words = nullptr;
    // Layout: words[0] is the sum, words[1] the ticket counter, words[2] the minimum, then n slots
    // for the returned tickets.
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&words), (3 + n) * sizeof(unsigned long long)), cudaSuccess);
    // The same launch runs with one worker and with a worker count of 0, the value TearDown also
    // restores.
    for (int workers : {1, 0}) {
        SCOPED_TRACE(workers);
        device::setWorkerCount(workers);
        // The minimum starts at the largest 64-bit value so the first atomicMin always lowers it.
        const unsigned long long start[3] = {0, 0, ~0ULL};
        ASSERT_EQ(cudaMemcpy(words, start, sizeof start, cudaMemcpyHostToDevice), cudaSuccess);
        ASSERT_EQ(device::launch<atomicsKernel>(dim3(blocks), dim3(threads), words, words + 2, words + 3), cudaSuccess);
        std::vector<unsigned long long> host(3 + n);
        ASSERT_EQ(cudaMemcpy(host.data(), words, host.size() * sizeof(unsigned long long), cudaMemcpyDeviceToHost),
                  cudaSuccess);
        EXPECT_EQ(host[0], 100ULL * n * (n - 1) / 2);
        EXPECT_EQ(host[1], n);
        EXPECT_EQ(host[2], 1ULL);
        // The values returned by the counter are 0 to n - 1, each once.
        std::vector<unsigned long long> olds(host.begin() + 3, host.end());
        std::sort(olds.begin(), olds.end());
        // Sorted tickets equal to their indices prove none was repeated or skipped.
        for (unsigned long long i = 0; i < n; ++i) ASSERT_EQ(olds[i], i);
    }
    cudaFree(words);
}

// Nested frames with arrays (redzones under AddressSanitizer) around the
// barriers; thread 1 asserts between them, so every fiber of the block is left
// mid-function: thread 1 unwinds from the assertion, the others are unwound
// while suspended at a barrier.
[[gnu::noinline]] int stopInsideFrames(int* out, int depth) {
    int local[16];
    for (int i = 0; i < 16; ++i) local[i] = depth * 16 + i;
    if (depth > 0) {
        // Nine frames (depths 8 to 0), each with its own 16-int array, are live when depth 0
        // reaches the barriers.
        out[threadIdx.x] += stopInsideFrames(out, depth - 1);
    } else {
        __syncthreads();
        DEVICE_ASSERT(threadIdx.x != 1);
        __syncthreads();
    }
    // The index (depth + thread) % 16 stays within 0 to 15 because both terms are non-negative.
    return local[(depth + static_cast<int>(threadIdx.x)) % 16];
}

// Starts at depth 8, so each thread's stack holds nine nested frames at the barriers.
__global__ void stopInBarrierKernel(int* out) { out[threadIdx.x] = stopInsideFrames(out, 8); }

[[gnu::noinline]] long long sumOf(const long long* values, int n) {
    long long s = 0;
    // Reads all n values through a call that is not inlined.
    for (int i = 0; i < n; ++i) s += values[i];
    return s;
}

// A frame much larger than the abandoned ones, written and read in full.
__global__ void largeFrameKernel(long long* out) {
    // 4096 long longs make a 32 KiB frame per thread, against 64 bytes for each abandoned frame.
    constexpr int kLength = 4096;
    long long values[kLength];
    // Thread t stores i * (t + 1), so its total is (t + 1) * 4095 * 4096 / 2: 8,386,560 for thread
    // 0.
    for (int i = 0; i < kLength; ++i) values[i] = static_cast<long long>(i) * (threadIdx.x + 1);
    __syncthreads();
    out[threadIdx.x] = sumOf(values, kLength);
}

TEST_F(LayerTest, FiberStacksLeftByAFailedBarrierLaunchServeTheNextLaunch) {
    // One worker: the second launch runs on the stacks the first one left.
    device::setWorkerCount(1);
    constexpr unsigned kThreads = 4;
    int* flags = nullptr;
    long long* sums = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&flags), kThreads * sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&sums), kThreads * sizeof(long long)), cudaSuccess);
    ASSERT_EQ(cudaMemset(flags, 0, kThreads * sizeof(int)), cudaSuccess);
    // Unlike the plain launch above, this barrier launch returns the assertion error directly.
    EXPECT_EQ((device::launch<stopInBarrierKernel, device::BlockSync::Barrier>(dim3(1), dim3(kThreads), flags)),
              cudaErrorAssert);
    // The sticky assertion error must be cleared before the next launch can succeed.
    cudaDeviceReset();
    // A second round runs on the stacks the first large-frame round used as well.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ((device::launch<largeFrameKernel, device::BlockSync::Barrier>(dim3(1), dim3(kThreads), sums)),
                  cudaSuccess);
        std::vector<long long> host(kThreads);
        ASSERT_EQ(cudaMemcpy(host.data(), sums, kThreads * sizeof(long long), cudaMemcpyDeviceToHost), cudaSuccess);
        for (unsigned t = 0; t < kThreads; ++t) EXPECT_EQ(host[t], (t + 1) * 4095LL * 4096 / 2) << t;
    }
    cudaFree(flags);
    cudaFree(sums);
}

TEST_F(LayerTest, CopiesOutOfRangeOrInTheWrongDirectionAreRefused) {
    int* d = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&d), 16 * sizeof(int)), cudaSuccess);
    std::vector<int> h(32, 7);
    ASSERT_EQ(cudaMemcpy(d, h.data(), 16 * sizeof(int), cudaMemcpyHostToDevice), cudaSuccess);
    std::vector<int> before(16);
    // The snapshot taken before the cases lets each refused copy be checked for leaving device
    // memory untouched.
    cudaMemcpy(before.data(), d, 16 * sizeof(int), cudaMemcpyDeviceToHost);
    std::vector<int> other(32, -1);

    struct Case {
        const char* what;
        void* dst;
        const void* src;
        std::size_t bytes;
        cudaMemcpyKind kind;
        cudaError_t expected;
    } cases[] = {
        {"past the end", d, other.data(), 17 * sizeof(int), cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {"offset past the end", d + 8, other.data(), 9 * sizeof(int), cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {"host as device", other.data(), d, 4, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {"device as host source", other.data(), d, 4, cudaMemcpyHostToHost, cudaErrorInvalidValue},
        {"read past the end", other.data(), d + 1, 16 * sizeof(int), cudaMemcpyDeviceToHost, cudaErrorInvalidValue},
        {"bad kind", d, other.data(), 4, static_cast<cudaMemcpyKind>(9), cudaErrorInvalidMemcpyDirection},
        {"null source", d, nullptr, 4, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {"exact fit", d, h.data(), 16 * sizeof(int), cudaMemcpyHostToDevice, cudaSuccess},
        {"default kind", d, h.data(), 4, cudaMemcpyDefault, cudaSuccess},
    };
    // The two successful cases copy the same 7s already held, so the contents still equal the
    // snapshot after them; each refused copy also leaves its error as the last error.
    for (const auto& c : cases) {
        EXPECT_EQ(cudaMemcpy(c.dst, c.src, c.bytes, c.kind), c.expected) << c.what;
        // Reading the last error returns it and clears it, so each case starts clean.
        EXPECT_EQ(cudaGetLastError(), c.expected) << c.what;
        std::vector<int> after(16);
        ASSERT_EQ(cudaMemcpy(after.data(), d, 16 * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
        EXPECT_EQ(after, before) << c.what;
    }
    // No refused copy wrote into the host buffer either.
    for (int v : other) EXPECT_EQ(v, -1);
    // 17 ints set on a 16-int allocation is refused like the copies.
    EXPECT_EQ(cudaMemset(d, 0, 17 * sizeof(int)), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(h.data()), cudaErrorInvalidDevicePointer);
    // Clears the invalid-pointer error before the final free.
    cudaGetLastError();
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

TEST_F(LayerTest, BudgetPoisonAndPointerAttributes) {
    // A 1 MiB budget: 768 KiB fits, and another 512 KiB would need 1280 KiB.
    device::setMemoryBudget(1 << 20);
    void* a = nullptr;
    void* b = nullptr;
    ASSERT_EQ(cudaMalloc(&a, 768 << 10), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&b, 512 << 10), cudaErrorMemoryAllocation);
    EXPECT_STREQ(cudaGetErrorString(cudaGetLastError()), "out of memory");
    std::size_t freeB = 0, totalB = 0;
    ASSERT_EQ(cudaMemGetInfo(&freeB, &totalB), cudaSuccess);
    EXPECT_EQ(totalB, 1u << 20);
    // 1024 - 768 leaves 256 KiB free.
    EXPECT_EQ(freeB, (1u << 20) - (768u << 10));
    // Pinned host memory comes out of the same memory: the budget bounds both.
    void* hostBlock = nullptr;
    // 512 KiB of pinned memory does not fit in the 256 KiB left.
    EXPECT_EQ(cudaHostAlloc(&hostBlock, 512 << 10, cudaHostAllocDefault), cudaErrorMemoryAllocation);
    cudaGetLastError();
    ASSERT_EQ(cudaHostAlloc(&hostBlock, 128 << 10, cudaHostAllocDefault), cudaSuccess);
    ASSERT_EQ(cudaMemGetInfo(&freeB, &totalB), cudaSuccess);
    // 128 KiB of pinned memory lowers the free amount to 128 KiB, so the 256 KiB device request
    // next fails.
    EXPECT_EQ(freeB, (1u << 20) - (768u << 10) - (128u << 10));
    EXPECT_EQ(cudaMalloc(&b, 256 << 10), cudaErrorMemoryAllocation);
    cudaGetLastError();
    cudaFreeHost(hostBlock);
    cudaFree(a);

    // With poison fill on, fresh allocations read back as NaN until written.
    device::setPoisonFill(true);
    double* d = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&d), 4 * sizeof(double)), cudaSuccess);
    double h[4];
    cudaMemcpy(h, d, sizeof(h), cudaMemcpyDeviceToHost);
    for (double v : h) EXPECT_TRUE(std::isnan(v));

    void* pinned = nullptr;
    ASSERT_EQ(cudaHostAlloc(&pinned, 64, cudaHostAllocDefault), cudaSuccess);
    int local = 0;
    cudaPointerAttributes attr{};
    struct Case {
        const void* p;
        cudaMemoryType type;
    } cases[] = {{d, cudaMemoryTypeDevice}, {d + 2, cudaMemoryTypeDevice}, {pinned, cudaMemoryTypeHost},
                 {&local, cudaMemoryTypeUnregistered}};
    for (const auto& c : cases) {
        ASSERT_EQ(cudaPointerGetAttributes(&attr, c.p), cudaSuccess);
        EXPECT_EQ(attr.type, c.type);
    }
    EXPECT_EQ(cudaFree(pinned), cudaErrorInvalidDevicePointer);  // pinned memory is not device memory
    cudaGetLastError();
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
    // Every allocation of this test is now released.
    EXPECT_EQ(device::liveAllocationCount(), 0u);
}

__global__ void countBlocks(std::atomic<long long>* blocks) {
    // Only thread 0 counts, so the total is one per block.
    if (threadIdx.x == 0) blocks->fetch_add(1);
}

// A launch stops starting blocks once the poll of the thread that made it
// says so (the caller's interruption of a long set-up launch); the error it
// returns is not sticky, and a launch without a poll runs every block.
TEST_F(LayerTest, ALaunchStopsAtItsThreadsPollWithAnErrorThatIsNotSticky) {
    constexpr unsigned kBlocks = 100000;
    std::atomic<long long> blocks{0};
    int polls = 0;
    const device::LaunchPoll previous =
        device::exchangeLaunchPoll({[](void* count) { return ++*static_cast<int*>(count) >= 1; }, &polls});
    EXPECT_EQ(device::launch<countBlocks>(dim3(kBlocks), dim3(32), &blocks), cudaErrorLaunchTimeout);
    device::exchangeLaunchPoll(previous);
    // The launch asked once and stopped there.
    EXPECT_EQ(polls, 1);
    EXPECT_LT(blocks.load(), kBlocks);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchTimeout);
    // The timeout shows in the last error, but a synchronize afterwards succeeds: the error is not
    // sticky.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    blocks = 0;
    // With the previous poll back, all 100,000 blocks run.
    EXPECT_EQ(device::launch<countBlocks>(dim3(kBlocks), dim3(32), &blocks), cudaSuccess);
    EXPECT_EQ(blocks.load(), kBlocks);
}

__global__ void slowBlocks() {
    // Only thread 0 sleeps, making each block last about 1 ms.
    if (threadIdx.x == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The poll runs on the thread that made the launch only (it may be the
// caller's own check, made for that thread), however many workers run blocks.
TEST_F(LayerTest, ALaunchAsksItsPollOnTheLaunchingThreadOnly) {
    device::setWorkerCount(4);
    struct Seen {
        // The launcher's id is taken when seen is built, on the test's own thread.
        std::thread::id launcher = std::this_thread::get_id();
        std::atomic<int> calls{0}, elsewhere{0};
        static bool poll(void* p) {
            auto& s = *static_cast<Seen*>(p);
            ++s.calls;
            if (std::this_thread::get_id() != s.launcher) ++s.elsewhere;
            // Never asks to stop, so the launch must still succeed.
            return false;
        }
    } seen;
    const device::LaunchPoll previous = device::exchangeLaunchPoll({&Seen::poll, &seen});
    // 200 blocks of 1 ms on 4 workers: about 50 ms, polled about every 5 ms.
    EXPECT_EQ(device::launch<slowBlocks>(dim3(200), dim3(1)), cudaSuccess);
    device::exchangeLaunchPoll(previous);
    EXPECT_GT(seen.calls.load(), 0);
    // No call came from a worker thread.
    EXPECT_EQ(seen.elsewhere.load(), 0);
}

TEST_F(LayerTest, HalfConversionsMatchBinary16) {
    struct Case {
        float in;
        std::uint16_t bits;
    } cases[] = {
        {0.0f, 0x0000},
        {-0.0f, 0x8000},
        {-0.5f, 0xB800},
        {1.0f, 0x3C00},
        {65504.0f, 0x7BFF},
        {65519.0f, 0x7BFF},
        {65520.0f, 0x7C00},            // rounds up to infinity
        {1e10f, 0x7C00},
        {-1e10f, 0xFC00},
        {std::ldexp(1.0f, -24), 0x0001},  // smallest subnormal
        {std::ldexp(1.0f, -25), 0x0000},  // tie to even: 0
        {std::ldexp(3.0f, -25), 0x0002},  // 1.5 ulp ties to even: 2
        {std::ldexp(1.0f, -14), 0x0400},  // smallest normal
        {1.0f + std::ldexp(1.0f, -11), 0x3C00},       // tie between 1 and next: even (1)
        {1.0f + 3 * std::ldexp(1.0f, -11), 0x3C02},   // tie rounds up to even
        {1.0f + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -20), 0x3C01},  // above the tie
        {std::ldexp(1.0f, -30), 0x0000},
        {std::numeric_limits<float>::infinity(), 0x7C00},
    };
    for (const auto& c : cases) {
        const __half h = __float2half(c.in);
        EXPECT_EQ(__half_as_ushort(h), c.bits) << c.in;
    }
    const __half nan = __float2half(std::numeric_limits<float>::quiet_NaN());
    // NaN has all exponent bits set and a nonzero mantissa; its exact payload is not checked.
    EXPECT_EQ(__half_as_ushort(nan) & 0x7C00, 0x7C00);
    EXPECT_NE(__half_as_ushort(nan) & 0x03FF, 0);
    EXPECT_TRUE(std::isnan(__half2float(nan)));
    // Every finite half converts to float and back to itself.
    for (unsigned u = 0; u < 0x10000; ++u) {
        if ((u & 0x7C00) == 0x7C00) continue;
        const float f = __half2float(__ushort_as_half(static_cast<unsigned short>(u)));
        ASSERT_EQ(__half_as_ushort(__float2half(f)), u);
    }
    EXPECT_EQ(__half2float(__ushort_as_half(0x0001)), std::ldexp(1.0f, -24));
}

TEST_F(LayerTest, IntrinsicsFollowTheGpuDefinitions) {
    EXPECT_EQ(__saturatef(-1.0f), 0.0f);
    EXPECT_EQ(__saturatef(2.0f), 1.0f);
    EXPECT_EQ(__saturatef(0.25f), 0.25f);
    // A NaN input saturates to 0.
    EXPECT_EQ(__saturatef(std::numeric_limits<float>::quiet_NaN()), 0.0f);
    EXPECT_EQ(__frcp_rn(3.0f), 1.0f / 3.0f);
    EXPECT_EQ(__drcp_rn(3.0), 1.0 / 3.0);
    EXPECT_EQ(device::rcpApprox(4.0f), 0.25f);
    // The fused result of 0.1 * 10 - 1 keeps the rounding error of 0.1, which the separate
    // operations lose.
    EXPECT_EQ(fma(0.1, 10.0, -1.0), std::fma(0.1, 10.0, -1.0));
    EXPECT_NE(fma(0.1, 10.0, -1.0), 0.1 * 10.0 - 1.0);  // fused differs from the separate ops here
}

TEST_F(LayerTest, ConstantWrittenInOneFileIsReadByAKernelInAnother) {
    double* out = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&out), 4 * sizeof(double)), cudaSuccess);
    const int table[4] = {10, 20, 30, 40};
    ASSERT_EQ(writeLayerConstants(0.5, table), cudaSuccess);
    ASSERT_EQ(launchReadConstants(out), cudaSuccess);
    double h[4];
    ASSERT_EQ(cudaMemcpy(h, out, sizeof(h), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(h[0], 5.0);
    EXPECT_EQ(h[3], 20.0);
    // Symbol copies are checked against the symbol's size.
    EXPECT_EQ(writeLayerTableEntry(99, 3 * sizeof(int)), cudaSuccess);
    EXPECT_EQ(writeLayerTableEntry(99, 4 * sizeof(int)), cudaErrorInvalidValue);
    EXPECT_EQ(writeLayerTableEntry(99, 13), cudaErrorInvalidValue);
    int back[4];
    ASSERT_EQ(cudaMemcpyFromSymbol(back, layerTestTable, sizeof(back)), cudaSuccess);
    EXPECT_EQ(back[3], 99);
    // Entry 2 keeps its value, so the refused writes changed nothing.
    EXPECT_EQ(back[2], 30);
    cudaFree(out);
}

__global__ void emptyKernel(int) {}

TEST_F(LayerTest, LaunchLimitsGiveTheRuntimeErrorsAndTheLogRecordsLaunches) {
    device::setLaunchLog(true);
    struct Case {
        dim3 grid, block;
        cudaError_t expected;
    } cases[] = {
        {dim3(1), dim3(1024), cudaSuccess},
        {dim3(1), dim3(1025), cudaErrorInvalidConfiguration},
        {dim3(1), dim3(32, 33), cudaErrorInvalidConfiguration},
        {dim3(1), dim3(1, 1, 65), cudaErrorInvalidConfiguration},
        {dim3(1), dim3(0), cudaErrorInvalidConfiguration},
        {dim3(0), dim3(1), cudaErrorInvalidConfiguration},
        {dim3(1, 65536), dim3(1), cudaErrorInvalidConfiguration},
        {dim3(2, 3, 4), dim3(8, 8, 1), cudaSuccess},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(device::launch<emptyKernel>(c.grid, c.block, 1), c.expected);
        EXPECT_EQ(cudaGetLastError(), c.expected);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // configuration errors are not sticky
    }
    EXPECT_STREQ(cudaGetErrorString(cudaErrorInvalidConfiguration), "invalid configuration argument");
    const auto log = device::launchLog();
    // Only the two accepted launches are logged; log[1] is the 2 x 3 x 4 grid with 8 x 8 blocks.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[1].kernel.find("emptyKernel"), std::string::npos) << log[1].kernel;
    EXPECT_EQ(log[1].grid.z, 4u);
    EXPECT_EQ(log[1].block.x, 8u);
}

// Counts kernels running at once; any kernel that finds another inside records an overlap.
std::atomic<int> g_inside{0};
std::atomic<int> g_overlaps{0};

__global__ void exclusiveKernel(int* counter) {
    if (g_inside.fetch_add(1) != 0) g_overlaps.fetch_add(1);
    // Plain increments lose updates if two kernels run together, so the total of 2 * 200 * 200 =
    // 80,000 holds only when launches never overlap.
    for (int i = 0; i < 200; ++i) counter[0] = counter[0] + 1;  // plain read-modify-write
    g_inside.fetch_sub(1);
}

TEST_F(LayerTest, WorkFromTwoHostThreadsIsSerialised) {
    int* counter = nullptr;
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&counter), sizeof(int)), cudaSuccess);
    ASSERT_EQ(cudaMemset(counter, 0, sizeof(int)), cudaSuccess);
    auto work = [&] {
        // Each host thread makes 200 launches; their return values are not checked here.
        for (int i = 0; i < 200; ++i) device::launch<exclusiveKernel>(dim3(1), dim3(1), counter);
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    int h = 0;
    ASSERT_EQ(cudaMemcpy(&h, counter, sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(h, 2 * 200 * 200);
    EXPECT_EQ(g_overlaps.load(), 0);
    cudaFree(counter);
}

}  // namespace
