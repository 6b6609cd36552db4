// The one include for code that uses the GPU runtime or is device code.
// cuda build: the real runtime. cpu build: our host device layer.
//
// Switches that differ between builds (everything else is shared):
//   device::launch<Kernel, Sync>(grid, block, args...)  the launch helper
//   device::rcpApprox(x)        approximate single-precision reciprocal
//   DEVICE_ASSERT(expr)         device assertion, not removed by NDEBUG
//   SOLVER_CPU_BACKEND          defined in the cpu build only
#pragma once

#if defined(SOLVER_BACKEND_CUDA)

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cstdio>
#include <utility>

namespace device {
enum class BlockSync { None, Barrier };

#if defined(__CUDACC__)
// Real launch on the default stream; Sync only matters to the host layer.
template <auto Kernel, BlockSync Sync = BlockSync::None, class... Args>
cudaError_t launch(dim3 grid, dim3 block, Args&&... args) {
    Kernel<<<grid, block, 0, 0>>>(std::forward<Args>(args)...);
    return cudaPeekAtLastError();
}
#endif

__host__ __device__ inline float rcpApprox(float x) {
#if defined(__CUDA_ARCH__)
    float r;
    asm("rcp.approx.f32 %0, %1;" : "=f"(r) : "f"(x));
    return r;
#else
    return 1.0f / x;
#endif
}
}  // namespace device

extern "C" __host__ __device__ void __assertfail(const char* message, const char* file, unsigned int line,
                                                 const char* function, std::size_t charSize);
#if defined(__CUDA_ARCH__)
#define DEVICE_ASSERT(expr)                                                                 \
    do {                                                                                    \
        if (!(expr)) __assertfail(#expr, __FILE__, __LINE__, __func__, sizeof(char));       \
    } while (0)
#else
#define DEVICE_ASSERT(expr)                                                                 \
    do {                                                                                    \
        if (!(expr)) {                                                                      \
            std::fprintf(stderr, "%s:%d: %s: Assertion `%s` failed.\n", __FILE__, __LINE__, \
                         __func__, #expr);                                                  \
            std::abort();                                                                   \
        }                                                                                   \
    } while (0)
#endif

#else  // cpu build

#ifndef SOLVER_CPU_BACKEND
#define SOLVER_CPU_BACKEND 1
#endif
#include "platform/host_runtime.h"

#endif
