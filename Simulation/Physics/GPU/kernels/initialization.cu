// Initialisation kernels (2-D on the compressed layout, 1-D on the full
// layout), the 2-D streaming pass, and the shared argument checks of the
// launch entries.
#include <stdexcept>
#include <string>

#include "Simulation/Physics/GPU/kernels/launch_entries.h"
#include "Simulation/Physics/GPU/model/Benchmarks/Benchmarks.h"
#include "Simulation/Physics/GPU/model/equilibrium/equilibrium1D.h"
#include "Simulation/Physics/GPU/model/model.h"
#include "Utils/mask_word.h"
#include "platform/device_support.h"

namespace Pipeline2D {

// Initial state of every cell: the equilibrium of its initial macroscopic state
// (nozzle chamber cells of a nozzle case at rest at T_MAX), staged as a step
// kernel's output with ring 1 wrapped periodically; zero multiplier cache and
// the initial fields into the write copy of the field planes.
//
// With dynamicWeights the equilibrium is the one the dynamic-weight step
// relaxes to: the weights of the cell's own temperature, solved by the
// dynamic-weight form from the constant-weight multipliers. Starting from the
// constant-weight equilibrium instead would leave a difference that the edge
// columns, which copy unrelaxed populations, turn into a rarefaction at the
// lattice edges. Blocks then hold at most WEIGHT_COLUMNS threads.
template <class fpcompute, class fpstore, class fusedType, int N, int k, bool debug>
__global__ void init_kernel_dual(dim3 grid, SystemVariables<fusedType, N, k>* var, SolverParams* params,
                                 bool dynamicWeights) {
    static_assert(N == Q && k == kBatchWidth,
                  "the initial state is written for the 2-D lattice's velocities and staging slots");
    using T = fpcompute;
    const unsigned x = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= grid.x || y >= grid.y) return;
    const unsigned n = grid.x * y + x;
    const unsigned P = grid.x * grid.y;

    Properties<T> props{};
    InitialConditions::constant_flow(props, x, y, grid, params);
    if (nozzle_flow != 0) {
        const std::int32_t word = var->boundary_mask.data[n];
        if (maskNormalIndex(word) != kMaskNoNormal && maskKind(word) == nozzle::kChamberKind &&
            x <= nozzle::kChamberEnd) {
            const T C = static_cast<T>(CV_DEVICE);
            props.rho = 1;
            props.ux = 0;
            props.theta = static_cast<T>(T_MAX);
            props.E = static_cast<T>(2) * C * static_cast<T>(T_MAX);
        }
    }

    T lambda[4] = {0, 0, 0, 0};
    (void)equilibriumGenericDual(lambda, props, n);
    T f[Q], g[Q];
    const T cg = model_detail::gShift(props);
    if (dynamicWeights) {
        __shared__ T ws[4][WEIGHT_COLUMNS];
        const unsigned t = threadIdx.y * blockDim.x + threadIdx.x;
        const Vec4<T> W = _getWeights(props.theta);
        ws[0][t] = W.x;
        ws[1][t] = W.y;
        ws[2][t] = W.z;
        ws[3][t] = W.w;
        const WeightRows<T> rows = ws;
        (void)equilibriumGenericDual(lambda, rows, props, t);
        for (int i = 0; i < Q; ++i) {
            f[i] = _equilibriumFunction(lambda, rows, props, i, t);
            g[i] = cg * f[i];
        }
    } else {
        for (int i = 0; i < Q; ++i) {
            f[i] = _equilibriumFunction(lambda, props, i);
            g[i] = cg * f[i];
        }
    }
    stage_nocollision(f, g, var, n, x, y, grid);

    const T zero[4] = {0, 0, 0, 0};
    setMultipliers(var->fieldBuffer, zero, n, P);
    stage_fields(var, props, Vec2<T>{0, 0}, n, 0u, grid, params);
}

// One streaming pass: velocities s .. s+k-1 of f and g move from every cell to
// the cell they stream to (periodic in x and y), into staging slots 0 to k-1
// and k to 2k-1.
template <class fpcompute, class fpstore, class fusedType, int N, int k, bool debug>
__global__ void stream_sync(dim3 grid, SystemVariables<fusedType, N, k>* var, int population_start) {
    using S = fpstore;
    const unsigned x = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= grid.x || y >= grid.y) return;
    const unsigned n = y * grid.x + x;
    const std::int32_t W = static_cast<std::int32_t>(grid.x);
    const std::int32_t H = static_cast<std::int32_t>(grid.y);
