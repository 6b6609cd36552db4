// What differs between the controller's two lattice layouts: the compressed
// layout of every 2-D run, and the full layout of the 1-D model and of the
// 2-D full-layout path. The controller chooses one helper at construction
// (Controller::CompressedLayout or Controller::FullLayout, each defined in its
// own source) and its public operations forward here. An operation that the
// helper's layout does not have throws std::logic_error naming the operation.
#pragma once

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "Utils/memory/saturating.h"
#include "Utils/physics_typedefs.h"

namespace control {

class ControllerLayout {
public:
    virtual ~ControllerLayout() = default;

    // Set-up, before anything is allocated: what the layout's kernels refuse
    // in a block of `threads` threads (empty when they take it), the device
    // bytes the controller and the layout's memory manager will allocate (and
    // the host bytes of the manager's host buffers), and
    // the memory log that a lattice too large for the device is reported on.
    virtual std::string launchProblem(unsigned long long threads) const = 0;
    virtual std::uint64_t deviceBytes() const = 0;
    // Host bytes of the memory manager's host buffers.
    virtual std::uint64_t hostBytes() const = 0;
    virtual std::shared_ptr<spdlog::logger> memoryLog() const = 0;
    // Set-up, in this order around the controller's logs and stream: the
    // record the kernels read (paramsBuffer), then the lattice (the memory
    // manager, the pointer table in the command buffer, the field planes).
    virtual void placeParams() = 0;
    virtual void allocateLattice() = 0;

    // Initial state, between the controller's checks of the pending error:
    // the path of every run (initialize_default), and the full-layout path
    // (initialize).
    virtual void initialState() = 0;
    virtual void initialStateFull() = 0;

    // Step launches (the controller advances the simulated time after each).
    // True when a step writes the fields of the state it starts from, so that
    // its fields lag the advanced clock by one step (the full layout); false
    // when they are those of the state at the advanced clock (the compressed
    // layout, whose initial state has already streamed once).
    virtual bool fieldsLagTheClock() const = 0;
    virtual void launchConstantWeightStep(bool debug) = 0;
    virtual void launchDynamicWeightStep(bool debug) = 0;
    virtual void launchFullStep() = 0;

    // Completing a step: the exchange of every run's step, whose device errors
    // raise `end`; and the full layout's buffer exchange, after which the
    // controller throws on a pending device error.
    virtual void exchange() = 0;
    virtual void exchangeFull() = 0;

    // The device copy of the boundary mask (one word per cell), or null when
    // the layout has none.
    virtual const int* deviceMask() const { return nullptr; }
};

// Smallest block limit over the kernels a controller will launch, and the
// kernel that sets it.
struct KernelLimit {
    int threads = std::numeric_limits<int>::max();
    const char* kernel = "";
    void take(int limit, const char* name) {
        if (limit < threads) {
            threads = limit;
            kernel = name;
        }
    }
    // Empty when a block of `blockThreads` threads fits every kernel.
    std::string problem(unsigned long long blockThreads) const {
        if (blockThreads <= static_cast<unsigned long long>(threads)) return {};
        return fmt::format("kernel {} takes at most {} threads per block on this device", kernel, threads);
    }
};

// The kernels' parameter record on the device with its own copy of the gas
// variables.
inline constexpr std::uint64_t kGasVariablesBytes = sizeof(SolverParams::variables);
inline constexpr std::uint64_t kParamsBytes = kGasVariablesBytes + sizeof(SolverParams);

}  // namespace control

// The controller's instances, for the sources that instantiate the members
// they define: X(fpcompute, fpstore, fusedType, DIM, k).
#define SOLVER_CONTROLLER_2D_INSTANCES(X) \
    X(float, float, float4, 2, 8)         \
    X(double, double, double4_32a, 2, 8)
#define SOLVER_CONTROLLER_INSTANCES(X)   \
    X(double, double, double4_32a, 1, 7) \
    SOLVER_CONTROLLER_2D_INSTANCES(X)
