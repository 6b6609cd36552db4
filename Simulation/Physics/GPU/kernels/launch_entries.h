// Host launch entries of the 2-D lattice kernels on the compressed layout.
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
#include "physics_typedefs.h"
#include "platform/device_api.h"
#include "solver_typedefs.h"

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
}  // namespace detail

}  // namespace Pipeline2D::launch
