// The 2-D model on the full layout: the initialisation kernel and the step
// kernel (collision and streaming of all 49 velocities in one launch), with
// their launch entries.
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "Simulation/Physics/GPU/kernels/launch_entries_full_layout.h"
#include "Simulation/Physics/GPU/model/Benchmarks/Benchmarks.h"
#include "Simulation/Physics/GPU/model/boundaries/boundaries.h"
#include "Simulation/Physics/GPU/model/model.h"

namespace Pipeline2D {

namespace {

// Not-a-number into planes first..last of cell n.
template <class S>
__device__ inline void fillFieldPlanes(S* planes, int first, int last, unsigned n, std::uint64_t P) {
    for (int p = first; p <= last; ++p) planes[fullIndex(p, P, n)] = static_cast<S>(NAN);
}

}  // namespace

// Initial state of every cell: the equilibrium of its constant-flow state,
// unstreamed, in both population arrays; the multiplier cache into the read
// copy `fields`; pressure, Mach number and the fields into both field arrays.
// The wedge test only classifies: a cell inside the body but outside its band
// gets not-a-number in the density, velocity and temperature planes of both
// field arrays (the band cells are rebuilt by the first step, which reads the
// fields written here).
template <class fpcompute, class fpstore, class fusedType, int N, bool debug>
__global__ void init_kernel_dual(dim3 grid, Variables<fusedType, fusedType>* var, SolverParams* params) {
    static_assert(N == Q, "the full layout is written for the 2-D lattice's velocities");
    using T = fpcompute;
    using S = fpstore;
    const unsigned x = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= grid.x || y >= grid.y) return;
    const unsigned n = grid.x * y + x;
    const std::uint64_t P = static_cast<std::uint64_t>(grid.x) * grid.y;

    Properties<T> props{};
    InitialConditions::constant_flow(props, x, y, grid, params);
    T lambda[4] = {0, 0, 0, 0};
    (void)equilibriumGenericDual(lambda, props, n);
    const T cg = model_detail::gShift(props);
    S* dist = planeOf(var->dist);
    S* distBuffer = planeOf(var->distBuffer);
    for (int q = 0; q < Q; ++q) {
        const T feq = _equilibriumFunction(lambda, props, q);
        const S fv = static_cast<S>(feq);
        const S gv = static_cast<S>(cg * feq);
        dist[fullIndex(q, P, n)] = fv;
        distBuffer[fullIndex(q, P, n)] = fv;
        dist[fullIndex(Q + q, P, n)] = gv;
        distBuffer[fullIndex(Q + q, P, n)] = gv;
    }
    setMultipliers(multiplierCache(var->fields, P), lambda, n, P);
    stage_fields(var->fieldBuffer, props, n, P, params);
    stage_fields(var->fields, props, n, P, params);

    const model_detail::WedgeGeometry<T> w =
        model_detail::wedgeGeometry<T>(x, y, grid, params, FULL_LAYOUT_WEDGE_BAND);
    if (w.inside && !w.band) {
        fillFieldPlanes(planeOf(var->fieldBuffer), plane::Density, plane::Temperature, n, P);
        fillFieldPlanes(planeOf(var->fields), plane::Density, plane::Temperature, n, P);
    }
}

// One step of the 2-D model on the full layout. Reads `dist` and `fields`,
// writes `distBuffer` and `fieldBuffer`; no shared memory, no barrier.
//  - edge columns (x < 3, x > W - 4): the populations of (x + 3, y) or
//    (x - 4, y), streamed unchanged; no field planes;
//  - wedge band cells: the rebuilt state, relaxed with beta min(R.x, 2);
//  - cells inside the wedge body: not-a-number fields (pressure to temperature)
//    and populations;
//  - regular cells: equilibrium from the cached multipliers, entropic factor,
//    relaxation with alpha beta.
// Populations streamed beyond the lattice in x are dropped; y wraps.
template <class fpcompute, class fpstore, class fusedType, int N, bool debug>
__global__ void main_kernel_dual(dim3 grid, Variables<fusedType, fusedType>* var, SolverParams* params) {
    static_assert(N == Q, "the full layout is written for the 2-D lattice's velocities");
    using T = fpcompute;
    const unsigned x = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= grid.x || y >= grid.y) return;
    const unsigned n = grid.x * y + x;
    const std::uint64_t P = static_cast<std::uint64_t>(grid.x) * grid.y;

    T f[Q], g[Q], feq[Q];
    if (x > grid.x - 4 || x < 3) {
        const unsigned source = x < 3 ? n + 3 : n - 4;
        getCellProperties_shiftedDual(f, g, var, source, P);
        stream_nocollision(f, g, var, x, y, grid, P);
        return;
    }

    T lambda[4];
    getMultipliers(multiplierCache(var->fields, P), lambda, n, P);
    Properties<T> props{};
    const Vec2<bool> body = wedge_freeslip_bc(lambda, f, g, feq, props, var, x, y, n, P, grid, params);
    if (body.y) {
        const Vec3<T> R = evalEquilibriumNOLOAD(f, feq, lambda, props);
        (void)relaxEntropyBS<debug>(props, R, f, feq, static_cast<T>(0), params, n);  // its message only
        stage_fields(var->fieldBuffer, props, n, P, params);
        setMultipliers(multiplierCache(var->fieldBuffer, P), lambda, n, P);
        const double omega = params->beta * fmin(static_cast<double>(R.x), 2.0);
        streamDual1(f, g, feq, props, var, omega, x, y, grid, P);
        return;
    }
    if (body.x) {
        const T nan = static_cast<T>(NAN);
        fillFieldPlanes(planeOf(var->fieldBuffer), planeFull::Pressure, plane::Temperature, n, P);
        for (int i = 0; i < Q; ++i) f[i] = nan;
        props.rho = props.ux = props.uy = props.theta = props.E = nan;
        stream_basic_slipBoundary(f, props, var, x, y, grid, P);
        return;
    }

    // Regular cell.
    getCellPropertiesDual(var, props, n, P);
    (void)equilibriumGenericDual(lambda, props, n);
    if constexpr (debug) model_detail::ASSERT_FLOAT(lambda[0], "multiplier is not finite after the Newton solve");
    setMultipliers(multiplierCache(var->fieldBuffer, P), lambda, n, P);
    const Vec3<T> R = evalEquilibrium(f, g, feq, lambda, var, props, n, P);
    const Vec2<T> alpha = relaxEntropyBS<debug>(props, R, f, feq, static_cast<T>(0), params, n);
    stage_fields(var->fieldBuffer, props, n, P, params);
    streamDual(f, g, feq, props, var, alpha.x * static_cast<T>(params->beta), x, y, grid, P);
}

