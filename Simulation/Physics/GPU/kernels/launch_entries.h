// Host launch entries of the lattice kernels: the 2-D kernels on the
// compressed layout and the 1-D kernels on the full layout.
//
// Each entry launches its kernel instance over the controller's launch
// geometry `sim` (grid = sim.block, block = sim.thread, no dynamic shared
// memory, default stream) with the lattice size `grid`; it is asynchronous and
// reports nothing: launch and execution errors surface in the runtime's error
// state. Calls outside the kernels' contracts that would make them address
// memory out of range throw std::invalid_argument before anything is launched.
//
// The two step entries first take the start-of-step copy of the source rows
// (constant weights) or source columns (dynamic weights) into `copy`, then
// launch the step kernel.
#pragma once

#include "Simulation/Physics/GPU/kernels/start_of_step_copy.h"
#include "Utils/physics_typedefs.h"
#include "Utils/solver_typedefs.h"
#include "platform/device_api.h"

namespace Pipeline2D::launch {

// Initial state of every cell (staged as a step kernel's output): the
// equilibrium of the constant weights, or with dynamicWeights that of the
// weights of each cell's temperature (blocks of at most 128 threads).
template <class fpcompute, class fpstore, class fusedType, int N, int k, bool debug>
void init_kernel_dual(const LaunchConfig& sim, dim3 grid, SystemVariables<fusedType, N, k>* var,
                      SolverParams* params, bool dynamicWeights = false);

// One streaming pass of velocities population_start .. population_start + 7
// (1 <= population_start <= 41; lattices of at least 3 by 3 cells).
template <class fpcompute, class fpstore, class fusedType, int N, int k, bool debug>
void stream_sync(const LaunchConfig& sim, dim3 grid, SystemVariables<fusedType, N, k>* var, int population_start);

// Constant-weight step (blocks of at least 49 threads).
template <class fpcompute, class fpstore, class fusedType, int N, int k, bool debug>
void main_kernel_dual(const LaunchConfig& sim, dim3 grid, SystemVariables<fusedType, N, k>* var,
                      SolverParams* params, StartOfStepCopy<fpstore>& copy);

// Dynamic-weight step (blocks of 49 to 128 threads).
template <class fpcompute, class fpstore, class fusedType, int N, int k, bool debug>
void main_kernel_dynw_mb(const LaunchConfig& sim, dim3 grid, SystemVariables<fusedType, N, k>* var,
                         SolverParams* params, StartOfStepCopy<fpstore>& copy);

namespace detail {
// Shared argument checks of the entries (throw std::invalid_argument).
void checkLattice(const char* kernel, dim3 grid);
void checkBlock(const char* kernel, const LaunchConfig& sim, unsigned minThreads, unsigned maxThreads);
void checkCopy(const char* kernel, dim3 grid, dim3 copyLattice);
// The largest block the device accepts for `kernel` (cudaFuncGetAttributes);
// throws std::runtime_error naming `name` when the query fails.
int kernelMaxThreads(const void* kernel, const char* name);
}  // namespace detail

// The largest block each kernel instance can be launched with on the device.
namespace max_threads {
template <class fpcompute, class fpstore, class fusedType, int N, int k, bool debug>
int init_kernel_dual();
template <class fpcompute, class fpstore, class fusedType, int N, int k, bool debug>
int stream_sync();
template <class fpcompute, class fpstore, class fusedType, int N, int k, bool debug>
int main_kernel_dual();
template <class fpcompute, class fpstore, class fusedType, int N, int k, bool debug>
int main_kernel_dynw_mb();
}  // namespace max_threads

}  // namespace Pipeline2D::launch

namespace Pipeline1D::launch {

// Initial state of the 1-D row: the acoustic pulse in equilibrium, written to
// both population arrays, and its fields. `params` is copied at the launch.
// Rows of at least 3 cells and height 1 only (std::invalid_argument otherwise).
template <class fpcompute, class fpstore, class fusedType, int N, bool debug>
void init_kernel_dual(const LaunchConfig& sim, dim3 grid, Variables<fusedType, fusedType>* var, SolverParams params);

// One 1-D step: fields of the input state, relaxation with 2 beta and periodic
// streaming from dist into distBuffer. Same lattice rule as above.
template <class fpcompute, class fpstore, class fusedType, int N, bool debug>
void main_kernel_dual(const LaunchConfig& sim, dim3 grid, Variables<fusedType, fusedType>* var, SolverParams params);

namespace detail {
// Refuses what the 1-D kernels cannot address: a height other than 1 or a row
// shorter than 3 cells (std::invalid_argument).
void checkRow(const char* kernel, dim3 grid);
}  // namespace detail

namespace max_threads {
template <class fpcompute, class fpstore, class fusedType, int N, bool debug>
int init_kernel_dual();
template <class fpcompute, class fpstore, class fusedType, int N, bool debug>
int main_kernel_dual();
}  // namespace max_threads

}  // namespace Pipeline1D::launch
