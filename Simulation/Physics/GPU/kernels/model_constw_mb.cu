// Constant-weight step kernel of the 2-D model on the compressed layout: the
// collision half of one time step (wall and inflow cases, wedge bodies,
// entropic collision of regular cells) with ring 1 pushed to the staging planes.
#include <cmath>

#include "Simulation/Physics/GPU/kernels/launch_entries.h"
#include "Simulation/Physics/GPU/kernels/start_of_step_copy.h"
#include "Simulation/Physics/GPU/model/boundaries/boundaries.h"
#include "Simulation/Physics/GPU/model/model.h"

namespace Pipeline2D {

template <class fpcompute, class fpstore, class fusedType, int N, int k, bool debug>
__global__ void main_kernel_dual(dim3 grid, SystemVariables<fusedType, N, k>* var, SolverParams* params,
                                 EdgeCopy<fpstore> copy) {
    static_assert(N == Q && k == kBatchWidth, "the step is written for the 2-D lattice's velocities and staging slots");
    using T = fpcompute;
    using S = fpstore;
    // Plane pointers of the block, loaded once by threads 0 to N-1.
    __shared__ S* f_dram[N];
    __shared__ S* g_dram[N];
    __shared__ S* f_dram_buffer[k];
    __shared__ S* g_dram_buffer[k];

    const unsigned x = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned y = blockIdx.y * blockDim.y + threadIdx.y;
    const unsigned t = threadIdx.y * blockDim.x + threadIdx.x;
    const unsigned n = y * grid.x + x;
    const unsigned P = grid.x * grid.y;

    loadPlaneTables(var, f_dram, g_dram, t);
    loadStagingTables(var, f_dram_buffer, g_dram_buffer, t);
    __syncthreads();
    if (x >= grid.x || y >= grid.y) return;

    Properties<T> props{};
    T f[Q], g[Q], feq[Q], lambda[4];

    if (wall_boundaries(f, g, lambda, f_dram, g_dram, feq, params, var, props, static_cast<int>(x),
                        static_cast<int>(y), static_cast<std::int64_t>(n), static_cast<std::int64_t>(P), grid, copy))
        return;

    Vec2<bool> body{false, false};
    Vec3<T> R{};
    if (boundary_enable != 0) {
        if (default_boundary != 0) {
            body = wedge_freeslip_bc(R, lambda, f, g, feq, props, var, x, y, n, P, grid, params);
        } else {
            body = wedge_freeslip_frommask(R, lambda, f, g, feq, props, var, x, y, n, P, grid, params);
        }
    }
    if (body.x || body.y) {
        if (body.y) {
            // Band cell: the equilibrium of its rebuilt state (omega = beta / beta_relaxation).
            stage_fields(var, props, Vec2<T>{0, 0}, n, 0u, grid, params);
            setMultipliers(var->fieldBuffer, lambda, n, P);
            const T a = static_cast<T>(1.0 / beta_relaxation);
            collideAndStage(f, g, feq, lambda, props, var, a, n, x, y, grid, params);
            return;
        }
        // Inside the body: not-a-number fields and populations.
        const T nan = static_cast<T>(NAN);
        stage_custom<T>(nan, var, props, Vec2<T>{0, 0}, params, n, grid);
        for (int i = 0; i < Q; ++i) f[i] = nan;
        props.rho = props.ux = props.uy = props.theta = props.E = nan;
        collide_basic_slipBoundary(f, g, feq, props, var, static_cast<T>(0), static_cast<int>(x), static_cast<int>(y),
                                   grid, n);
        return;
    }

    // Regular cell.
    getCellPropertiesDual<debug>(f_dram, g_dram, var, props, n);
    getMultipliers(var->fields, lambda, n, P);
    R = equilibriumGenericDualFused<debug>(f_dram, g_dram, lambda, f, feq, var, props, n, 0u);
    if constexpr (debug) {
        planeOf(var->fieldBuffer)[address64(static_cast<std::int32_t>(n), plane::Diagnostic,
                                            static_cast<std::int32_t>(P))] = static_cast<S>(R.z);
    }
    setMultipliers(var->fieldBuffer, lambda, n, P);
    stage_fields(var, props, Vec2<T>{0, 0}, n, 0u, grid, params);
    const Vec2<T> alpha = relaxEntropyBSFLOAT<debug>(props, R, f, feq, static_cast<T>(0), 0u, params);
    collideAndStage(f_dram, g_dram, f_dram_buffer, g_dram_buffer, f, g, lambda, props, var, alpha.x, n, x, y, grid,
                    params);
}

namespace launch {

template <class fpcompute, class fpstore, class fusedType, int N, int k, bool debug>
void main_kernel_dual(const LaunchConfig& sim, dim3 grid, SystemVariables<fusedType, N, k>* var,
                      SolverParams* params, StartOfStepCopy<fpstore>& copy) {
    detail::checkLattice("main_kernel_dual", grid);
    detail::checkBlock("main_kernel_dual", sim, N, 1024);
    detail::checkCopy("main_kernel_dual", grid, copy.lattice());
    const EdgeCopy<fpstore> rows = copy.rows();
    takeStartOfStepCopy(grid, var, rows, true);
    device::launch<Pipeline2D::main_kernel_dual<fpcompute, fpstore, fusedType, N, k, debug>,
                   device::BlockSync::Barrier>(sim.block, sim.thread, grid, var, params, rows);
}

template void main_kernel_dual<float, float, float4, Q, kBatchWidth, false>(const LaunchConfig&, dim3,
                                                                            SystemVariables2D<float4>*, SolverParams*,
                                                                            StartOfStepCopy<float>&);
template void main_kernel_dual<float, float, float4, Q, kBatchWidth, true>(const LaunchConfig&, dim3,
                                                                           SystemVariables2D<float4>*, SolverParams*,
                                                                           StartOfStepCopy<float>&);
template void main_kernel_dual<double, double, double4_32a, Q, kBatchWidth, false>(const LaunchConfig&, dim3,
                                                                                   SystemVariables2D<double4_32a>*,
                                                                                   SolverParams*,
                                                                                   StartOfStepCopy<double>&);
template void main_kernel_dual<double, double, double4_32a, Q, kBatchWidth, true>(const LaunchConfig&, dim3,
                                                                                  SystemVariables2D<double4_32a>*,
                                                                                  SolverParams*,
                                                                                  StartOfStepCopy<double>&);

namespace max_threads {
template <class fpcompute, class fpstore, class fusedType, int N, int k, bool debug>
int main_kernel_dual() {
    return detail::kernelMaxThreads(
        reinterpret_cast<const void*>(&Pipeline2D::main_kernel_dual<fpcompute, fpstore, fusedType, N, k, debug>),
        "main_kernel_dual");
}
template int main_kernel_dual<float, float, float4, Q, kBatchWidth, false>();
template int main_kernel_dual<float, float, float4, Q, kBatchWidth, true>();
template int main_kernel_dual<double, double, double4_32a, Q, kBatchWidth, false>();
template int main_kernel_dual<double, double, double4_32a, Q, kBatchWidth, true>();
}  // namespace max_threads

}  // namespace launch
}  // namespace Pipeline2D
