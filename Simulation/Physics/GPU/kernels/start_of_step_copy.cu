// Start-of-step copy: storage and the copy launch.
#include "Simulation/Physics/GPU/kernels/start_of_step_copy.h"

#include <algorithm>
#include <string>

namespace Pipeline2D {

namespace {

// One thread per (slot, position): copies every population (f and g) of the
// slot's source cell at that position.
template <class U, int N, int k>
__global__ void copy_start_of_step(dim3 grid, SystemVariables<U, N, k>* var, EdgeCopy<storage_scalar_t<U>> copy,
                                   int rows) {
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= copy.plane) return;
    const int slot = static_cast<int>(i / copy.line);
    const unsigned position = i % copy.line;
    const int W = static_cast<int>(grid.x);
    const int H = static_cast<int>(grid.y);
    const int count = rows ? H : W;
    // Destination line and its source: rows copy from y + 4 (low) and y - 3
    // (high); columns from x + 3 (low) and x - 4 (high).
    const int dest = slot < 3 ? slot : count - 3 + (slot - 3);
    int source = slot < 3 ? dest + (rows ? 4 : 3) : dest - (rows ? 3 : 4);
    source = source < 0 ? 0 : (source > count - 1 ? count - 1 : source);
    const unsigned cell = rows ? static_cast<unsigned>(source) * grid.x + position
                               : position * grid.x + static_cast<unsigned>(source);
    for (int q = 0; q < START_COPY_PLANES; ++q) {
        copy.data[static_cast<std::uint64_t>(q) * copy.plane + i] = planeOf(var->dist[q])[cell];
    }
}

}  // namespace

template <class S>
StartOfStepCopy<S>::StartOfStepCopy(dim3 lattice) : lattice_(lattice) {
    const std::uint64_t bytes = bytesFor(lattice);
    device::throwOnAllocationError(device::allocate(data_, bytes),
                         std::string("start-of-step copy of ") + std::to_string(bytes) + " bytes");
}

template <class U, int N, int k>
void takeStartOfStepCopy(dim3 grid, SystemVariables<U, N, k>* var, const EdgeCopy<storage_scalar_t<U>>& copy,
                         bool rows) {
    constexpr unsigned threads = 128;
    const dim3 blocks((copy.plane + threads - 1) / threads, 1, 1);
    device::launch<copy_start_of_step<U, N, k>>(blocks, dim3(threads, 1, 1), grid, var, copy, rows ? 1 : 0);
}

template class StartOfStepCopy<float>;
template class StartOfStepCopy<double>;
template void takeStartOfStepCopy<float4, Q, kBatchWidth>(dim3, SystemVariables2D<float4>*, const EdgeCopy<float>&,
                                                          bool);
template void takeStartOfStepCopy<double4_32a, Q, kBatchWidth>(dim3, SystemVariables2D<double4_32a>*,
                                                               const EdgeCopy<double>&, bool);

}  // namespace Pipeline2D
