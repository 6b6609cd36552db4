// The controller's set-up: the two constructors, the checks made before
// anything is allocated, the parameter record, the solver log's precision
// table, and the initial state.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "Simulation/Solver/Controller.h"
#include "Simulation/Solver/SolverBase.h"
#include "Simulation/Solver/src/ControllerLayout.h"
#include "Utils/Configuration/Config.h"
#include "Utils/Configuration/Log.h"
#include "Utils/Configuration/SettingsConfig.h"
#include "Utils/Configuration/option_maps.h"
#include "Utils/Console/escape.h"
#include "Utils/Console/interrupt.h"
#include "Utils/LaunchConfig.h"
#include "Utils/memory/saturating.h"

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
Controller<fpcompute, fpstore, fusedType, DIM, k>::Controller(CommandBuffer* cb, std::shared_ptr<spdlog::logger> log_)
    : log(std::move(log_)) {
    if constexpr (DIM == 2) {
        _chooseCompressedLayout();
        _setUp(cb);
    } else {
        (void)cb;  // the 1-D model has no compressed layout
    }
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
Controller<fpcompute, fpstore, fusedType, DIM, k>::Controller(CommandBuffer* cb, std::shared_ptr<spdlog::logger> log_,
                                                              bool dual_population)
    : log(std::move(log_)) {
    (void)dual_population;
    _chooseFullLayout();
    _setUp(cb);
}

// The command buffer no longer names the pointer table once it is released.
template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
Controller<fpcompute, fpstore, fusedType, DIM, k>::~Controller() {
    if (!command_buffer || !command_buffer->variables) return;
    if (command_buffer->variables == static_cast<void*>(device_pointer) ||
        command_buffer->variables == static_cast<void*>(device_pointer2))
        command_buffer->variables = nullptr;
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
control::ControllerLayout& Controller<fpcompute, fpstore, fusedType, DIM, k>::_layout(const char* operation) {
    if (!layout_)
        throw std::logic_error(std::string(operation) +
                               ": this controller has no lattice (the 1-D model has no compressed layout)");
    return *layout_;
}

// Both constructors, once the layout's helper is chosen.
template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::_setUp(CommandBuffer* cb) {
    _bind(cb);
    layout_->placeParams();
    { Logs cudaLogs(cb->settings->log_path + "cuda.log"); }
    device = nullptr;
    _setup_logging();
    log_input_types();
    stream.create();
    runtime::throwIfInterrupted();
    const cudaError_t e = device::cleared(finiteScan_.allocate());
    if (e != cudaSuccess) {
        const std::string message = fmt::format(
            "Allocating the state check's tally failed: {}: {} bytes of device memory could not be allocated ({})",
            cudaGetErrorName(e), finiteScan_.bytes(), cudaGetErrorString(e));
        log->error("{}", message);
        log->flush();
        throw device::AllocationError(message);
    }
    // The lattice comes last: once it is published in the command buffer
    // only the destructor withdraws it, so nothing after it may fail. (An
    // interruption is checked again by the initial state.)
    layout_->allocateLattice();
}

// Binds the run's configuration (steps 1-5 of both constructors) and checks
// that the lattice can run with it before anything is allocated.
template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::_bind(CommandBuffer* cb) {
    if (!log) throw std::invalid_argument("Controller needs the solver log");
    if (cb) solver_conf = cb->settings;
    if (!cb || !cb->config || !cb->settings) throw std::runtime_error("Controller command buffer not bound");
    command_buffer = cb;
    dim = cb->config->dims;
    sim = getLaunchConfig(dim.sim, cb->settings->sim_threads);
    _checkSetup();
    _checkDeviceMemory();
    solver_params = cb->config->params;
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::_checkSetup() {
    const CommandBuffer& cb = *command_buffer;
    const dim3 t = sim.thread;
    const unsigned long long threads = static_cast<unsigned long long>(t.x) * t.y * t.z;
    const std::string problem = layout_->launchProblem(threads);
    const std::string file =
        cb.settings_path.empty() ? std::string("settings") : "settings file " + text::quoted(cb.settings_path);
    if (!problem.empty()) {
        const dim3 r = cb.settings->sim_threads;
        _refuse(fmt::format("Launch geometry refused: {}: runtime -> thread_config ({}, {}, {}) gives blocks of "
                            "{} x {} x {} = {} threads on the {} x {} lattice; {}",
                            file, r.x, r.y, r.z, t.x, t.y, t.z, threads, dim.sim.x, dim.sim.y, problem));
    }

    // Lattice buffers placed in host memory: the kernels would run, but every
    // transfer from the device (snapshots) fails.
    const SettingsConfig& settings = *cb.settings;
    for (const auto& [slot, key] : {std::pair{2, "memory.buffers.device.fields"},
                                    std::pair{3, "memory.buffers.device.distributions"}}) {
        const memoryType type = settings.buffer_types[slot];
        if (type != HostPinned && type != HostGeneric) continue;
        const std::string& written = settings.buffer_type_names[slot];
        const std::string& name = enum_reverse_map.at(type);
        _refuse(fmt::format("{}: {} = {} places the lattice's device buffers in host memory{}; they need "
                            "device memory (DevicePure)",
                            file, key, text::quoted(written.empty() ? name : written),
                            written.empty() || written == name ? "" : " (an unrecognised placement means HostPinned)"));
    }

    const std::uint64_t cellCount = cells();
    for (const StaticProbe& probe : cb.static_probes) {
        if (probe.address < 0 || static_cast<std::uint64_t>(probe.address) >= cellCount)
            _refuse(fmt::format("Static probe {} at cell {} lies outside the {} x {} lattice ({} cells)",
                                text::quoted(probe.path), probe.address, dim.sim.x, dim.sim.y, cellCount));
    }

    if constexpr (DIM == 1) {
        const double sigma = cb.config->params.sigma;
        if (!std::isfinite(sigma) || sigma == 0.0)
            _refuse(fmt::format("Case: characteristics -> sigma = {} must be finite and non-zero (the pulse of the "
                                "1-D run would be not-a-number)",
                                sigma));
    }
}

// The bytes the controller and its memory manager will allocate on the device
// against what the device has free, before anything is allocated: a lattice
// that does not fit is refused here, on the solver log and the memory log,
// instead of failing part-way through the allocations. In the cpu build the
// manager's host buffers come out of the same memory and are counted too.
template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::_checkDeviceMemory() {
    const std::uint64_t deviceNeed = layout_->deviceBytes();
#if defined(SOLVER_BACKEND_CUDA)
    const std::uint64_t hostNeed = 0;  // host memory: the run's set-up check
#else
    const std::uint64_t hostNeed = layout_->hostBytes();
#endif
    const std::uint64_t need = saturatingSum({deviceNeed, hostNeed});
    std::size_t free = 0, total = 0;
    // No figure to check against: the allocations report for themselves.
    if (device::cleared(cudaMemGetInfo(&free, &total)) != cudaSuccess) return;
    if (need <= free) return;
    constexpr double mib = 1.0 / 1048576.0;
    std::string message = fmt::format(
        "The {} x {} lattice does not fit the device memory: its buffers need {} bytes ({:.1f} MiB), {} bytes "
        "({:.1f} MiB) are free",
        dim.sim.x, dim.sim.y, need, static_cast<double>(need) * mib, free, static_cast<double>(free) * mib);
    if (hostNeed > 0)
        message += fmt::format(" ({} bytes of device buffers and {} bytes of host buffers, which this build takes "
                               "from the same memory)",
                               deviceNeed, hostNeed);
    try {
        std::shared_ptr<spdlog::logger> memoryLog = layout_->memoryLog();
        memoryLog->error("{}", message);
        memoryLog->flush();
    } catch (const std::exception& e) {
        log->error("The memory log could not be written: {}", e.what());
    }
    _refuse(message);
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::_refuse(const std::string& message) {
    log->error("{}", message);
    log->flush();
    throw std::runtime_error(message);
}

// The kernels' parameter record on the device, with its own copy of the gas
// variables. A failed allocation is refused here, naming it; a failed copy is
// pending at the first check of the initial state.
template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::_uploadParams() {
    SolverParams record = command_buffer->config->params;
    const auto allocated = [this](cudaError_t e, const char* what, std::uint64_t bytes) {
        if (device::cleared(e) == cudaSuccess) return;
        const std::string message =
            fmt::format("Allocating {} failed: cudaErrorMemoryAllocation: {} bytes of device memory could not be "
                        "allocated ({})",
                        what, bytes, cudaGetErrorString(e));
        log->error("{}", message);
        log->flush();
        throw device::AllocationError(message);
    };
    allocated(device::allocate(gasVariables_, control::kGasVariablesBytes), "the gas variables of the parameter record",
              control::kGasVariablesBytes);
    cudaMemcpy(gasVariables_.get(), solver_params.variables, control::kGasVariablesBytes, cudaMemcpyHostToDevice);
    record.var = gasVariables_.get();
    allocated(device::allocate(deviceParams_, sizeof(SolverParams)), "the parameter record", sizeof(SolverParams));
    cudaMemcpy(deviceParams_.get(), &record, sizeof(SolverParams), cudaMemcpyHostToDevice);
    paramsBuffer = deviceParams_.get();
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::_setup_logging() {
    log->set_pattern("%v");
    separator = std::string(total_width, '-');
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::log_input_types() {
    log->info("");
    log->info("{:^{}}", "Floating Point Precisions", total_width);
    log->info("{}", separator);
    log->info("| {:<{}} | {:>{}} |", "DRAM", col1_width, TypeName<fusedType>::value, col2_width);
    log->info("| {:<{}} | {:>{}} |", "Register", col1_width, TypeName<fpcompute>::value, col2_width);
    log->info("| {:<{}} | {:>{}} |", "Compute", col1_width, TypeName<fpcompute>::value, col2_width);
    log->info("{}", separator);
    log->info("");
}

// ---------------------------------------------------------------------------
// Initial state.

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::setInitialConditions2() {
    _initializeSimulation2();
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::setInitialConditions() {
    _initializeSimulation();
}

// Reads and clears the pending error; when there is one, writes "{what}: a
// device error in {stage}: {text} ({name})" to the solver log at `level`,
// flushes and throws it.
template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::_throwOnPendingError(spdlog::level::level_enum level,
                                                                              const char* what, const char* stage) {
    const cudaError_t e = cudaGetLastError();
    if (e != cudaSuccess) _throwDeviceError(level, e, what, stage);
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::_throwDeviceError(spdlog::level::level_enum level,
                                                                          cudaError_t e, const char* what,
                                                                          const char* stage) {
    const std::string message =
        fmt::format("{}: a device error in {}: {} ({})", what, stage, cudaGetErrorString(e), cudaGetErrorName(e));
    log->log(level, "{}", message);
    log->flush();
    throw std::runtime_error(message);
}

// A pending error ends the set-up, with its stage; its text goes to the solver
// log. The caller's interruption comes first: a launch it stopped left its own
// error.
template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::_checkInitialization(const char* stage) {
    _throwIfInterrupted();
    _throwOnPendingError(spdlog::level::info, "Failed to initialize simulation", stage);
}

namespace {

// The case keys that shape the initial state, with their values.
std::string initialStateInputs(const Config& c, int dimension) {
    const SolverParams& p = c.params;
    if (dimension == 1)
        return fmt::format("the pulse of characteristics.amplitude = {}, characteristics.sigma = {}, "
                           "simulation.pulse.offset (the pulse's centre at cell {}) and simulation.domain.dx = {}, on "
                           "the gas at physics.pressure = {}, physics.temperature = {}",
                           p.A, p.sigma, p.CENTER + p.N_PULSE, p.dx, p.variables[Pressure], p.variables[Temperature]);
    return fmt::format("the two states of the shock at shock.location = {}: density 1, x velocity v_inf_x = {}, "
                       "temperature T_MAX = {}; and density 1 / shock.P_ratio = 1 / {}, x velocity {}, temperature "
                       "T_MAX / shock.T_ratio = {} / {}",
                       p.location, c.v_inf_x, c.T_MAX, p.P_RATIO, p.riemann ? std::string("0") : "v_inf_x", c.T_MAX,
                       p.T_RATIO);
}

}  // namespace

// The body the step kernels leave not-a-number: the geometric wedge (every
// dynamic-weight step; constant-weight steps with the wedge enabled and no
// mask), the mask's body, or none.
template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
fieldscan::Body Controller<fpcompute, fpstore, fusedType, DIM, k>::_body() const {
    if constexpr (DIM == 1) {
        return fieldscan::Body::None;
    } else {
        const Config& config = *command_buffer->config;
        if (config.placesMaskBody()) return fieldscan::Body::Mask;
        return config.dynamicWeights || config.boundary_enable ? fieldscan::Body::Wedge : fieldscan::Body::None;
    }
}

// Cells outside the body whose density, velocity or temperature (and, in 1-D,
// pressure, which the probe files and snapshots write too) in the device
// field stack is not a finite number: one reduction on the device.
template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
fieldscan::Tally Controller<fpcompute, fpstore, fusedType, DIM, k>::_nonFiniteCells(const char* state) {
    fieldscan::Planes planes;
    if constexpr (DIM == 1)
        planes = {{plane1d::Density, plane1d::Velocity, plane1d::Temperature, plane1d::Pressure}, 4};
    else
        planes = {{plane::Density, plane::Vx, plane::Vy, plane::Temperature}, 4};
    const fieldscan::Body body = _body();
    fieldscan::Tally tally;
    const cudaError_t e = device::cleared(finiteScan_.count(
        static_cast<const fpstore*>(memManager->getDeviceFieldData()), dim3(dim.sim.x, dim.sim.y, 1), planes, body,
        paramsBuffer, body == fieldscan::Body::Mask ? layout_->deviceMask() : nullptr, tally));
    if (e != cudaSuccess)
        _refuse(fmt::format("{} could not be checked for values that are not finite: {} ({})", state,
                            cudaGetErrorString(e), cudaGetErrorName(e)));
    return tally;
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::checkFiniteFields(const char* what, const char* state) {
    const std::uint64_t bad = _nonFiniteCells(state).count;
    if (bad == 0) return;
    const Config& config = *command_buffer->config;
    const char* body = _body() == fieldscan::Body::None ? "" : " (the body's cells not counted)";
    _refuse(fmt::format("{}: {} is not a finite number in {} of the {} cells{}; it comes from case file {}: {}", what,
                        state, bad, cells(), body, text::quoted(config.source_path), initialStateInputs(config, DIM)));
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::checkFiniteState(double time) {
    const fieldscan::Tally tally = _nonFiniteCells("the state");
    if (tally.count == 0) return;
    const Config& config = *command_buffer->config;
    const char* body = _body() == fieldscan::Body::None ? "" : " (the body's cells not counted)";
    const std::string message = fmt::format(
        "Failed simulation step: the state at {:.4f} us, after step {}, is not a finite number in {} of the {} "
        "cells{}, the first at cell ({}, {}); it comes from case file {}: {}",
        time, fieldsSteps, tally.count, cells(), body, tally.first % dim.sim.x, tally.first / dim.sim.x,
        text::quoted(config.source_path), initialStateInputs(config, DIM));
    log->error("{}", message);
    log->flush();
    throw StateNotFinite(message);
}

// A 1-D step stopped by a device assertion (a cell whose equilibrium solve gave
// not-a-number): the error sticks to the device in both builds, so the state
// the step started from cannot be read back and counted. The report names
// that state's time and step, the assertion's own text where the runtime keeps
// it (the host device layer does; the GPU runtime prints it on standard error
// only) and the case keys.
template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::_refuseAssertedStep(cudaError_t e, double time) {
    const std::string text = device::stickyFailureText();
    const std::string error = fmt::format("{}, {}", cudaGetErrorString(e), cudaGetErrorName(e));
    const Config& config = *command_buffer->config;
    _refuse(fmt::format("Failed simulation step: the 1-D step from the state at {:.4f} us, after step {}, stopped at "
                        "a device assertion{}; the state cannot be read after the assertion; it comes from case file "
                        "{}: {}",
                        time, fieldsSteps,
                        text.empty() ? fmt::format(" ({}; its text is on standard error)", error)
                                     : fmt::format(": {} ({})", text, error),
                        text::quoted(config.source_path), initialStateInputs(config, DIM)));
}

// The caller's interruption ends the set-up; the error of a launch it stopped
// is cleared, as nothing went wrong on the device.
template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::_throwIfInterrupted() {
    if (!runtime::interruptRequested()) return;
    cudaGetLastError();
    throw runtime::RunInterrupted();
}

// The initial state of every run (initialize_default). Its launches are the
// longest part of a large lattice's set-up on the host: they stop at the
// caller's interruption.
template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::_initializeSimulation2() {
    _checkInitialization("the set-up before the initial state");
    {
        runtime::InterruptibleLaunches stoppable;
        _layout("_initializeSimulation2").initialState();
    }
    _checkInitialization("the initial state");
    checkFiniteFields("Failed to initialize simulation", "the initial state");
}

// The full layout's initial state (initialize).
template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::_initializeSimulation() {
    _checkInitialization("the set-up before the initial state");
    _layout("_initializeSimulation").initialStateFull();
}

// Members defined in ControllerSteps.cpp, ControllerFields.cpp and the layout
// sources are instantiated there.
#define SOLVER_CONTROLLER_CLASS(fpc, fps, ft, D, K) template class Controller<fpc, fps, ft, D, K>;
SOLVER_CONTROLLER_INSTANCES(SOLVER_CONTROLLER_CLASS)