namespace launch {

namespace detail {

void checkFullLayoutLattice(const char* kernel, dim3 grid) {
    const std::uint64_t cells = static_cast<std::uint64_t>(grid.x) * grid.y;
    if (grid.x < 7 || grid.y < 3 || cells > std::numeric_limits<std::uint32_t>::max())
        throw std::invalid_argument(std::string(kernel) + ": lattice " + std::to_string(grid.x) + " x " +
                                    std::to_string(grid.y) +
                                    " outside the full layout's range (at least 7 cells wide and 3 high, at most "
                                    "4294967295 cells)");
}

}  // namespace detail

template <class fpcompute, class fpstore, class fusedType, int N, bool debug>
void init_kernel_dual(const LaunchConfig& sim, dim3 grid, Variables<fusedType, fusedType>* var,
                      SolverParams* params) {
    detail::checkFullLayoutLattice("init_kernel_dual", grid);
    device::launch<Pipeline2D::init_kernel_dual<fpcompute, fpstore, fusedType, N, debug>>(sim.block, sim.thread,
                                                                                       grid, var, params);
}

template <class fpcompute, class fpstore, class fusedType, int N, bool debug>
void main_kernel_dual(const LaunchConfig& sim, dim3 grid, Variables<fusedType, fusedType>* var,
                      SolverParams* params) {
    detail::checkFullLayoutLattice("main_kernel_dual", grid);
    device::launch<Pipeline2D::main_kernel_dual<fpcompute, fpstore, fusedType, N, debug>>(sim.block, sim.thread,
                                                                                       grid, var, params);
}

template void init_kernel_dual<float, float, float4, Q, false>(const LaunchConfig&, dim3, Variables<float4, float4>*,
                                                               SolverParams*);
template void init_kernel_dual<double, double, double4_32a, Q, false>(const LaunchConfig&, dim3,
                                                                      Variables<double4_32a, double4_32a>*,
                                                                      SolverParams*);
template void main_kernel_dual<float, float, float4, Q, false>(const LaunchConfig&, dim3, Variables<float4, float4>*,
                                                               SolverParams*);
template void main_kernel_dual<double, double, double4_32a, Q, false>(const LaunchConfig&, dim3,
                                                                      Variables<double4_32a, double4_32a>*,
                                                                      SolverParams*);
template void main_kernel_dual<double, double, double4_32a, Q, true>(const LaunchConfig&, dim3,
                                                                     Variables<double4_32a, double4_32a>*,
                                                                     SolverParams*);

namespace max_threads {
template <class fpcompute, class fpstore, class fusedType, int N, bool debug>
int init_kernel_dual() {
    return detail::kernelMaxThreads(
        reinterpret_cast<const void*>(&Pipeline2D::init_kernel_dual<fpcompute, fpstore, fusedType, N, debug>),
        "init_kernel_dual");
}
template <class fpcompute, class fpstore, class fusedType, int N, bool debug>
int main_kernel_dual() {
    return detail::kernelMaxThreads(
        reinterpret_cast<const void*>(&Pipeline2D::main_kernel_dual<fpcompute, fpstore, fusedType, N, debug>),
        "main_kernel_dual");
}
template int init_kernel_dual<float, float, float4, Q, false>();
template int init_kernel_dual<double, double, double4_32a, Q, false>();
template int main_kernel_dual<float, float, float4, Q, false>();
template int main_kernel_dual<double, double, double4_32a, Q, false>();
}  // namespace max_threads

}  // namespace launch
}  // namespace Pipeline2D
