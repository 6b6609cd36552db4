// Dynamic-weight step kernel of the 2-D model on the compressed layout: every
// cell uses the lattice weights of its own temperature; the three leftmost and
// rightmost columns copy the populations of a cell further inside; the
// geometric wedge is always applied.
#include <cmath>
#include <type_traits>

#include "Simulation/Physics/GPU/kernels/launch_entries.h"
#include "Simulation/Physics/GPU/kernels/start_of_step_copy.h"
#include "Simulation/Physics/GPU/model/boundaries/boundaries.h"
#include "Simulation/Physics/GPU/model/model.h"

namespace Pipeline2D {

// Field plane that receives each regular cell's relaxation factor. The double
// build keeps all four cached multipliers in plane::Cache, so plane::CacheHigh
// is free; the single-precision build keeps (lambda2, lambda3) there and stores
// the factor in plane::Diagnostic, which this kernel does not otherwise use.
template <class S>
inline constexpr int relaxationFactorPlane = std::is_same_v<S, float> ? plane::Diagnostic : plane::CacheHigh;

template <class fpcompute, class fpstore, class fusedType, int N, int k, bool debug>
__global__ void main_kernel_dynw_mb(dim3 grid, SystemVariables<fusedType, N, k>* var, SolverParams* params,
                                    EdgeCopy<fpstore> copy) {
    static_assert(N == Q && k == kBatchWidth, "the step is written for the 2-D lattice's velocities and staging slots");
    using T = fpcompute;
    using S = fpstore;
    __shared__ S* f_dram[N];
    __shared__ S* g_dram[N];
    // Weights W0..W3 of each thread's cell and their reciprocals, one column per thread.
    __shared__ T ws[4][WEIGHT_COLUMNS];
    __shared__ T ws_inv[4][WEIGHT_COLUMNS];

    const unsigned x = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned y = blockIdx.y * blockDim.y + threadIdx.y;
    const unsigned t = threadIdx.y * blockDim.x + threadIdx.x;
    const unsigned P = grid.x * grid.y;
    const unsigned n = grid.x * y + x;

    loadPlaneTables(var, f_dram, g_dram, t);
    __syncthreads();
    if (y >= grid.y || x >= grid.x) return;

    Properties<T> props{};
    getCellPropertiesDual(f_dram, g_dram, var, props, n);
    T lambda[4];
    getMultipliers(var->fields, lambda, n, P);
    {
        const Vec4<T> W = _getWeights(props.theta);
        const T wv[4] = {W.x, W.y, W.z, W.w};
        for (int j = 0; j < 4; ++j) {
            ws[j][t] = wv[j];
            ws_inv[j][t] = model_math::rcpRN(wv[j]);
        }
    }

    T f[Q], g[Q], feq[Q];
    // Edge columns: the start-of-step populations of (x - 4, y) or (x + 3, y), unchanged.
    if (x > grid.x - 4) {
        loadStartOfStep(f, g, copy, startCopyHighSlot(static_cast<int>(x), static_cast<int>(grid.x)), y);
        stage_nocollision(f, g, var, n, x, y, grid);
        return;
    }
    if (x < 3) {
        loadStartOfStep(f, g, copy, startCopyLowSlot(static_cast<int>(x)), y);
        stage_nocollision(f, g, var, n, x, y, grid);
        return;
    }

    Vec3<T> R{};
    const Vec2<bool> body = wedge_freeslip_bc(ws, ws_inv, R, lambda, f, g, feq, props, var, x, y, n, P, grid, params, t);
    if (body.x || body.y) {
        if (body.y) {
            const Vec2<T> alpha = relaxEntropyBS<debug>(ws_inv, props, R, f, feq, static_cast<T>(0), params, 0u, t);
            stage_fields(var, props, Vec2<T>{0, 0}, n, 0u, grid, params);
            setMultipliers(var->fieldBuffer, lambda, n, P);
            collideAndStage(f, g, feq, lambda, props, var, alpha.x, n, x, y, grid, params);
            return;
        }
        // Inside the body: not-a-number in the cache, density, velocity and
        // temperature planes and in the populations.
        const T nan = static_cast<T>(NAN);
        S* planes = planeOf(var->fieldBuffer);
        for (int p = plane::Cache; p <= plane::Temperature; ++p)
            planes[address64(static_cast<std::int32_t>(n), p, static_cast<std::int32_t>(P))] = static_cast<S>(nan);
        for (int i = 0; i < Q; ++i) f[i] = nan;
        props.rho = props.ux = props.uy = props.theta = props.E = nan;
        collide_basic_slipBoundary(f, g, feq, props, var, static_cast<T>(0), static_cast<int>(x), static_cast<int>(y),
                                   grid, n);
        return;
    }

    // Regular cell.
    R = equilibriumGenericDualFused(ws, f_dram, g_dram, lambda, f, feq, var, props, n, t);
    setMultipliers(var->fieldBuffer, lambda, n, P);
    stage_fields(var, props, Vec2<T>{0, 0}, n, 0u, grid, params);
    const Vec2<T> alpha = relaxEntropyBS<debug>(ws_inv, props, R, f, feq, static_cast<T>(0), params, 0u, t);
    planeOf(var->fieldBuffer)[address64(static_cast<std::int32_t>(n), relaxationFactorPlane<S>,
                                        static_cast<std::int32_t>(P))] = static_cast<S>(alpha.x);
    // feq and g serve as the scratch arrays of the collision.
    collideAndStage(ws, f_dram, g_dram, lambda, feq, g, props, var, alpha.x, n, x, y, grid, params, t);
}

namespace launch {

template <class fpcompute, class fpstore, class fusedType, int N, int k, bool debug>
void main_kernel_dynw_mb(const LaunchConfig& sim, dim3 grid, SystemVariables<fusedType, N, k>* var,
                         SolverParams* params, StartOfStepCopy<fpstore>& copy) {
    detail::checkLattice("main_kernel_dynw_mb", grid);
    detail::checkBlock("main_kernel_dynw_mb", sim, N, WEIGHT_COLUMNS);
    detail::checkCopy("main_kernel_dynw_mb", grid, copy.lattice());
    const EdgeCopy<fpstore> columns = copy.columns();
    takeStartOfStepCopy(grid, var, columns, false);
    device::launch<Pipeline2D::main_kernel_dynw_mb<fpcompute, fpstore, fusedType, N, k, debug>,
                   device::BlockSync::Barrier>(sim.block, sim.thread, grid, var, params, columns);
}

template void main_kernel_dynw_mb<float, float, float4, Q, kBatchWidth, false>(const LaunchConfig&, dim3,
                                                                               SystemVariables2D<float4>*,
                                                                               SolverParams*, StartOfStepCopy<float>&);
template void main_kernel_dynw_mb<float, float, float4, Q, kBatchWidth, true>(const LaunchConfig&, dim3,
                                                                              SystemVariables2D<float4>*, SolverParams*,
                                                                              StartOfStepCopy<float>&);
template void main_kernel_dynw_mb<double, double, double4_32a, Q, kBatchWidth, false>(const LaunchConfig&, dim3,
                                                                                      SystemVariables2D<double4_32a>*,
                                                                                      SolverParams*,
                                                                                      StartOfStepCopy<double>&);
template void main_kernel_dynw_mb<double, double, double4_32a, Q, kBatchWidth, true>(const LaunchConfig&, dim3,
                                                                                     SystemVariables2D<double4_32a>*,
                                                                                     SolverParams*,
                                                                                     StartOfStepCopy<double>&);

namespace max_threads {
template <class fpcompute, class fpstore, class fusedType, int N, int k, bool debug>
int main_kernel_dynw_mb() {
    return detail::kernelMaxThreads(
        reinterpret_cast<const void*>(&Pipeline2D::main_kernel_dynw_mb<fpcompute, fpstore, fusedType, N, k, debug>),
        "main_kernel_dynw_mb");
}
template int main_kernel_dynw_mb<float, float, float4, Q, kBatchWidth, false>();
template int main_kernel_dynw_mb<float, float, float4, Q, kBatchWidth, true>();
template int main_kernel_dynw_mb<double, double, double4_32a, Q, kBatchWidth, false>();
template int main_kernel_dynw_mb<double, double, double4_32a, Q, kBatchWidth, true>();
}  // namespace max_threads

}  // namespace launch
}  // namespace Pipeline2D
