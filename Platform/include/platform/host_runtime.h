// Runtime API of the host device layer (cpu build): memory with a registry,
// checked copies, constant-symbol copies, launches, errors and ordering.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/host_types.h"

// ---------------------------------------------------------------------------
// Errors (codes, names and strings as the GPU runtime reports them).
enum cudaError_t : int {
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidSymbol = 13,
    cudaErrorInvalidDevicePointer = 17,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
    cudaErrorMapBufferObjectFailed = 205,
    cudaErrorUnmapBufferObjectFailed = 206,
    cudaErrorAlreadyMapped = 208,
    cudaErrorNotMapped = 211,
    cudaErrorInvalidGraphicsContext = 219,
    cudaErrorInvalidResourceHandle = 400,
    cudaErrorIllegalAddress = 700,
    cudaErrorLaunchOutOfResources = 701,
    cudaErrorLaunchTimeout = 702,
    cudaErrorAssert = 710,
    cudaErrorIllegalInstruction = 715,
    cudaErrorLaunchFailure = 719,
    cudaErrorNotSupported = 801,
    cudaErrorUnknown = 999,
};
using cudaError = cudaError_t;

enum cudaMemcpyKind : int {
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4,
};

enum cudaMemoryType : int {
    cudaMemoryTypeUnregistered = 0,
    cudaMemoryTypeHost = 1,
    cudaMemoryTypeDevice = 2,
    cudaMemoryTypeManaged = 3,
};

struct cudaPointerAttributes {
    cudaMemoryType type;
    int device;
    void* devicePointer;
    void* hostPointer;
};

enum cudaDeviceAttr : int {
    cudaDevAttrMaxThreadsPerBlock = 1,
    cudaDevAttrMultiProcessorCount = 16,
    cudaDevAttrComputeCapabilityMajor = 75,
    cudaDevAttrComputeCapabilityMinor = 76,
    cudaDevAttrSingleToDoublePrecisionPerfRatio = 87,
};

struct cudaDeviceProp {
    char name[256];
    std::size_t totalGlobalMem;
    std::size_t sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    int clockRate;
    std::size_t totalConstMem;
    int major;
    int minor;
    int multiProcessorCount;
    int memoryClockRate;
    int memoryBusWidth;
    int l2CacheSize;
};

using cudaStream_t = struct cudaStreamRecord*;
using cudaEvent_t = struct cudaEventRecord*;

#define cudaHostAllocDefault 0x00u
#define cudaHostAllocPortable 0x01u
#define cudaHostAllocMapped 0x02u
#define cudaHostAllocWriteCombined 0x04u

const char* cudaGetErrorString(cudaError_t error);
const char* cudaGetErrorName(cudaError_t error);
cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();

cudaError_t cudaMalloc(void** devPtr, std::size_t size);
cudaError_t cudaFree(void* devPtr);
cudaError_t cudaMallocHost(void** ptr, std::size_t size);
cudaError_t cudaHostAlloc(void** ptr, std::size_t size, unsigned int flags);
cudaError_t cudaFreeHost(void* ptr);
cudaError_t cudaMallocAsync(void** devPtr, std::size_t size, cudaStream_t stream);
cudaError_t cudaFreeAsync(void* devPtr, cudaStream_t stream);
cudaError_t cudaMemcpy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind);
cudaError_t cudaMemcpyAsync(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind, cudaStream_t stream = nullptr);
cudaError_t cudaMemset(void* devPtr, int value, std::size_t count);
cudaError_t cudaMemGetInfo(std::size_t* free, std::size_t* total);
cudaError_t cudaPointerGetAttributes(cudaPointerAttributes* attributes, const void* ptr);
cudaError_t cudaDeviceSynchronize();
cudaError_t cudaDeviceReset();
cudaError_t cudaStreamCreate(cudaStream_t* stream);
cudaError_t cudaStreamDestroy(cudaStream_t stream);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);
cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr, int device);

