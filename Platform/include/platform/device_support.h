// Error policies and owners for runtime calls, shared by both builds.
//
// Errors. A failed runtime call also leaves its error pending as the calling
// thread's last error; a caller that reports the failure itself clears it, so
// that the next unrelated check (a step check, a post-processing check) does
// not report it a second time:
//   device::cleared(status)             the status, the pending error cleared on failure
//   device::throwOnError(status, stage) on failure: cleared, then std::runtime_error
//                                       "<stage>: <the runtime's error text>"
//   device::throwOnAllocationError(status, what)  the same, thrown as AllocationError
// Success never touches an error that is pending from elsewhere. Checks of the
// pending error itself (after a launch or a synchronisation) read it with
// cudaGetLastError, which clears it.
//
// Ownership. DeviceArray<T> owns a cudaMalloc allocation (released with
// cudaFree), Stream a stream created with cudaStreamCreate.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/device_api.h"

namespace device {

// ---------------------------------------------------------------------------
// Errors.

inline cudaError_t cleared(cudaError_t status) noexcept {
    if (status != cudaSuccess) cudaGetLastError();
    return status;
}

// An allocation that failed after the set-up's memory check passed: the
// message names what was allocated and its size. The case entry also writes
// it to the memory log.
class AllocationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace detail {
// On failure: the pending error cleared, then E("<stage>: <the runtime's text>").
template <class E>
void throwAs(cudaError_t status, std::string_view stage) {
    if (status == cudaSuccess) return;
    cudaGetLastError();
    std::string message(stage);
    message += ": ";
    message += cudaGetErrorString(status);
    throw E(message);
}
}  // namespace detail

inline void throwOnError(cudaError_t status, std::string_view stage) {
    detail::throwAs<std::runtime_error>(status, stage);
}

// As throwOnError, for an allocation: `what` names it and its size.
inline void throwOnAllocationError(cudaError_t status, std::string_view what) {
    detail::throwAs<AllocationError>(status, what);
}

// ---------------------------------------------------------------------------
// Stopping long launches.

// device::LaunchPoll and device::exchangeLaunchPoll: a poll that the launches
// made on the installing thread call between blocks, to stop early (the host
// device layer's declaration says how). The cuda build's launches are
// asynchronous and short, and take no poll.
#if defined(SOLVER_BACKEND_CUDA)
struct LaunchPoll {
    bool (*stop)(void* context) = nullptr;
    void* context = nullptr;
};
inline LaunchPoll exchangeLaunchPoll(LaunchPoll) { return {}; }
#endif

// ---------------------------------------------------------------------------
// The text of a failure that sticks.

// device::stickyFailureText(): the text a kernel printed when it failed the
// launch whose error sticks to the device (a device assertion's expression and
// place), where the runtime keeps it: the host device layer does. The GPU
// runtime prints it on standard error only and keeps nothing to read: empty.
#if defined(SOLVER_BACKEND_CUDA)
inline std::string stickyFailureText() { return {}; }
#endif

// ---------------------------------------------------------------------------
// Ownership.

struct CudaFree {
    void operator()(void* p) const noexcept { cudaFree(p); }
};
template <class T>
using DeviceArray = std::unique_ptr<T, CudaFree>;

// Allocates `bytes` of device memory into `owner` (whatever it held before is
// released); on failure `owner` is empty and the runtime's status is returned,
// its error still pending.
template <class T>
cudaError_t allocate(DeviceArray<T>& owner, std::size_t bytes) {
    void* p = nullptr;
    const cudaError_t status = cudaMalloc(&p, bytes);
    owner.reset(status == cudaSuccess ? static_cast<T*>(p) : nullptr);
    return status;
}

// A stream, destroyed with its owner. Until create() succeeds it is the
// default stream (nullptr).
class Stream {
public:
    Stream() = default;
    ~Stream() {
        if (created_) cudaStreamDestroy(stream_);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    // A stream that cannot be created leaves the default stream, and no
    // error pending: the failure is handled here.
    void create() {
        created_ = device::cleared(cudaStreamCreate(&stream_)) == cudaSuccess;
        if (!created_) stream_ = nullptr;
    }
    cudaStream_t get() const { return stream_; }

private:
    cudaStream_t stream_ = nullptr;
    bool created_ = false;
};

}  // namespace device
