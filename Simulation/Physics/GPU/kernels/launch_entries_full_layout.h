// Host launch entries of the 2-D lattice kernels on the full layout
// (`Variables`: a second complete copy of all populations receives every
// streamed value, so one step is one launch and no streaming passes follow).
//
// Each entry launches its kernel instance over the controller's launch
// geometry `sim` (grid = sim.block, block = sim.thread, no dynamic shared
// memory, default stream) with the lattice size `grid`; it is asynchronous and
// reports nothing: launch and execution errors surface in the runtime's error
// state. Lattices narrower than 7 or lower than 3 cells, or with more cells
// than a 32-bit cell index holds, are refused with std::invalid_argument before
// anything is launched: the edge columns read the cell four columns inside and
// the streaming wraps y once.
//
// The field array needs planeFull::Count planes and the population arrays
// Pipeline2D::kPopulationPlanes planes (lattice_layout.h).
// After each step the caller exchanges both the population pair and the field
// pair (MemoryManager::swapBuffers and swapFieldBuffers).
#pragma once

#include "Simulation/Physics/GPU/kernels/launch_entries.h"
#include "Utils/LaunchConfig.h"
#include "Utils/physics_typedefs.h"
#include "Utils/solver_typedefs.h"
#include "platform/device_api.h"

namespace Pipeline2D::launch {

// Initial state of every cell: the equilibrium of its initial macroscopic
// state in both population arrays, the fields in both field arrays and the
// multiplier cache in the read copy; cells inside the wedge body (not its
// band) get not-a-number fields. Instances: <float, float, float4, 49, false>,
// <double, double, double4_32a, 49, false>.
template <class fpcompute, class fpstore, class fusedType, int N, bool debug>
void init_kernel_dual(const LaunchConfig& sim, dim3 grid, Variables<fusedType, fusedType>* var,
                      SolverParams* params);

// One step: collision of every cell and streaming of all 49 velocities of both
// populations from `dist` into `distBuffer`; fields into `fieldBuffer`.
// Instances: <float, float, float4, 49, false>, <double, double, double4_32a,
// 49, false> and <double, double, double4_32a, 49, true>.
template <class fpcompute, class fpstore, class fusedType, int N, bool debug>
void main_kernel_dual(const LaunchConfig& sim, dim3 grid, Variables<fusedType, fusedType>* var,
                      SolverParams* params);

namespace detail {
// The lattice checks of the two entries (std::invalid_argument naming the kernel and size).
void checkFullLayoutLattice(const char* kernel, dim3 grid);
}  // namespace detail

// The largest block each full-layout instance can be launched with on the device.
namespace max_threads {
template <class fpcompute, class fpstore, class fusedType, int N, bool debug>
int init_kernel_dual();
template <class fpcompute, class fpstore, class fusedType, int N, bool debug>
int main_kernel_dual();
}  // namespace max_threads

}  // namespace Pipeline2D::launch
