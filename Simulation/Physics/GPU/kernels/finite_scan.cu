// Count of the cells whose state is not a finite number: each thread strides
// over the lattice, each block adds up its threads' counts in shared memory
// and keeps the lowest cell index it saw; the host adds up the blocks.
#include "Simulation/Physics/GPU/kernels/finite_scan.h"

#include <algorithm>

#include "Simulation/Physics/GPU/model/boundaries/boundaries.h"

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
        const std::uint32_t word = static_cast<std::uint32_t>(mask[n]);
        return (word & 0xFFFFFFu) == 0xFFFFFFu || ((word >> 29) & 1u) != 0;
    }
    return false;
}

template <class T, class S>
__global__ void count_non_finite(const S* stack, dim3 lattice, Planes planes, Body body, const SolverParams* params,
                                 const int* mask, Tally* tallies) {
    __shared__ std::uint64_t counts[kThreads];
    __shared__ std::uint64_t firsts[kThreads];
    const std::uint64_t P = static_cast<std::uint64_t>(lattice.x) * lattice.y;
    const std::uint64_t stride = static_cast<std::uint64_t>(gridDim.x) * blockDim.x;
    std::uint64_t count = 0;
    std::uint64_t first = kNoCell;
    for (std::uint64_t n = static_cast<std::uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x; n < P; n += stride) {
        bool finite = true;
        for (int i = 0; i < planes.count; ++i)
            finite = finite && finiteValue(stack[static_cast<std::uint64_t>(planes.index[i]) * P + n]);
        if (finite) continue;
        const unsigned x = static_cast<unsigned>(n % lattice.x);
        const unsigned y = static_cast<unsigned>(n / lattice.x);
        if (inBody<T>(body, x, y, n, lattice, params, mask)) continue;
        ++count;
        if (first == kNoCell) first = n;
    }
    counts[threadIdx.x] = count;
    firsts[threadIdx.x] = first;
    __syncthreads();
    if (threadIdx.x != 0) return;
    Tally t;
    for (unsigned i = 0; i < blockDim.x; ++i) {
        t.count += counts[i];
        t.first = firsts[i] < t.first ? firsts[i] : t.first;
    }
    tallies[blockIdx.x] = t;
}

}  // namespace

template <class T, class S>
cudaError_t NonFiniteScan<T, S>::count(const S* stack, dim3 lattice, const Planes& planes, Body body,
                                       const SolverParams* params, const int* mask, Tally& out) {
    if (!tallies_) {
        const cudaError_t e = allocate();
        if (e != cudaSuccess) return e;
    }
    const std::uint64_t P = static_cast<std::uint64_t>(lattice.x) * lattice.y;
    const std::uint64_t wanted = (P + kThreads - 1) / kThreads;
    const unsigned blocks =
        static_cast<unsigned>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(wanted, kMaxBlocks)));
    const cudaError_t launched = device::launch<count_non_finite<T, S>, device::BlockSync::Barrier>(
        dim3(blocks), dim3(kThreads), stack, lattice, planes, body, params, mask, tallies_.get());
    if (launched != cudaSuccess) return launched;
    Tally host[kMaxBlocks];
    const cudaError_t e = cudaMemcpy(host, tallies_.get(), sizeof(Tally) * blocks, cudaMemcpyDeviceToHost);
    if (e != cudaSuccess) return e;
    out = Tally{};
    for (unsigned b = 0; b < blocks; ++b) {
        out.count += host[b].count;
        out.first = std::min(out.first, host[b].first);
    }
    return cudaSuccess;
}

template class NonFiniteScan<float, float>;
template class NonFiniteScan<double, double>;

}  // namespace fieldscan
