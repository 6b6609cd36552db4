/*
 * Runs the lattice solver on the GPU for one case. Each constructor first binds the command
 * buffer's configuration and checks launch geometry, buffer placement, probe addresses and device
 * memory. It then allocates either the compressed 2-D layout (first constructor) or the full
 * layout (second constructor) through a memory manager, and publishes the device pointer table
 * into the command buffer. A step is a launch through step_async, step_async2 or step_async3,
 * which also advances simulationTime by dt, followed by step_synchronize2 (the compressed exchange
 * sequence) or step_synchronize (the full-layout buffer swaps). The field-access methods copy
 * single values, plane ranges or the request window out of the device field stack, and the exports
 * write snapshots from the device or host copies. Set-up failures are written to the solver log
 * and thrown.
 */
#include "Simulation/Solver/Controller.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <iostream>
#include <limits>
#include <stdexcept>

#include "Simulation/Physics/GPU/kernels/launch_entries.h"
#include "Simulation/Physics/GPU/kernels/launch_entries_full_layout.h"
#include "Simulation/Solver/src/FieldWriters.h"
#include "Simulation/Solver/src/StepSequence.h"
#include "Utils/Configuration/Config.h"
#include "Utils/Configuration/Log.h"
#include "Utils/Configuration/SettingsConfig.h"
#include "Utils/Configuration/input_files.h"
#include "Utils/Console/console.h"
#include "Utils/Console/escape.h"
#include "Utils/LaunchConfig.h"
#include "Utils/memory/CompressedMemoryManager.h"
#include "Utils/memory/MemoryManager.h"

namespace {

// Smallest block limit over the kernels a controller will launch, and the
// kernel that sets it.
struct KernelLimit {
    // Starts at the largest int so that any real kernel limit replaces it; the kernel name stays
    // empty only while nothing smaller has been taken.
    int threads = std::numeric_limits<int>::max();
    const char* kernel = "";
    void take(int limit, const char* name) {
        // Strict comparison, so on a tie the earlier kernel keeps the name: limits 256, 128, 128
        // leave 128 with the second kernel's name.
        if (limit < threads) {
            threads = limit;
            kernel = name;
        }
    }
};

// Takes the block limits of exactly the kernels one configuration launches. The 2-D full layout
// counts its two dual kernels, and 1-D counts init plus both main variants. The compressed 2-D
// layout counts init, stream_sync and the main-kernel family chosen by dynamicWeights, in both
// debug variants. T is passed as both the compute and the store type of each query.
template <int DIM, class T, class U>
KernelLimit kernelLimit(bool dynamicWeights, bool fullLayout) {
    KernelLimit limit;
    // The full-layout branch returns early so that the compressed kernels below are not counted
    // against it.
    if constexpr (DIM == 2) {
        if (fullLayout) {
            namespace m = Pipeline2D::launch::max_threads;
            limit.take(m::init_kernel_dual<T, T, U, Pipeline2D::Q, false>(), "init_kernel_dual (full layout)");
            limit.take(m::main_kernel_dual<T, T, U, Pipeline2D::Q, false>(), "main_kernel_dual (full layout)");
            return limit;
        }
    }
    if constexpr (DIM == 1) {
        namespace m = Pipeline1D::launch::max_threads;
        limit.take(m::init_kernel_dual<T, T, U, Pipeline1D::Q, false>(), "init_kernel_dual");
        limit.take(m::main_kernel_dual<T, T, U, Pipeline1D::Q, false>(), "main_kernel_dual");
        limit.take(m::main_kernel_dual<T, T, U, Pipeline1D::Q, true>(), "main_kernel_dual (debug)");
    } else {
        namespace m = Pipeline2D::launch::max_threads;
        limit.take(m::init_kernel_dual<T, T, U, Pipeline2D::Q, Pipeline2D::kBatchWidth, false>(), "init_kernel_dual");
        limit.take(m::stream_sync<T, T, U, Pipeline2D::Q, Pipeline2D::kBatchWidth, false>(), "stream_sync");
        if (dynamicWeights) {
            limit.take(m::main_kernel_dynw_mb<T, T, U, Pipeline2D::Q, Pipeline2D::kBatchWidth, false>(),
                       "main_kernel_dynw_mb");
            limit.take(m::main_kernel_dynw_mb<T, T, U, Pipeline2D::Q, Pipeline2D::kBatchWidth, true>(),
                       "main_kernel_dynw_mb (debug)");
        } else {
            limit.take(m::main_kernel_dual<T, T, U, Pipeline2D::Q, Pipeline2D::kBatchWidth, false>(),
                       "main_kernel_dual");
            limit.take(m::main_kernel_dual<T, T, U, Pipeline2D::Q, Pipeline2D::kBatchWidth, true>(),
                       "main_kernel_dual (debug)");
        }
    }
    return limit;
}

// Cases whose constant-weight step takes the wedge from the boundary mask.
bool usesMaskBoundary(const Config& config) {
    // True only for constant weights with boundaries enabled and the default boundary switched
    // off; dynamic-weight cases never need the mask file here.
    return !config.dynamicWeights && config.boundary_enable && !config.default_boundary;
}

// Fixed window used by getFields and the no-argument _callTransfer: elements 1,500,000 through
// 1,500,999 of the device field stack.
constexpr std::uint64_t kDebugCopyStart = 1500000;
constexpr std::uint64_t kDebugCopyCount = 1000;

}  // namespace

