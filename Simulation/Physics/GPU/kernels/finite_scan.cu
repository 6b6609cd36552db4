// Count of the cells whose state is not a finite number: each thread strides
// over the lattice and, when it found any, adds its count to the device tally
// and lowers the tally's first cell to its own first, with two atomics. A
// sound state makes no atomic at all, and the launch needs no block barrier
// (the host device layer runs its threads as a plain loop).
#include "Simulation/Physics/GPU/kernels/finite_scan.h"

#include <algorithm>

#include "Simulation/Physics/GPU/model/boundaries/boundaries.h"
#include "Utils/mask_word.h"

namespace fieldscan {

namespace {

// v - v is 0 for a finite v and not-a-number for an infinity or a not-a-number.
template <class S>
__device__ inline bool finiteValue(S v) {
    return v - v == static_cast<S>(0);
}

// Whether cell (x, y) lies in the body the step kernels leave not-a-number.
template <class T>
__device__ inline bool inBody(Body body, unsigned x, unsigned y, std::uint64_t n, dim3 lattice,
                              const SolverParams* params, const int* mask) {
    if (body == Body::Wedge) return model_detail::wedgeGeometry<T>(x, y, lattice, params).inside;
    if (body == Body::Mask) {
        // The mask's solid cells (no normal) and band cells (an odd kind).
        const std::int32_t word = mask[n];
        return maskNormalIndex(word) == kMaskNoNormal || maskKind(word) % 2 == 1;
    }
    return false;
}

template <class T, class S>
__global__ void count_non_finite(const S* stack, dim3 lattice, Planes planes, Body body, const SolverParams* params,
                                 const int* mask, Tally* tally) {
    const std::uint64_t P = static_cast<std::uint64_t>(lattice.x) * lattice.y;
    const std::uint64_t stride = static_cast<std::uint64_t>(gridDim.x) * blockDim.x;
    unsigned long long count = 0;
    unsigned long long first = kNoCell;
    for (std::uint64_t n = static_cast<std::uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x; n < P; n += stride) {
        bool finite = true;
        for (int i = 0; i < planes.count; ++i)
            finite = finite && finiteValue(stack[static_cast<std::uint64_t>(planes.index[i]) * P + n]);
        if (finite) continue;
        const unsigned x = static_cast<unsigned>(n % lattice.x);
        const unsigned y = static_cast<unsigned>(n / lattice.x);
        if (inBody<T>(body, x, y, n, lattice, params, mask)) continue;
        ++count;
        if (first == kNoCell) first = n;  // a thread's cells come in increasing order
    }
    if (count == 0) return;
    atomicAdd(&tally->count, count);
    atomicMin(&tally->first, first);
}

}  // namespace

template <class T, class S>
cudaError_t NonFiniteScan<T, S>::count(const S* stack, dim3 lattice, const Planes& planes, Body body,
                                       const SolverParams* params, const int* mask, Tally& out) {
    if (!tally_) {
        const cudaError_t e = allocate();
        if (e != cudaSuccess) return e;
    }
    const Tally cleared;
    cudaError_t e = cudaMemcpy(tally_.get(), &cleared, sizeof(Tally), cudaMemcpyHostToDevice);
    if (e != cudaSuccess) return e;
    const std::uint64_t P = static_cast<std::uint64_t>(lattice.x) * lattice.y;
    const std::uint64_t wanted = (P + kThreads * kCellsPerThread - 1) / (kThreads * kCellsPerThread);
    const unsigned blocks =
        static_cast<unsigned>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(wanted, kMaxBlocks)));
    e = device::launch<count_non_finite<T, S>>(dim3(blocks), dim3(kThreads), stack, lattice, planes, body, params,
                                                mask, tally_.get());
    if (e != cudaSuccess) return e;
    Tally host;
    e = cudaMemcpy(&host, tally_.get(), sizeof(Tally), cudaMemcpyDeviceToHost);
    if (e != cudaSuccess) return e;
    out = host;
    return cudaSuccess;
}

template class NonFiniteScan<float, float>;
template class NonFiniteScan<double, double>;

}  // namespace fieldscan