namespace device {

// ---------------------------------------------------------------------------
// Settings and test hooks of the layer.
enum class BlockOrder { Forward, Reverse, Shuffled };

struct LaunchRecord {
    std::string kernel;
    dim3 grid;
    dim3 block;
};

void setBlockOrder(BlockOrder order, std::uint64_t seed = 0);
BlockOrder blockOrder();
// Number of worker threads for block execution; 0 restores the default (all cores).
void setWorkerCount(int workers);
int workerCount();
// Cores this process may run on: its affinity mask (as taskset sets it), the
// default worker count.
int availableCores();
// Device memory follows what the process may actually use of the host's
// memory: allocation and cudaMemGetInfo take the least of the host's
// available memory, the cgroup's headroom (its limit less its usage, the
// inactive page cache not counted, at every level) and the address-space
// headroom (RLIMIT_AS), so an allocation beyond it fails with cudaErrorMemoryAllocation
// (as on a GPU) instead of meeting the kernel's out-of-memory killer. Pinned
// host memory comes out of the same memory: device and pinned allocations
// are counted together against it (and against the budget), and
// cudaMemGetInfo's free figure is what is left for both. New device memory
// is committed at allocation, so that later figures count it. A budget lowers
// the device memory further (tests); 0 removes it.
// The environment variable SOLVER_HOST_DEVICE_MEMORY (bytes) sets the budget
// when the layer starts.
void setMemoryBudget(std::size_t bytes);

struct HostMemoryLimits {
    std::size_t total;      // least of the host's memory, the cgroup limit and the address-space limit
    std::size_t available;  // least of the available memory, the cgroup's headroom and the address-space headroom
};
// Reads the figures of the running process. `root` prefixes every file read
// (/proc/meminfo, /proc/self/cgroup, /proc/self/mountinfo, /proc/self/statm,
// the cgroup files and memory.stat; cgroup v1 and v2, every level up to the
// mount); tests give a folder of fixtures. `addressSpaceLimit` is RLIMIT_AS (SIZE_MAX: none).
HostMemoryLimits hostMemoryLimits(const std::string& root, std::size_t addressSpaceLimit);
HostMemoryLimits hostMemoryLimits();

// Makes the n-th launch (counted from 1) of a kernel whose name contains
// `kernel` fail with `code` before any block runs, as a launch the device
// refuses (the error is not sticky); an empty name removes the injection.
// The environment variable SOLVER_HOST_DEVICE_FAIL_LAUNCH ("kernel:n") sets
// it when the layer starts, with cudaErrorLaunchOutOfResources.
void injectLaunchFailure(const std::string& kernel, unsigned long long n, cudaError_t code);
// A poll that a launch made on the installing thread calls (on that thread
// only, between the blocks it runs there, at most every 5 ms); once it
// returns true the launch starts no further block and returns
// cudaErrorLaunchTimeout, which is not sticky. The layer's launches run on the
// host and can take seconds on a large lattice. Installed per thread;
// exchangeLaunchPoll returns the poll it replaces (none: null `stop`).
struct LaunchPoll {
    bool (*stop)(void* context) = nullptr;
    void* context = nullptr;
};
LaunchPoll exchangeLaunchPoll(LaunchPoll poll);
// The text a kernel thread printed on standard error when it stopped the
// launch whose error now sticks to the device (a failed device assertion:
// "<file>:<line>: <function>: block: [x,y,z], thread: [x,y,z] Assertion
// `<expression>` failed."; a trap; a barrier outside a fiber); empty while no
// such error sticks. cudaDeviceReset clears it with the error.
std::string stickyFailureText();
// Fill new device memory with NaN bytes (0xFF) to expose reads of unwritten memory.
void setPoisonFill(bool enabled);
void setLaunchLog(bool enabled);
std::vector<LaunchRecord> launchLog();
void clearLaunchLog();
// Registry queries for tests.
std::size_t liveAllocationCount();
std::size_t liveDeviceBytes();
std::size_t livePinnedBytes();  // pinned host memory
bool isDevicePointer(const void* p);
// True while the calling kernel thread runs as a fiber (barrier launches only).
bool runningInFiber();

// ---------------------------------------------------------------------------
// Launch machinery.
enum class BlockSync { None, Barrier };

struct KernelAbort {  // thrown inside a kernel thread to stop the launch
    cudaError_t code;
};

namespace detail {
extern constinit thread_local uint3 tls_threadIdx;
extern constinit thread_local uint3 tls_blockIdx;
extern constinit thread_local dim3 tls_blockDim;
extern constinit thread_local dim3 tls_gridDim;

using ThreadBody = void (*)(void* closure);              // one thread (fiber launches)
using BlockBody = void (*)(void* closure, dim3 block);   // every thread of a block in turn (plain launches)
cudaError_t launch(const char* name, dim3 grid, dim3 block, BlockSync sync, ThreadBody thread, BlockBody blockLoop,
                   void* closure);
void barrier();
[[noreturn]] void deviceTrap(cudaError_t code, const char* message);
void assertFail(const char* expr, const char* file, int line, const char* function);

template <auto Kernel>
const char* kernelName() {
    // "... [with auto Kernel = name]" from the compiler's signature of this instance.
    static const std::string name = [](std::string s) {
        const std::string key = "Kernel = ";
        auto b = s.find(key);
        if (b == std::string::npos) return s;
        b += key.size();
        auto e = s.find_first_of(";]", b);
        std::string n = s.substr(b, e == std::string::npos ? std::string::npos : e - b);
        if (!n.empty() && n[0] == '&') n.erase(0, 1);
        return n;
    }(__PRETTY_FUNCTION__);
    return name.c_str();
}
}  // namespace detail

// Launches Kernel over grid x block threads. Kernels that call __syncthreads()
// must be launched with BlockSync::Barrier (their threads run as fibers).
template <auto Kernel, BlockSync Sync = BlockSync::None, class... Args>
cudaError_t launch(dim3 grid, dim3 block, Args&&... args) {
    auto call = [&]() { Kernel(args...); };
    using Call = decltype(call);
    // The plain thread loop is instantiated here so the kernel inlines into it.
    return detail::launch(
        detail::kernelName<Kernel>(), grid, block, Sync, [](void* c) { (*static_cast<Call*>(c))(); },
        [](void* c, dim3 b) {
            Call& f = *static_cast<Call*>(c);
            for (unsigned z = 0; z < b.z; ++z)
                for (unsigned y = 0; y < b.y; ++y)
                    for (unsigned x = 0; x < b.x; ++x) {
                        detail::tls_threadIdx = uint3{x, y, z};
                        f();
                    }
        },
        &call);
}

// Approximate single-precision reciprocal: the GPU's hardware reciprocal;
// the host computes it exactly.
inline float rcpApprox(float x) { return 1.0f / x; }

}  // namespace device

