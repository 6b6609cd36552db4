// The exchange sequence that completes a 2-D step on the compressed layout
// (after the step kernel, or after the initialisation kernel): wait, check,
// exchange of the ring-1 staging planes, five streaming passes each followed by
// a wait and a staging exchange, field-stack exchange, check. The controller's
// step_synchronize2 is this sequence; the step tests drive the same function.
#pragma once

#include <type_traits>

#include "Simulation/Physics/GPU/kernels/launch_entries.h"
#include "Utils/LaunchConfig.h"
#include "Utils/memory/MemoryBase.h"
#include "Utils/solver_typedefs.h"
#include "platform/device_api.h"

namespace control {

// `report(cudaError_t)` or `report(cudaError_t, const char* stage)` is called
// with the error read (and cleared) at each of the two checks that finds one;
// the stage names what ran before the check. The sequence goes on regardless.
inline constexpr const char* kStepKernelStage = "the 2-D step kernel";
inline constexpr const char* kStreamingStage = "the 2-D streaming passes";

template <class T, class U, class Report>
void step_synchronize2(const LaunchConfig& sim, dim3 grid, MemoryBase& memory, SystemVariables2D<U>* table,
                       Report&& report) {
    using Pipeline2D::kBatchWidth;
    auto check = [&](const char* stage) {
        const cudaError_t e = cudaGetLastError();
        if (e == cudaSuccess) return;
        if constexpr (std::is_invocable_v<Report&, cudaError_t, const char*>)
            report(e, stage);
        else
            report(e);
    };
    cudaDeviceSynchronize();
    check(kStepKernelStage);
    memory.swapBuffers();
    // Pass j moves the velocities from 1 + kBatchWidth j on (rings 2 and 3).
    for (int j = 1; j <= Pipeline2D::kStreamingPasses; ++j) {
        Pipeline2D::launch::stream_sync<T, T, U, Pipeline2D::Q, kBatchWidth, false>(sim, grid, table,
                                                                                    kBatchWidth * j + 1);
        cudaDeviceSynchronize();
        memory.swapBuffers();
    }
    memory.swapDevicePointers();
    check(kStreamingStage);
}

}  // namespace control