#if defined(__CUDACC__)
#pragma unroll
#endif
    for (int j = 0; j < k; ++j) {
        const int i = population_start + j;
        const S fv = planeOf(var->dist[i])[n];
        const S gv = planeOf(var->dist[N + i])[n];
        const VecE<fpcompute> c = velocity<fpcompute>(i);
        std::int32_t xs = static_cast<std::int32_t>(x) + static_cast<std::int32_t>(c.x);
        std::int32_t ys = static_cast<std::int32_t>(y) + static_cast<std::int32_t>(c.y);
        if (xs >= W) xs -= W;
        if (xs < 0) xs += W;
        if (ys < 0) ys += H;
        if (ys >= H) ys -= H;
        const unsigned target = static_cast<unsigned>(ys * W + xs);
        planeOf(var->distBuffer[j])[target] = fv;
        planeOf(var->distBuffer[k + j])[target] = gv;
    }
}

namespace launch {

namespace detail {

void checkLattice(const char* kernel, dim3 grid) {
    if (grid.x == 0 || grid.y == 0)
        throw std::invalid_argument(std::string(kernel) + ": empty lattice " + std::to_string(grid.x) + " x " +
                                    std::to_string(grid.y));
}

void checkBlock(const char* kernel, const LaunchConfig& sim, unsigned minThreads, unsigned maxThreads) {
    const unsigned long long threads =
        static_cast<unsigned long long>(sim.thread.x) * sim.thread.y * static_cast<unsigned long long>(sim.thread.z);
    if (threads < minThreads || threads > maxThreads)
        throw std::invalid_argument(std::string(kernel) + ": blocks of " + std::to_string(sim.thread.x) + " x " +
                                    std::to_string(sim.thread.y) + " x " + std::to_string(sim.thread.z) + " = " +
                                    std::to_string(threads) + " threads; the kernel needs " +
                                    std::to_string(minThreads) + " to " + std::to_string(maxThreads));
}

void checkCopy(const char* kernel, dim3 grid, dim3 copyLattice) {
    if (copyLattice.x != grid.x || copyLattice.y != grid.y)
        throw std::invalid_argument(std::string(kernel) + ": start-of-step copy sized for " +
                                    std::to_string(copyLattice.x) + " x " + std::to_string(copyLattice.y) +
                                    ", lattice " + std::to_string(grid.x) + " x " + std::to_string(grid.y));
}

int kernelMaxThreads(const void* kernel, const char* name) {
    cudaFuncAttributes attr{};
    device::throwOnError(cudaFuncGetAttributes(&attr, kernel),
                         std::string("Attributes of kernel ") + name + " could not be read");
    return attr.maxThreadsPerBlock;
}

}  // namespace detail

template <class fpcompute, class fpstore, class fusedType, int N, int k, bool debug>
void init_kernel_dual(const LaunchConfig& sim, dim3 grid, SystemVariables<fusedType, N, k>* var,
                      SolverParams* params, bool dynamicWeights) {
    detail::checkLattice("init_kernel_dual", grid);
    if (dynamicWeights) detail::checkBlock("init_kernel_dual", sim, 1, WEIGHT_COLUMNS);
    device::launch<Pipeline2D::init_kernel_dual<fpcompute, fpstore, fusedType, N, k, debug>>(
        sim.block, sim.thread, grid, var, params, dynamicWeights);
}

template <class fpcompute, class fpstore, class fusedType, int N, int k, bool debug>
void stream_sync(const LaunchConfig& sim, dim3 grid, SystemVariables<fusedType, N, k>* var, int population_start) {
    if (population_start < 1 || population_start > N - k)
        throw std::invalid_argument("stream_sync: population_start " + std::to_string(population_start) +
                                    " outside 1 to " + std::to_string(N - k));
    if (grid.x < 3 || grid.y < 3)
        throw std::invalid_argument("stream_sync: lattice " + std::to_string(grid.x) + " x " +
                                    std::to_string(grid.y) + " is narrower or lower than 3 cells");
    device::launch<Pipeline2D::stream_sync<fpcompute, fpstore, fusedType, N, k, debug>>(sim.block, sim.thread, grid,
                                                                                     var, population_start);
}

namespace max_threads {
template <class fpcompute, class fpstore, class fusedType, int N, int k, bool debug>
int init_kernel_dual() {
    return detail::kernelMaxThreads(
        reinterpret_cast<const void*>(&Pipeline2D::init_kernel_dual<fpcompute, fpstore, fusedType, N, k, debug>),
        "init_kernel_dual");
}
template <class fpcompute, class fpstore, class fusedType, int N, int k, bool debug>
int stream_sync() {
    return detail::kernelMaxThreads(
        reinterpret_cast<const void*>(&Pipeline2D::stream_sync<fpcompute, fpstore, fusedType, N, k, debug>),
        "stream_sync");
}
template int init_kernel_dual<float, float, float4, Q, kBatchWidth, false>();
template int init_kernel_dual<double, double, double4_32a, Q, kBatchWidth, false>();
template int stream_sync<float, float, float4, Q, kBatchWidth, false>();
template int stream_sync<double, double, double4_32a, Q, kBatchWidth, false>();
}  // namespace max_threads

template void init_kernel_dual<float, float, float4, Q, kBatchWidth, false>(const LaunchConfig&, dim3,
                                                                            SystemVariables2D<float4>*, SolverParams*,
                                                                            bool);
template void init_kernel_dual<double, double, double4_32a, Q, kBatchWidth, false>(const LaunchConfig&, dim3,
                                                                                   SystemVariables2D<double4_32a>*,
                                                                                   SolverParams*, bool);
template void stream_sync<float, float, float4, Q, kBatchWidth, false>(const LaunchConfig&, dim3,
                                                                       SystemVariables2D<float4>*, int);
template void stream_sync<double, double, double4_32a, Q, kBatchWidth, false>(const LaunchConfig&, dim3,
                                                                              SystemVariables2D<double4_32a>*, int);

}  // namespace launch
}  // namespace Pipeline2D