// ---------------------------------------------------------------------------
// Set-up.

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
Controller<fpcompute, fpstore, fusedType, DIM, k>::Controller(CommandBuffer* cb, std::shared_ptr<spdlog::logger> log_)
    : log(std::move(log_)) {
    // Compressed-layout constructor; only the 2-D model builds anything. The order is fixed: bind
    // and check the configuration, upload the parameter record, set up logging and the stream,
    // check the mask file, and only then allocate the lattice.
    if constexpr (DIM == 2) {
        _bind(cb, false);
        _uploadParams();
        { Logs cudaLogs(cb->settings->log_path + "cuda.log"); }
        device = nullptr;
        _setup_logging();
        log_input_types();
        stream.create();
        // The mask file is opened here only to refuse early with its problem text; the memory
        // manager is built afterwards from the command buffer.
        if (usesMaskBoundary(*cb->config)) {
            const input_files::OpenedFile mask = input_files::openRegularFile(cb->boundary_file);
            if (!mask.stream)
                _refuse(fmt::format("Boundary mask file {} {}; the case takes its wedge from the mask "
                                    "(general_boundaries: boundary_enable true, default_boundary false)",
                                    text::quoted(cb->boundary_file), mask.problem));
        }
        // The pointer table is kept as device_pointer2 and also written into the command buffer.
        // The initialisation kernel reads it from there, and the destructor clears it again.
        memManager = std::make_unique<CompressedMemoryManager<fpstore, fusedType, q, k>>(*cb);
        startCopy_ = std::make_unique<Pipeline2D::StartOfStepCopy<fpstore>>(dim.sim);
        device_pointer2 = static_cast<SystemVariables<fusedType, q, k>*>(memManager->getDevicePointer());
        cb->variables = memManager->getDevicePointer();
        // planes_ bounds every field access: planes_ times cells() is the field-stack size that
        // _callTransfer checks against.
        planes_ = plane::Count;
    } else {
        (void)cb;  // the 1-D model has no compressed layout
    }
}

// Full-layout constructor for either dimension. The dual_population argument is ignored, and _bind
// is told fullLayout so that the checks use the full-layout kernels and byte counts.
template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
Controller<fpcompute, fpstore, fusedType, DIM, k>::Controller(CommandBuffer* cb, std::shared_ptr<spdlog::logger> log_,
                                                              bool dual_population)
    : log(std::move(log_)) {
    (void)dual_population;
    _bind(cb, true);
    if constexpr (DIM == 1) {
        // In 1-D, paramsBuffer points at the host record, which the 1-D launches dereference on
        // the host and pass by value; 2-D uploads a device record instead.
        paramsBuffer = &cb->config->params;
    } else {
        _uploadParams();
    }
    { Logs cudaLogs(cb->settings->log_path + "cuda.log"); }
    device = nullptr;
    _setup_logging();
    log_input_types();
    stream.create();
    // The plane count depends on the dimension. fullMemory_ keeps a typed, non-owning pointer for
    // swapFieldBuffers, while memManager takes ownership.
    auto full = std::make_unique<MemoryManager<fpstore, fusedType>>(
        dim.sim, cb->settings, DIM == 1 ? kLatticePlanes1D : kLatticePlanes2DFull);
    fullMemory_ = full.get();
    memManager = std::move(full);
    device_pointer = static_cast<Variables<fusedType, fusedType>*>(memManager->getDevicePointer());
    cb->variables = memManager->getDevicePointer();
    // Unlike the compressed layout, the field stack here has the settings' n_fields planes.
    planes_ = static_cast<std::uint64_t>(cb->settings->n_fields);
}

