// The controller of one simulation: launch geometry, the memory manager with
// the lattice, the parameter record the kernels read, the simulated time and
// the solver log. It sets up and initialises the lattice, runs the step
// sequence and moves field values between the device and the host.
//
// Instances: <double, double, double4_32a, 1, 7> (1-D, full layout),
// <float, float, float4, 2, 8> and <double, double, double4_32a, 2, 8> (2-D:
// compressed layout in every run, full layout through the solver's initialize).
//
// What differs between the two layouts (the lattice's set-up, the initial
// state, the step launches and the exchanges that complete a step) lives in
// one private helper per layout, chosen by the constructor; the public
// operations below forward to it. Sources: src/ControllerSetup.cpp (set-up
// and initial state), src/ControllerSteps.cpp, src/ControllerFields.cpp, and
// one per layout (src/ControllerCompressedLayout.cpp, ControllerFullLayout.cpp).
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

#include "Simulation/Physics/GPU/kernels/finite_scan.h"
#include "Simulation/Solver/SnapshotSummary.h"
#include "Utils/CommandBuffers/CommandBuffer.h"
#include "Utils/lattice_layout.h"
#include "Utils/memory/MemoryBase.h"
#include "Utils/physics_typedefs.h"
#include "Utils/solver_typedefs.h"
#include "platform/device_api.h"
#include "platform/device_support.h"

class SettingsConfig;
class CUDADevice;
namespace control {
class ControllerLayout;
}

// Name of a storage type in the controller's precision table.
template <class T>
struct TypeName;
template <>
struct TypeName<double> {
    static constexpr const char* value = "double";
};
template <>
struct TypeName<double4_32a> {
    static constexpr const char* value = "double4_32a";
};
template <>
struct TypeName<float4> {
    static constexpr const char* value = "float4";
};
template <>
struct TypeName<float> {
    static constexpr const char* value = "float";
};

struct SimParams {
    dim3 grid{1, 1, 1};
};

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
class Controller {
    static_assert(DIM == 1 || DIM == 2, "the lattice models are 1-D and 2-D");

public:
    static constexpr int q = DIM == 1 ? Pipeline1D::Q : Pipeline2D::Q;
    static_assert(DIM == 1 || k == Pipeline2D::kBatchWidth, "the 2-D kernels exist for the batch width 8");

    LaunchConfig sim;
    LaunchConfig renderDim;
    device::Stream stream;
    std::string separator;
    CUDADevice* device = nullptr;
    CommandBuffer* command_buffer = nullptr;
    Dimensions dim;
    std::unique_ptr<MemoryBase> memManager;
    Variables<fusedType, fusedType>* device_pointer = nullptr;          // full layout
    SystemVariables<fusedType, q, k>* device_pointer2 = nullptr;        // compressed layout
    std::shared_ptr<spdlog::logger> log;
    std::shared_ptr<SettingsConfig> solver_conf;
    SimParams params;
    SolverParams solver_params;
    SolverParams* paramsBuffer = nullptr;
    double simulationTime = 0.0;  // seconds
    // Simulated time (seconds) of the state the field planes hold: one step
    // behind simulationTime on the full layout (a step writes the fields of
    // the state it starts from), equal to it on the compressed layout (its
    // initial state has already streamed once).
    double fieldsTime = 0.0;
    // Steps taken, and the steps after which the field planes hold the state
    // (fieldsTime's step count).
    std::uint64_t steps = 0;
    std::uint64_t fieldsSteps = 0;

    // Compressed layout (every 2-D run; the 1-D model has none: its instance
    // keeps the default fields and refuses the lattice operations). Throws,
    // leaving nothing allocated, when the command buffer lacks its case or
    // settings, when the launch geometry or a static probe does not fit the
    // lattice, when the settings place the device buffers in host memory, when
    // the lattice's buffers need more device memory than is free (in the cpu
    // build with their host twins, which come out of the same memory; also
    // written to the memory log), when an allocation or the boundary mask
    // fails, or when the caller interrupts the set-up (runtime::RunInterrupted).
    Controller(CommandBuffer* command_buffer, std::shared_ptr<spdlog::logger> log);
    // Full layout (every 1-D run; 2-D through the solver's initialize, which no
    // run calls). The 2-D full layout needs the settings' lattice ->
    // distributions >= Pipeline2D::kPopulationPlanes (98) and lattice -> fields
    // >= planeFull::Count (8). `dual_population` is not used.
    Controller(CommandBuffer* command_buffer, std::shared_ptr<spdlog::logger> log, bool dual_population);
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    void setInitialConditions2();
    void setInitialConditions();
    void _setup_logging();
    void log_input_types();
    void handleEvents() {}