#define threadIdx (::device::detail::tls_threadIdx)
#define blockIdx (::device::detail::tls_blockIdx)
#define blockDim (::device::detail::tls_blockDim)
#define gridDim (::device::detail::tls_gridDim)
inline void __syncthreads() { ::device::detail::barrier(); }
[[noreturn]] inline void __trap() { ::device::detail::deviceTrap(cudaErrorLaunchFailure, "__trap() called"); }

// Device atomics on 64-bit words (the GPU's functions of these names): each
// returns the word's old value. Blocks run on several workers at once, so
// they are real atomic operations; the launch's end orders them before the
// host's next call.
inline unsigned long long atomicAdd(unsigned long long* address, unsigned long long value) {
    return std::atomic_ref<unsigned long long>(*address).fetch_add(value, std::memory_order_relaxed);
}
inline unsigned long long atomicMin(unsigned long long* address, unsigned long long value) {
    std::atomic_ref<unsigned long long> word(*address);
    unsigned long long old = word.load(std::memory_order_relaxed);
    while (value < old && !word.compare_exchange_weak(old, value, std::memory_order_relaxed)) {
    }
    return old;
}

// Device assertion, independent of NDEBUG.
#define DEVICE_ASSERT(expr)                                                                 \
    do {                                                                                    \
        if (!(expr)) ::device::detail::assertFail(#expr, __FILE__, __LINE__, __func__);     \
    } while (0)

// ---------------------------------------------------------------------------
// Constant-memory symbols are ordinary objects; symbol copies check bounds.
namespace device::detail {
cudaError_t symbolCopy(void* symbol, std::size_t symbolSize, void* dst, const void* src, std::size_t count,
                       std::size_t offset, bool toSymbol, cudaMemcpyKind kind);
}

template <class T>
cudaError_t cudaMemcpyToSymbol(const T& symbol, const void* src, std::size_t count, std::size_t offset = 0,
                               cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
    return device::detail::symbolCopy(const_cast<void*>(static_cast<const void*>(&symbol)), sizeof(T), nullptr, src,
                                      count, offset, true, kind);
}
template <class T>
cudaError_t cudaMemcpyFromSymbol(void* dst, const T& symbol, std::size_t count, std::size_t offset = 0,
                                 cudaMemcpyKind kind = cudaMemcpyDeviceToHost) {
    return device::detail::symbolCopy(const_cast<void*>(static_cast<const void*>(&symbol)), sizeof(T), dst, nullptr,
                                      count, offset, false, kind);
}
template <class T>
cudaError_t cudaGetSymbolAddress(void** devPtr, const T& symbol) {
    *devPtr = const_cast<void*>(static_cast<const void*>(&symbol));
    return cudaSuccess;
}

// ---------------------------------------------------------------------------
// Kernel attributes. Every kernel of the host layer takes blocks of up to 1024
// threads; a test may lower the figure reported for all kernels.
struct cudaFuncAttributes {
    std::size_t sharedSizeBytes;
    std::size_t constSizeBytes;
    std::size_t localSizeBytes;
    int maxThreadsPerBlock;
    int numRegs;
    int ptxVersion;
    int binaryVersion;
};

cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, const void* func);
template <class T>
cudaError_t cudaFuncGetAttributes(cudaFuncAttributes* attr, T* entry) {
    return cudaFuncGetAttributes(attr, reinterpret_cast<const void*>(entry));
}

namespace device {
// The maxThreadsPerBlock that cudaFuncGetAttributes reports (1 to 1024); 0
// restores 1024.
void setKernelMaxThreadsPerBlock(int threads);
}  // namespace device

// For other parts of the layer (graphics interop): record a call's error as the
// calling thread's last error, and read the sticky error.
namespace device::detail {
cudaError_t recordError(cudaError_t error);
cudaError_t stickyError();
}  // namespace device::detail
