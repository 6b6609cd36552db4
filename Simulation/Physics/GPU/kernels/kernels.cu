// Step kernel of the 1-D model on the full layout: fields of the input state,
// the equilibrium of its moments, relaxation with the fixed factor 2 beta and
// periodic streaming along the row into the second population array.
#include "Simulation/Physics/GPU/kernels/launch_entries.h"
#include "Simulation/Physics/GPU/model/equilibrium/equilibrium1D.h"

namespace Pipeline1D {

template <class fpcompute, class fpstore, class fusedType, int N, bool debug>
__global__ void main_kernel_dual(dim3 grid, Variables<fusedType, fusedType>* var, SolverParams params) {
    static_assert(N == Q, "the 1-D step is written for the seven velocities");
    const unsigned x = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= grid.x || y >= grid.y) return;
    const unsigned n = grid.x * y + x;
    const std::uint64_t P = static_cast<std::uint64_t>(grid.x) * grid.y;

    double f[Q], g[Q], feq[Q], lambda[3];
    Properties<double> props{};
    getCellProperties1D(f, g, planeOf(var->dist), props, n, P);
    writeFields1D(planeOf(var->fields), props, n, P);
    (void)equilibriumDual(lambda, props, n, debug);
    evalEquilibriumDual(f, g, feq, lambda, props, n);
    stream1D(f, g, feq, var, props, 2.0 * params.beta, x, y, grid, n, params);
}

namespace launch {

template <class fpcompute, class fpstore, class fusedType, int N, bool debug>
void main_kernel_dual(const LaunchConfig& sim, dim3 grid, Variables<fusedType, fusedType>* var, SolverParams params) {
    detail::checkRow("main_kernel_dual", grid);
    device::launch<Pipeline1D::main_kernel_dual<fpcompute, fpstore, fusedType, N, debug>>(sim.block, sim.thread, grid,
                                                                                        var, params);
}

template void main_kernel_dual<double, double, double4_32a, Q, false>(const LaunchConfig&, dim3,
                                                                      Variables<double4_32a, double4_32a>*,
                                                                      SolverParams);
template void main_kernel_dual<double, double, double4_32a, Q, true>(const LaunchConfig&, dim3,
                                                                     Variables<double4_32a, double4_32a>*,
                                                                     SolverParams);

namespace max_threads {
template <class fpcompute, class fpstore, class fusedType, int N, bool debug>
int main_kernel_dual() {
    return Pipeline2D::launch::detail::kernelMaxThreads(
        reinterpret_cast<const void*>(&Pipeline1D::main_kernel_dual<fpcompute, fpstore, fusedType, N, debug>),
        "main_kernel_dual");
}
template int main_kernel_dual<double, double, double4_32a, Q, false>();
template int main_kernel_dual<double, double, double4_32a, Q, true>();
}  // namespace max_threads

}  // namespace launch
}  // namespace Pipeline1D