    // Step operations. The launches are asynchronous and advance the simulated
    // time by one dt; the synchronising halves complete the step.
    void step_async2();        // one constant-weight step kernel (2-D compressed layout; 1-D: the 1-D step)
    void step_async3();        // one dynamic-weight step kernel (2-D compressed layout; 1-D: the clock only)
    void step_synchronize2();  // wait, then the 2-D exchange and streaming passes; a device error raises `end`
    void step_async();         // one step on the full layout (1-D, or the 2-D full layout)
    void step_synchronize();   // the full layout's buffer exchange; throws on a pending device error
    void synchronize();
    // Reads and clears the pending error; when there is one, logs it on the
    // solver log and throws "Failed simulation step: a device error in <the
    // step>: <the runtime's text> (<its name>)". A 1-D step stopped by a device
    // assertion is reported as a state that failed instead: "Failed simulation
    // step: the 1-D step from the state at <time> us, after step <n>, stopped
    // at a device assertion: <its text> ...", with the case keys. The error
    // sticks to the device, so that state cannot be read. `time` is the solver
    // time (microseconds) of the state the step started from; without it, the
    // controller's own figure.
    void checkStep();
    void checkStep(double time);
    // Counts the cells whose density, velocity or temperature (1-D: also
    // pressure) in the device field stack is not a finite number; when there are any, logs and throws
    // `what` followed by `state`, the count and the case keys that shaped the
    // state (the pulse, or the two states of the shock).
    void checkFiniteFields(const char* what, const char* state);
    // The same count for a state of the run: when there are any, logs and
    // throws "Failed simulation step: the state at <time> us, after step <n>,
    // ..." with the count, the first such cell (x, y) and the case keys.
    // `time` is the solver time (microseconds) of the state the planes hold.
    void checkFiniteState(double time);

    // Field access (values of the device field stack; flat field addresses).
    fpstore getVoxelValue(long long address);
    fpstore getVoxelValue(int x, int y, long long offset);
    void getFieldPlot(int id);
    void getField(int id);
    void getFields();
    void getFieldsAsync() {}
    fpstore _callTransfer(long long index);
    void _callTransfer(long long offset, long long size);
    void _callTransfer();

    // Field writers. `time` is the solver time (microseconds) of the state the
    // device field planes hold.
    SnapshotSummary exportAsHDF5(std::string name, double time);
    void exportAsVTK(std::string name);

    // Planes of the field stacks, and cells of one plane.
    std::uint64_t fieldPlanes() const { return planes_; }
    std::uint64_t cells() const { return static_cast<std::uint64_t>(dim.sim.x) * dim.sim.y; }
    bool fullLayout() const { return device_pointer != nullptr; }

    void _initializeSimulation2();
    // Throws runtime::RunInterrupted once the caller has interrupted the run
    // (Utils/Console/interrupt.h), clearing the error of a launch that it stopped.
    void _throwIfInterrupted();
    void _initializeSimulation();

private:
    // The layout helpers, each defined in its layout's source.
    class CompressedLayout;
    class FullLayout;
    void _chooseCompressedLayout();
    void _chooseFullLayout();
    // The chosen helper; throws std::logic_error naming `operation` when this
    // controller has none (the 1-D model has no compressed layout).
    control::ControllerLayout& _layout(const char* operation);

    void _setUp(CommandBuffer* cb);
    void _bind(CommandBuffer* cb);
    void _checkSetup();
    void _checkDeviceMemory();
    void _uploadParams();
    [[noreturn]] void _refuse(const std::string& message);
    // A pending device error ends the set-up, named with `stage` (where it was found).
    void _checkInitialization(const char* stage);
    void _throwOnPendingError(spdlog::level::level_enum level, const char* what, const char* stage);
    [[noreturn]] void _throwDeviceError(spdlog::level::level_enum level, cudaError_t e, const char* what,
                                        const char* stage);
    [[noreturn]] void _refuseAssertedStep(cudaError_t e, double time);
    fieldscan::Tally _nonFiniteCells(const char* state);
    fieldscan::Body _body() const;
    void _advanceClock();
    // A device error found by a step's exchange: kept with its stage, raises
    // `end` and is printed; the exchange goes on.
    void _reportStepError(cudaError_t e, const char* stage);

    device::DeviceArray<double> gasVariables_;
    device::DeviceArray<SolverParams> deviceParams_;
    std::unique_ptr<control::ControllerLayout> layout_;  // with the layout's own device storage
    std::uint64_t planes_ = 0;
    std::uint64_t hostPlanes_ = 0;  // planes the last getField(id) left valid in the host stack
    cudaError_t sequenceError_ = cudaSuccess;
    fieldscan::NonFiniteScan<fpcompute, fpstore> finiteScan_;
};