namespace Pipeline1D {

// Initial state of every cell of the row: the acoustic pulse in equilibrium,
// written to both population arrays; then the fields of what was written.
template <class fpcompute, class fpstore, class fusedType, int N, bool debug>
__global__ void init_kernel_dual(dim3 grid, Variables<fusedType, fusedType>* var, SolverParams params) {
    static_assert(N == Q, "the 1-D initial state is written for the seven velocities");
    const unsigned x = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= grid.x || y >= grid.y) return;
    const unsigned n = grid.x * y + x;
    const std::uint64_t P = static_cast<std::uint64_t>(grid.x) * grid.y;

    Properties<double> props{};
    InitialConditions::gaussian_acoustics1D(props, x, y, params);
    double lambda[3];
    // A state without an equilibrium (a pulse whose pressure or density is not
    // positive) leaves not-a-number populations and fields instead of failing
    // the launch: the controller counts those cells and names the case keys.
    (void)equilibriumDual<false>(lambda, props, n, debug);
    double* dist = planeOf(var->dist);
    double* distBuffer = planeOf(var->distBuffer);
    const double gFactor = 2.0 * CV_DEVICE - 1.0;
    for (int i = 0; i < Q; ++i) {
        const double f = _equilibriumFunction1D(lambda, props, i);
        const double g = f * gFactor * props.theta;
        dist[elementOf(i, P, n)] = f;
        dist[elementOf(Q + i, P, n)] = g;
        distBuffer[elementOf(i, P, n)] = f;
        distBuffer[elementOf(Q + i, P, n)] = g;
    }
    double f[Q], g[Q];
    getCellProperties1D(f, g, dist, props, n, P);
    writeFields1D(planeOf(var->fields), props, n, P);
}

namespace launch {

namespace detail {
void checkRow(const char* kernel, dim3 grid) {
    if (grid.y != 1 || grid.z != 1 || grid.x < 3)
        throw std::invalid_argument(std::string(kernel) + ": the 1-D model needs a row of at least 3 cells, not " +
                                    std::to_string(grid.x) + " x " + std::to_string(grid.y) + " x " +
                                    std::to_string(grid.z));
}
}  // namespace detail

template <class fpcompute, class fpstore, class fusedType, int N, bool debug>
void init_kernel_dual(const LaunchConfig& sim, dim3 grid, Variables<fusedType, fusedType>* var, SolverParams params) {
    detail::checkRow("init_kernel_dual", grid);
    device::launch<Pipeline1D::init_kernel_dual<fpcompute, fpstore, fusedType, N, debug>>(sim.block, sim.thread, grid,
                                                                                        var, params);
}

template void init_kernel_dual<double, double, double4_32a, Q, false>(const LaunchConfig&, dim3,
                                                                      Variables<double4_32a, double4_32a>*,
                                                                      SolverParams);

namespace max_threads {
template <class fpcompute, class fpstore, class fusedType, int N, bool debug>
int init_kernel_dual() {
    return Pipeline2D::launch::detail::kernelMaxThreads(
        reinterpret_cast<const void*>(&Pipeline1D::init_kernel_dual<fpcompute, fpstore, fusedType, N, debug>),
        "init_kernel_dual");
}
template int init_kernel_dual<double, double, double4_32a, Q, false>();
}  // namespace max_threads

}  // namespace launch
}  // namespace Pipeline1D