// The command buffer no longer names the pointer table once it is released.
template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
Controller<fpcompute, fpstore, fusedType, DIM, k>::~Controller() {
    // Clears the command buffer's pointer only when it still names one of this controller's
    // tables, so a table set by another controller is left in place.
    if (!command_buffer || !command_buffer->variables) return;
    if (command_buffer->variables == static_cast<void*>(device_pointer) ||
        command_buffer->variables == static_cast<void*>(device_pointer2))
        command_buffer->variables = nullptr;
}

// Binds the run's configuration (steps 1-5 of both constructors) and checks
// that the lattice can run with it before anything is allocated.
template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::_bind(CommandBuffer* cb, bool fullLayout) {
    // The log is checked first because every refusal in the checks below writes to it.
    if (!log) throw std::invalid_argument("Controller needs the solver log");
    if (cb) solver_conf = cb->settings;
    if (!cb || !cb->config || !cb->settings) throw std::runtime_error("Controller command buffer not bound");
    command_buffer = cb;
    dim = cb->config->dims;
    // The launch geometry comes from the lattice size and the configured threads; _checkSetup
    // reads sim.thread, so this must come before it.
    sim = getLaunchConfig(dim.sim, cb->settings->sim_threads);
    _checkSetup(fullLayout);
    _checkDeviceMemory(fullLayout);
    // solver_params is copied only once all checks have passed; _uploadParams reads its gas
    // variables, so it must run after _bind.
    solver_params = cb->config->params;
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::_checkSetup(bool fullLayout) {
    const CommandBuffer& cb = *command_buffer;
    const Config& config = *cb.config;
    const dim3 t = sim.thread;
    // The block size is a 64-bit product so that large block dimensions cannot overflow; e.g. (32,
    // 8, 1) gives 256.
    const unsigned long long threads = static_cast<unsigned long long>(t.x) * t.y * t.z;
    const KernelLimit limit = kernelLimit<DIM, fpcompute, fusedType>(config.dynamicWeights, fullLayout);
    // The full-layout 2-D kernels use no shared tables: any block the device takes.
    const bool stepTables = DIM == 2 && !fullLayout;
    std::string problem;
    // Only the first failing rule is reported: at least Q threads, then the WEIGHT_COLUMNS ceiling
    // for dynamic weights, then the smallest kernel limit. For example, with a kernel limit of
    // 256, a block of 512 is refused and that kernel is named.
    if (stepTables && threads < static_cast<unsigned long long>(Pipeline2D::Q))
        problem = fmt::format("the 2-D step kernels need at least {} threads per block", Pipeline2D::Q);
    else if (stepTables && config.dynamicWeights && threads > WEIGHT_COLUMNS)
        problem = fmt::format("the dynamic-weight step kernel takes at most {} threads per block", WEIGHT_COLUMNS);
    else if (threads > static_cast<unsigned long long>(limit.threads))
        problem = fmt::format("kernel {} takes at most {} threads per block on this device", limit.kernel,
                              limit.threads);
    // Messages name the settings file when its path is known, and otherwise fall back to the
    // generic word.
    const std::string file = cb.settings_path.empty() ? std::string("settings") :
                                                        fmt::format("settings file \"{}\"", cb.settings_path);
    if (!problem.empty()) {
        const dim3 r = cb.settings->sim_threads;
        // The message shows both the configured thread_config and the resulting block, along with
        // the lattice size.
        _refuse(fmt::format("Launch geometry refused: {}: runtime -> thread_config ({}, {}, {}) gives blocks of "
                            "{} x {} x {} = {} threads on the {} x {} lattice; {}",
                            file, r.x, r.y, r.z, t.x, t.y, t.z, threads, dim.sim.x, dim.sim.y, problem));
    }

    // Lattice buffers placed in host memory: the kernels would run, but every
    // transfer from the device (snapshots) fails.
    const SettingsConfig& settings = *cb.settings;
    // Slots 2 and 3 of the buffer-type table hold the field and distribution placements, each
    // reported under its settings key.
    for (const auto& [slot, key] : {std::pair{2, "memory.buffers.device.fields"},
                                    std::pair{3, "memory.buffers.device.distributions"}}) {
        const memoryType type = settings.buffer_types[slot];
        if (type != HostPinned && type != HostGeneric) continue;
        const std::string& written = settings.buffer_type_names[slot];
        const char* name = type == HostPinned ? "HostPinned" : "HostGeneric";
        // An empty written name shows the resolved type's name. A written name that differs from
        // it also gets the note that an unrecognised placement became HostPinned.
        _refuse(fmt::format("{}: {} = \"{}\" places the lattice's device buffers in host memory{}; they need "
                            "device memory (DevicePure)",
                            file, key, written.empty() ? name : written,
                            written.empty() || written == name ? "" : " (an unrecognised placement means HostPinned)"));
    }

    const std::uint64_t cellCount = cells();
    for (const StaticProbe& probe : cb.static_probes) {
        // Probe addresses are flat cell indices in [0, cells()): a 10 x 10 lattice accepts 0..99
        // and refuses 100 or any negative address.
        if (probe.address < 0 || static_cast<std::uint64_t>(probe.address) >= cellCount)
            _refuse(fmt::format("Static probe \"{}\" at cell {} lies outside the {} x {} lattice ({} cells)",
                                probe.path, probe.address, dim.sim.x, dim.sim.y, cellCount));
    }

    if constexpr (DIM == 1) {
        const double sigma = config.params.sigma;
        // Only 1-D runs check sigma; zero, infinite or NaN values are refused.
        if (!std::isfinite(sigma) || sigma == 0.0)
            _refuse(fmt::format("Case: characteristics -> sigma = {} must be finite and non-zero (the pulse of the "
                                "1-D run would be not-a-number)",
                                sigma));
    }
}

// The bytes the controller and its memory manager will allocate on the device
// against what the device has free, before anything is allocated: a lattice
// that does not fit is refused here, on the solver log and the memory log,
// instead of failing part-way through the allocations.
template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::_checkDeviceMemory(bool fullLayout) {
    const CommandBuffer& cb = *command_buffer;
    const SettingsConfig& settings = *cb.settings;
    // Matches _uploadParams: eight gas-variable doubles plus one SolverParams record.
    constexpr std::uint64_t kParams = 8 * sizeof(double) + sizeof(SolverParams);
    std::uint64_t need = 0;
    // Saturating accumulation: a sum that would pass UINT64_MAX stays at UINT64_MAX, which exceeds
    // any free figure and so is refused.
    auto add = [&need](std::uint64_t bytes) { need = bytes > UINT64_MAX - need ? UINT64_MAX : need + bytes; };
    if (fullLayout) {
        add(MemoryManager<fpstore, fusedType>::deviceBytes(dim.sim, settings,
                                                            DIM == 1 ? kLatticePlanes1D : kLatticePlanes2DFull));
        // The 1-D full layout adds no parameter bytes because its parameters stay on the host.
        if constexpr (DIM == 2) add(kParams);
    } else if constexpr (DIM == 2) {
        const std::uint64_t lattice = static_cast<std::uint64_t>(dim.sim.x) * dim.sim.y;
        // The cell count saturates as well; a zero depth is treated as too many cells rather than
        // as zero.
        const std::uint64_t cellCount = dim.sim.z == 0 || lattice > UINT64_MAX / dim.sim.z ? UINT64_MAX :
                                                                                             lattice * dim.sim.z;
        add(CompressedMemoryManager<fpstore, fusedType, q, k>::deviceBytes(cellCount));
        add(Pipeline2D::StartOfStepCopy<fpstore>::bytesFor(dim.sim));
        add(kParams);
    }
    std::size_t free = 0, total = 0;
    // No figure to check against: the allocations report for themselves.
    if (device::cleared(cudaMemGetInfo(&free, &total)) != cudaSuccess) return;
    // Needing exactly the free amount still passes.
    if (need <= free) return;
    constexpr double mib = 1.0 / 1048576.0;
    const std::string message = fmt::format(
        "The {} x {} lattice does not fit the device memory: its buffers need {} bytes ({:.1f} MiB), {} bytes "
        "({:.1f} MiB) are free",
        dim.sim.x, dim.sim.y, need, static_cast<double>(need) * mib, free, static_cast<double>(free) * mib);
    // The memory log depends on the layout. If it cannot be written, that is noted on the solver
    // log and the refusal still goes ahead.
    try {
        std::shared_ptr<spdlog::logger> memoryLog =
            fullLayout ? fullLayoutMemoryLog(settings.memory_log) : compressedMemoryLog(settings.log_path);
        memoryLog->error("{}", message);
        memoryLog->flush();
    } catch (const std::exception& e) {
        log->error("The memory log could not be written: {}", e.what());
    }
    _refuse(message);
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::_refuse(const std::string& message) {
    // Always throws after logging and flushing, so no caller continues past a refusal.
    log->error("{}", message);
    log->flush();
    throw std::runtime_error(message);
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::_refuseLayout(const char* operation) const {
    // The message is chosen by fullLayout() and names the set-up call that each layout comes from.
    throw std::logic_error(std::string(operation) +
                           (fullLayout() ? ": this controller has the full layout (initialize); the compressed-layout "
                                           "operations need a controller set up by initialize_default" :
                                           ": this controller has the compressed layout (initialize_default); the "
                                           "full-layout operations need a controller set up by initialize"));
}

// The kernels' parameter record on the device, with its own copy of the gas
// variables. Results are not checked here: a failure is pending at the first
// check of the initial state.
template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::_uploadParams() {
    // A copy of the configuration's record whose var field is redirected to the device copy of the
    // gas variables, so the uploaded record points at device memory.
    SolverParams record = command_buffer->config->params;
    device::allocate(gasVariables_, 8 * sizeof(double));
    cudaMemcpy(gasVariables_.get(), solver_params.variables, 8 * sizeof(double), cudaMemcpyHostToDevice);
    record.var = gasVariables_.get();
    device::allocate(deviceParams_, sizeof(SolverParams));
    cudaMemcpy(deviceParams_.get(), &record, sizeof(SolverParams), cudaMemcpyHostToDevice);
    // From here on the 2-D launches take paramsBuffer, the device record.
    paramsBuffer = deviceParams_.get();
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::_setup_logging() {
    // The %v pattern drops the logger's prefix so the tables print as formatted; the separator
    // spans total_width.
    log->set_pattern("%v");
    separator = std::string(total_width, '-');
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::log_input_types() {
    log->info("");
    log->info("{:^{}}", "Floating Point Precisions", total_width);
    log->info("{}", separator);
    // Each row is left-aligned in col1_width and right-aligned in col2_width between bars.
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

// Reads and clears the pending error; when there is one, writes `line` with
// the error's text to the solver log at `level`, flushes and throws `what`.
template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::_throwOnPendingError(spdlog::level::level_enum level,
                                                                              const char* line, const char* what) {
    const cudaError_t e = cudaGetLastError();
    if (e == cudaSuccess) return;
    // fmt::runtime is needed because line is a runtime format string with one placeholder for the
    // error text.
    log->log(level, fmt::runtime(line), cudaGetErrorString(e));
    log->flush();
    throw std::runtime_error(what);
}

// A pending error ends the set-up; its text goes to the solver log.
template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::_checkInitialization() {
    // Logged at info level, unlike checkStep, which uses error level.
    _throwOnPendingError(spdlog::level::info, "{}", "Failed to initialize simulation");
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::_initializeSimulation2() {
    // Catches errors still pending from allocation and uploads before the kernel runs.
    _checkInitialization();
    if constexpr (DIM == 2) {
        // device_pointer2 is set only by the compressed constructor, so a full-layout controller
        // is refused here.
        if (!device_pointer2) _refuseLayout("_initializeSimulation2");
        Pipeline2D::launch::init_kernel_dual<fpcompute, fpstore, fusedType, q, k, false>(
            sim, dim.sim, static_cast<SystemVariables2D<fusedType>*>(command_buffer->variables), paramsBuffer,
            command_buffer->config->dynamicWeights);
        cudaDeviceSynchronize();
        _checkInitialization();
        // Reset so that only an error reported during this first exchange sequence fails the
        // set-up; the report lambda in step_synchronize2 sets it.
        sequenceError_ = cudaSuccess;
        step_synchronize2();
        if (sequenceError_ != cudaSuccess) {
            log->info("{}", cudaGetErrorString(sequenceError_));
            log->flush();
            throw std::runtime_error("Failed to initialize simulation");
        }
    } else {
        // The 1-D record is read through the host pointer set by the full-layout constructor and
        // passed by value.
        const SolverParams record = *paramsBuffer;
        // Kept: the 1-D set-up's console output includes the case's beta, on a line of its own.
        std::cout << record.beta << std::endl;
        Pipeline1D::launch::init_kernel_dual<fpcompute, fpstore, fusedType, q, false>(
            sim, dim.sim, static_cast<Variables<fusedType, fusedType>*>(command_buffer->variables), record);
        cudaDeviceSynchronize();
        _checkInitialization();
        // 1-D continues with step_synchronize, which swaps the buffers and checks for a pending
        // error.
        step_synchronize();
    }
    _checkInitialization();
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::_initializeSimulation() {
    _checkInitialization();
    // Only the full layout has the pointer table this kernel takes.
    if (!fullLayout()) _refuseLayout("_initializeSimulation");
    if constexpr (DIM == 2) {
        // The kernel writes both population arrays and both field arrays.
        Pipeline2D::launch::init_kernel_dual<fpcompute, fpstore, fusedType, q, false>(sim, dim.sim, device_pointer,
                                                                                      paramsBuffer);
    } else {
        Pipeline1D::launch::init_kernel_dual<fpcompute, fpstore, fusedType, q, false>(sim, dim.sim, device_pointer,
                                                                                      *paramsBuffer);
    }
    cudaDeviceSynchronize();
    _checkInitialization();
    // The swap comes only after the synchronise and check, so a failed initialisation never
    // exchanges the buffers.
    memManager->swapBuffers();
}

// ---------------------------------------------------------------------------
// Step operations.

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::step_async2() {
    // Launch only; nothing here synchronises, so errors surface at the following
    // step_synchronize2. DEBUG_SYMBOLS picks the debug instantiation.
    if constexpr (DIM == 2) {
        if (!device_pointer2) _refuseLayout("step_async2");
        if (command_buffer->DEBUG_SYMBOLS)
            Pipeline2D::launch::main_kernel_dual<fpcompute, fpstore, fusedType, q, k, true>(
                sim, dim.sim, device_pointer2, paramsBuffer, *startCopy_);
        else
            Pipeline2D::launch::main_kernel_dual<fpcompute, fpstore, fusedType, q, k, false>(
                sim, dim.sim, device_pointer2, paramsBuffer, *startCopy_);
    } else {
        // The 1-D path copies the host record and passes it by value.
        const SolverParams record = *paramsBuffer;
        if (command_buffer->DEBUG_SYMBOLS)
            Pipeline1D::launch::main_kernel_dual<fpcompute, fpstore, fusedType, q, true>(sim, dim.sim, device_pointer,
                                                                                         record);
        else
            Pipeline1D::launch::main_kernel_dual<fpcompute, fpstore, fusedType, q, false>(sim, dim.sim, device_pointer,
                                                                                          record);
    }
    // fieldsTime records the time the launched step starts from. With time 2.0 and dt 0.5, the
    // fields are tagged 2.0 and the clock moves to 2.5.
    fieldsTime = simulationTime;
    simulationTime += solver_params.dt;
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::step_async3() {
    if constexpr (DIM == 2) {
        if (!device_pointer2) _refuseLayout("step_async3");
        // The dynamic-weight counterpart of step_async2; in 1-D it only advances the clock.
        if (command_buffer->mode)
            Pipeline2D::launch::main_kernel_dynw_mb<fpcompute, fpstore, fusedType, q, k, true>(
                sim, dim.sim, device_pointer2, paramsBuffer, *startCopy_);
        else
            Pipeline2D::launch::main_kernel_dynw_mb<fpcompute, fpstore, fusedType, q, k, false>(
                sim, dim.sim, device_pointer2, paramsBuffer, *startCopy_);
    }
    fieldsTime = simulationTime;
    simulationTime += solver_params.dt;
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::step_synchronize2() {
    // Raises `end` as specified and keeps the first error with its stage, so
    // that the run can report it after the teardown.
    auto report = [this](cudaError_t e, const char* stage) {
        sequenceError_ = e;
        command_buffer->device_error.record(stage, e);
        // end is stored atomically so other threads can read it safely.
        command_buffer->end.store(true);
        // Holding the console line lock keeps the message from interleaving with other console
        // output.
        const auto line = console::lockLine();
        std::cout << "Cuda Error detected : " << cudaGetErrorString(e) << std::endl;
    };
    if constexpr (DIM == 2) {
        if (!device_pointer2) _refuseLayout("step_synchronize2");
        // The exchange sequence receives report and calls it with the stage of any failure.
        control::step_synchronize2<fpcompute, fusedType>(sim, dim.sim, *memManager, device_pointer2, report);
    } else {
        // 1-D synchronises the whole device and reports any launch or kernel error under a single
        // stage name.
        cudaDeviceSynchronize();
        const cudaError_t e = cudaGetLastError();
        if (e != cudaSuccess) report(e, "the 1-D step");
    }
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::step_async() {
    if constexpr (DIM == 2) {
        // Refused unless the full layout is present, since only it has device_pointer.
        if (!fullLayout()) _refuseLayout("step_async");
        Pipeline2D::launch::main_kernel_dual<fpcompute, fpstore, fusedType, q, false>(sim, dim.sim, device_pointer,
                                                                                      paramsBuffer);
    } else {
        // 1-D here passes solver_params, the copy taken in _bind.
        Pipeline1D::launch::main_kernel_dual<fpcompute, fpstore, fusedType, q, false>(sim, dim.sim, device_pointer,
                                                                                      solver_params);
    }
    fieldsTime = simulationTime;
    simulationTime += solver_params.dt;
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::step_synchronize() {
    // The compressed layout has no second population array to swap.
    if (!fullLayout())
        throw std::logic_error("step_synchronize: the population exchange needs the full layout; 2-D runs use "
                               "step_synchronize2");
    memManager->swapBuffers();
    // The 2-D full-layout step writes its fields into the second field array
    // (pressure and Mach number, and the multiplier cache in planes of its own):
    // the next step reads them from the first.
    if constexpr (DIM == 2) fullMemory_->swapFieldBuffers();
    // Logs at error level and throws on any pending device error.
    checkStep();
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::checkStep() {
    _throwOnPendingError(spdlog::level::err, "Failed simulation step: {}", "Failed simulation step");
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::synchronize() {
    // Waits only on this controller's stream, not on the whole device.
    cudaStreamSynchronize(stream.get());
}

// ---------------------------------------------------------------------------
// Field access.

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
fpstore Controller<fpcompute, fpstore, fusedType, DIM, k>::_callTransfer(long long index) {
    // Bad indices and failed reads return NaN instead of throwing. The valid range is the whole
    // stack of planes_ times cells() values, e.g. 3 planes of 100 cells accept 0..299.
    const fpstore nan = std::numeric_limits<fpstore>::quiet_NaN();
    if (index < 0 || static_cast<std::uint64_t>(index) >= planes_ * cells()) return nan;
    fpstore value = nan;
    const fpstore* source = static_cast<const fpstore*>(memManager->getDeviceFieldData()) + index;
    // cudaMemcpyDefault lets the runtime infer the copy direction from the pointers.
    if (device::cleared(cudaMemcpy(&value, source, sizeof(fpstore), cudaMemcpyDefault)) != cudaSuccess) return nan;
    return value;
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::_callTransfer(long long offset, long long size) {
    const std::uint64_t stack = planes_ * cells();
    // Offset and size are checked separately, and size is compared with the room left, so offset
    // plus size cannot overflow. With a stack of 300 and offset 200, size 100 passes and size 101
    // throws.
    if (offset < 0 || size < 0 || static_cast<std::uint64_t>(offset) > stack ||
        static_cast<std::uint64_t>(size) > stack - static_cast<std::uint64_t>(offset))
        throw std::runtime_error("Transfer failed");
    const fpstore* source = static_cast<const fpstore*>(memManager->getDeviceFieldData()) + offset;
    if (device::cleared(cudaMemcpy(memManager->getHostFieldData(), source,
                                   static_cast<std::size_t>(size) * sizeof(fpstore), cudaMemcpyDefault)) != cudaSuccess)
        throw std::runtime_error("Transfer failed");
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::_callTransfer() {
    // Fixed window with no range check of its own; getFields checks the stack size before calling
    // it.
    const fpstore* source = static_cast<const fpstore*>(memManager->getDeviceFieldData()) + kDebugCopyStart;
    cudaMemcpy(memManager->getHostFieldData(), source, kDebugCopyCount * sizeof(fpstore), cudaMemcpyDefault);
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
fpstore Controller<fpcompute, fpstore, fusedType, DIM, k>::getVoxelValue(long long address) {
    return _callTransfer(address);
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
fpstore Controller<fpcompute, fpstore, fusedType, DIM, k>::getVoxelValue(int x, int y, long long offset) {
    // The flat address is y*nx + offset*planeSize + x, with each step overflow-checked; overflow
    // returns NaN. On a 10 x 10 lattice, x 3, y 2, plane 1 gives 20 + 100 + 3 = 123.
    const long long nx = dim.sim.x;
    const long long planeSize = static_cast<long long>(cells());
    long long row = 0, plane = 0, address = 0;
    if (__builtin_mul_overflow(static_cast<long long>(y), nx, &row) ||
        __builtin_mul_overflow(offset, planeSize, &plane) || __builtin_add_overflow(row, plane, &address) ||
        __builtin_add_overflow(address, static_cast<long long>(x), &address))
        return std::numeric_limits<fpstore>::quiet_NaN();
    return _callTransfer(address);
}

// The field-window request: up to `size` values of field plane 2 (the 2-D
// density; in 1-D the temperature) from element `address` on, never more than
// the buffer holds (`length`) or the plane has.
template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::getFieldPlot(int id) {
    (void)id;
    Request& request = command_buffer->request;
    // The 2-D density and 1-D temperature must share a plane index for this one copy to serve both
    // models.
    static_assert(plane::Density == plane1d::Temperature);
    const std::uint64_t planeSize = cells();
    // An address past the plane returns without copying, which also keeps planeSize - address
    // below from underflowing.
    if (request.address >= planeSize) return;
    // The interactive probe tool may resize the request while a frame runs.
    const std::uint64_t size = std::atomic_ref<std::uint64_t>(request.size).load(std::memory_order_relaxed);
    // Worked case: with a plane of 100, address 90, size 50 and length 20, the count is min(50,
    // 20, 10) = 10.
    const std::uint64_t count = std::min({size, request.length, planeSize - request.address});
    if (count == 0) return;
    // The source is the request's cell offset inside the density plane of the device stack.
    const fpstore* source = static_cast<const fpstore*>(memManager->getDeviceFieldData()) + request.address + plane::Density * planeSize;
    if (device::cleared(cudaMemcpy(request.buffer.data, source, count * sizeof(fpstore), cudaMemcpyDefault)) !=
        cudaSuccess)
        throw std::runtime_error("Transfer failed");
}

// Planes id .. id + 7 (as many as the stack holds) into the host field stack.
template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::getField(int id) {
    // id must name an existing plane; anything else throws the same error as a failed copy.
    if (id < 0 || static_cast<std::uint64_t>(id) >= planes_) throw std::runtime_error("Transfer failed");
    // At most eight planes, clipped at the end of the stack: with 7 planes and id 3, four are
    // copied.
    const std::uint64_t planes = std::min<std::uint64_t>(8, planes_ - static_cast<std::uint64_t>(id));
    _callTransfer(static_cast<long long>(static_cast<std::uint64_t>(id) * cells()),
                  static_cast<long long>(planes * cells()));
    // Tells exportAsVTK how many planes the host stack now holds.
    hostPlanes_ = planes;
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::getFields() {
    // The stack must reach past the whole fixed window, i.e. hold at least 1,501,000 values.
    if (planes_ * cells() < kDebugCopyStart + kDebugCopyCount) throw std::runtime_error("Transfer failed");
    _callTransfer();
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
SnapshotSummary Controller<fpcompute, fpstore, fusedType, DIM, k>::exportAsHDF5(std::string name, double time) {
    // HDF5 export reads all planes_ planes straight from the device field stack.
    return fieldio::exportAsHDF5<fpstore>(name, static_cast<const fpstore*>(memManager->getDeviceFieldData()),
                                          dim.sim.x, dim.sim.y, planes_, DIM, *command_buffer->config, time);
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::exportAsVTK(std::string name) {
    // VTK export writes the host stack, limited to the hostPlanes_ planes copied by the last
    // getField.
    fieldio::exportAsVTK<fpstore>(name, static_cast<const fpstore*>(memManager->getHostFieldData()), dim.sim.x,
                                  dim.sim.y, hostPlanes_, DIM, *command_buffer->config);
}

// Explicit instantiations: 1-D in double with k 7, and 2-D in float and double with k 8.
template class Controller<double, double, double4_32a, 1, 7>;
template class Controller<float, float, float4, 2, 8>;
template class Controller<double, double, double4_32a, 2, 8>;
