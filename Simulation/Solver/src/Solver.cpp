/*
 * Drives one simulation run through a controller owned by the Solver template, and chooses which
 * Solver instance a case gets. A Solver is built on the run's command buffer, gets its controller
 * from initialize_default or initialize, and then advances frames through update2, update3 or
 * update. Each frame publishes the solver time into the command buffer and checks the state for
 * non-finite values. The exports and probe sampling read the fields back through the same
 * controller. At file scope, a table of instances links each case dimension and pair of precision
 * settings to a constructor and to an estimate of the memory that set-up allocates, and
 * dispatchPrecision turns any failure into one logged error.
 */
#include "Simulation/Solver/Solver.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "Simulation/Physics/GPU/kernels/start_of_step_copy.h"
#include "Simulation/Solver/src/ControllerLayout.h"
#include "Simulation/Solver/src/FieldWriters.h"
#include "Utils/Configuration/Config.h"
#include "Utils/Configuration/SettingsConfig.h"
#include "Utils/Configuration/logging.h"
#include "Utils/Console/console.h"
#include "Utils/Console/escape.h"
#include "Utils/lattice_layout.h"
#include "Utils/memory/CompressedMemoryManager.h"
#include "Utils/memory/MemoryManager.h"
#include "Utils/memory/saturating.h"
#include "Utils/run_limits.h"

namespace {

// Called in the member initialiser list, so a null buffer throws before SolverBase is constructed
// with it.
CommandBuffer* requireBuffer(CommandBuffer* cb) {
    if (!cb) throw std::invalid_argument("Solver needs the run's command buffer");
    return cb;
}

}  // namespace

// The 1e-7 keeps the rate finite when the measured kernel time is 0. For example, 1,000,000 cells
// and a kernel value of 500 print a rate of 2000.00.
void printTimingLine(std::ostream& out, float kernel, float sync, std::uint32_t cells) {
    const double rate = static_cast<double>(cells) / (1e-7 + kernel);
    out << std::fixed << std::setprecision(2) << " | kernel time: " << std::setw(6) << kernel << " ms"
        << " | sync time " << std::setw(10) << sync << " ms" << " | MLUP theoretical " << std::setw(8) << rate << "|"
        << std::endl;
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
Solver<fpcompute, fpstore, fusedType, DIM, k>::Solver(CommandBuffer* cb)
    : SolverBase(requireBuffer(cb)), command_buffer(cb) {}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
Solver<fpcompute, fpstore, fusedType, DIM, k>::~Solver() = default;

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
typename Solver<fpcompute, fpstore, fusedType, DIM, k>::ControllerType&
Solver<fpcompute, fpstore, fusedType, DIM, k>::ctl() {
    // Any accessor called before initialize_default or initialize ends here, not on a null
    // dereference.
    if (!controller) throw std::logic_error("The solver is not initialised (initialize_default has not run)");
    return *controller;
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
std::shared_ptr<spdlog::logger> Solver<fpcompute, fpstore, fusedType, DIM, k>::_createSolverLog() {
    // The keyed logger is read from the settings, and the controller later needs the case as well,
    // so both must be bound before any set-up.
    if (!command_buffer->settings || !command_buffer->config)
        throw std::runtime_error("Controller command buffer not bound");
    return createKeyedLogger(*command_buffer->settings, "solverLog11", "solver_log");
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Solver<fpcompute, fpstore, fusedType, DIM, k>::_publishTime() {
    // The published value is in microseconds from start_time: a simulationTime 2.0e-3 past
    // start_time stores 2000.
    storeSolverTime(*command_buffer, 1e6 * (controller->simulationTime - start_time));
}

// Cells inside a wedge body carry not-a-number fields by design and are not
// counted; a device error already recorded is the run's error and is left to
// be reported.
template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Solver<fpcompute, fpstore, fusedType, DIM, k>::_checkFirstStep() {
    // The flag is set before the check, so the check runs once per solver even when it throws.
    if (firstStepChecked_) return;
    firstStepChecked_ = true;
    if (command_buffer->device_error.recorded()) return;
    ctl().checkFiniteFields("Failed simulation step", "the state after the first step");
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Solver<fpcompute, fpstore, fusedType, DIM, k>::_checkState() {
    if (command_buffer->device_error.recorded()) return;
    ctl().checkFiniteState(_fieldsTime());
}

// ---------------------------------------------------------------------------
// Set-up. The controller is kept only once its initial state exists, so a
// failed set-up releases everything it allocated.

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Solver<fpcompute, fpstore, fusedType, DIM, k>::initialize_default() {
    // A solver log that cannot be created stops set-up before any controller is allocated.
    std::shared_ptr<spdlog::logger> log = _createSolverLog();
    std::unique_ptr<ControllerType> c;
    // The 2-D controller is built without the third argument, which gives the compressed layout
    // that update2 and update3 expect. The 1-D controller passes true.
    if constexpr (DIM == 2)
        c = std::make_unique<ControllerType>(command_buffer, log);
    else
        c = std::make_unique<ControllerType>(command_buffer, log, true);
    c->setInitialConditions2();
    // Assignment happens only after the initial conditions succeed, so a throwing set-up leaves
    // any earlier controller in place.
    controller = std::move(c);
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Solver<fpcompute, fpstore, fusedType, DIM, k>::initialize() {
    std::shared_ptr<spdlog::logger> log = _createSolverLog();
    // This always builds the controller with true, whatever DIM is.
    auto c = std::make_unique<ControllerType>(command_buffer, log, true);
    c->setInitialConditions();
    controller = std::move(c);
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Solver<fpcompute, fpstore, fusedType, DIM, k>::initializeNoBuffer() {
    // Identical to initialize.
    initialize();
}

// ---------------------------------------------------------------------------
// Frames.

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Solver<fpcompute, fpstore, fusedType, DIM, k>::update2() {
    ControllerType& c = ctl();
    CommandBuffer& cb = *command_buffer;
    if constexpr (DIM == 2) {
        // When execution is off, the frame prints "offline" and advances nothing.
        if (!cb.execute) {
            const auto line = console::lockLine();
            std::cout << "offline" << std::endl;
            return;
        }
        using clock = std::chrono::system_clock;
        // Each iteration is one step, with its wall-clock time split in two. t1 - t0 covers the
        // asynchronous launch plus the device synchronisation, and t2 - t1 covers the host-side
        // synchronise and the time publication.
        for (std::int64_t i = 0; i < cb.runs_per_frame; ++i) {
            const auto t0 = clock::now();
            c.step_async2();
            cudaDeviceSynchronize();
            const auto t1 = clock::now();
            c.step_synchronize2();
            _publishTime();
            const auto t2 = clock::now();
            _checkFirstStep();
            // Only the first step of a frame prints timings, and only while verbose output is on.
            if (i == 0 && cb.verbose_output.load()) {
                const auto line = console::lockLine();
                using std::chrono::duration_cast;
                using std::chrono::microseconds;
                // Durations are taken as whole microseconds before the conversion to float.
                printTimingLine(std::cout, static_cast<float>(duration_cast<microseconds>(t1 - t0).count()),
                                static_cast<float>(duration_cast<microseconds>(t2 - t1).count()),
                                c.dim.sim.x * c.dim.sim.y);
            }
            cb.step_id += 1;
        }
        // The full state scan runs once per frame, after the last step, and only if a step ran.
        if (cb.runs_per_frame > 0) _checkState();
        if (cb.end.load()) {
            const auto line = console::lockLine();
            std::cout << "offline" << std::endl;
        }
    } else {
        // The 1-D path does exactly one step per frame and ignores runs_per_frame.
        if (!cb.execute) return;
        c.step_async();
        cudaDeviceSynchronize();
        // A failed step stops here: nothing is sampled or exchanged.
        c.checkStep(_fieldsTime());
        _publishTime();
        // Probes are sampled only on odd step ids (1, 3, 5 and so on), after time publication and
        // before step_synchronize.
        if (cb.step_id % 2 != 0) serveStaticProbes();
        c.step_synchronize();
        // The run ends itself once the published time passes the 1-D limit. The step that crosses
        // it still increments step_id.
        if (*solverTime > run_limits::kTimeLimit1D) cb.end.store(true);
        cb.step_id += 1;
    }
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Solver<fpcompute, fpstore, fusedType, DIM, k>::update3() {
    ControllerType& c = ctl();
    if (!command_buffer->execute) return;
    // Unlike update2, there is no cudaDeviceSynchronize between the launch and step_synchronize2,
    // and no timing output.
    for (std::int64_t i = 0; i < command_buffer->runs_per_frame; ++i) {
        c.step_async3();
        c.step_synchronize2();
        _publishTime();
        if constexpr (DIM == 2) _checkFirstStep();
    }
    if constexpr (DIM == 2) {
        if (command_buffer->runs_per_frame > 0) _checkState();
    }
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Solver<fpcompute, fpstore, fusedType, DIM, k>::update() {
    ControllerType& c = ctl();
    // The full layout is the one built with the third argument true. initialize_default's 2-D
    // controller is rejected here.
    if (!c.fullLayout())
        throw std::logic_error("update: full-layout steps need a full-layout controller; 2-D runs use update2");
    CommandBuffer& cb = *command_buffer;
    if (!cb.execute) return;
    const double nx = c.dim.sim.x;
    // This watches the cell one before the nose column on the middle row. For example, noseX 0.25
    // and nx 1000 give x = trunc(249.0) = 249.
    const int x = static_cast<int>(std::trunc(cb.config->params.noseX * nx - 1.0));
    const int y = static_cast<int>(c.dim.sim.y / 2);
    for (std::int64_t i = 0; i < cb.runs_per_frame; ++i) {
        c.step_async();
        c.step_synchronize();
        const fpstore value = c.getVoxelValue(x, y, plane::Density);
        // value != value holds only for NaN.
        if (value != value) {
            // Only the end flag is raised; the remaining steps of this frame still run.
            cb.end.store(true);
            const auto line = console::lockLine();
            std::cout << "Invalid value encounterd \n";
        }
    }
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Solver<fpcompute, fpstore, fusedType, DIM, k>::dispatchUpdate() {
    // This only launches the step; sync must follow before the fields are read.
    ctl().step_async();
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Solver<fpcompute, fpstore, fusedType, DIM, k>::sync() {
    ctl().step_synchronize();
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Solver<fpcompute, fpstore, fusedType, DIM, k>::finalize() {
    // This only raises the end flag; the controller and its memory stay allocated.
    command_buffer->end.store(true);
}

// ---------------------------------------------------------------------------
// Field access and snapshots.

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
double Solver<fpcompute, fpstore, fusedType, DIM, k>::_fieldsTime() {
    // This uses fieldsTime, the time of the state held in the fields, rather than simulationTime.
    // Exports and probes stamp this value.
    return 1e6 * (ctl().fieldsTime - start_time);
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Solver<fpcompute, fpstore, fusedType, DIM, k>::exportFields() {
    ControllerType& c = ctl();
    // Plane 0 is fetched to the host before the exports; the HDF5 writer reads the device stack
    // and the VTK writer reads the host copy.
    c.getField(0);
    // These are fixed relative output paths, so each call overwrites the previous pair.
    c.exportAsHDF5("../Logs/outputhd", _fieldsTime());
    c.exportAsVTK("../Logs/outputGeneric");
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Solver<fpcompute, fpstore, fusedType, DIM, k>::exportFields(std::string name) {
    exportSnapshot(std::move(name));
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
std::optional<SnapshotSummary> Solver<fpcompute, fpstore, fusedType, DIM, k>::exportSnapshot(std::string name) {
    // A 2-D state was checked at the end of its frame.
    if constexpr (DIM == 1) _checkState();
    // Returns the density summary from the writer. The writer's failure propagates as an
    // exception, not an empty optional.
    return ctl().exportAsHDF5(std::move(name), _fieldsTime());
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Solver<fpcompute, fpstore, fusedType, DIM, k>::get_field_buffer() {
    ctl().getFields();
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Solver<fpcompute, fpstore, fusedType, DIM, k>::getField(int id, std::string name) {
    ControllerType& c = ctl();
    // The requested plane is copied to the host first, because the VTK writer reads the host field
    // stack.
    c.getField(id);
    c.exportAsVTK(std::move(name));
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Solver<fpcompute, fpstore, fusedType, DIM, k>::getFieldPlot(int id) {
    ctl().getFieldPlot(id);
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Solver<fpcompute, fpstore, fusedType, DIM, k>::updateRequest() {
    ctl().getFieldPlot(0);
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
double Solver<fpcompute, fpstore, fusedType, DIM, k>::getVoxelValue(long long address) {
    // The address is a linear index into the controller's field storage. The stored value is
    // widened to double.
    return static_cast<double>(ctl().getVoxelValue(address));
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
double Solver<fpcompute, fpstore, fusedType, DIM, k>::getSolverTime() {
    // This reads the shared time slot directly, so it needs no initialised controller.
    return *solverTime;
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
CommandBuffer* Solver<fpcompute, fpstore, fusedType, DIM, k>::getCommandBufferPtr() {
    return command_buffer;
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
double Solver<fpcompute, fpstore, fusedType, DIM, k>::requestDataAt(double x, double y) {
    // Coordinates are fractions of the domain, strictly inside (0, 1). Edges, points outside and
    // NaN all return 0.0.
    if (!(x > 0.0 && x < 1.0 && y > 0.0 && y < 1.0)) return 0.0;
    ControllerType& c = ctl();
    // Truncation picks the cell: nx 200 and x 0.5 give column 100, and ny 100 and y 0.255 give row
    // 25, at address 100 + 200 * 25 = 5100.
    const unsigned column = static_cast<unsigned>(c.dim.sim.x * x);
    const unsigned row = static_cast<unsigned>(c.dim.sim.y * y);
    return static_cast<double>(
        c.getVoxelValue(static_cast<long long>(column) + static_cast<long long>(c.dim.sim.x) * row));
}

// Samples the four 1-D planes at every static probe's cell, stamped with the
// time of the state they hold (the step wrote the fields of the state it
// started from); each sample goes through a copy of the probe that appends to
// the same signal file. A state that is not finite ends the run first. A signal
// file that cannot be written in full gets one error line on the solver log;
// the run goes on.
template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Solver<fpcompute, fpstore, fusedType, DIM, k>::serveStaticProbes() {
    ControllerType& c = ctl();
    // With no probes, even the state check is skipped.
    if (command_buffer->static_probes.empty()) return;
    // A non-finite state throws here, before any sample is logged.
    _checkState();
    // The samples are written into copies, so the command buffer's probe list is left unchanged.
    std::vector<StaticProbe> probes(command_buffer->static_probes);
    const long long planeSize = static_cast<long long>(c.cells());
    // Plane p of a cell sits p * planeSize values further on. With 4096 cells, probe address 10 in
    // plane 2 reads index 10 + 8192 = 8202.
    auto sample = [&](long long cell, int p) { return static_cast<double>(c.getVoxelValue(cell + p * planeSize)); };
    for (StaticProbe& probe : probes) {
        const long long cell = probe.address;
        probe.density = sample(cell, plane1d::Density);
        probe.vx = sample(cell, plane1d::Velocity);
        probe.temp = sample(cell, plane1d::Temperature);
        probe.pressure = sample(cell, plane1d::Pressure);
        probe.time = _fieldsTime();
        probe.log_value();
        // insert(...).second is true only the first time a path fails, so each failing file is
        // reported once per solver.
        if (!probe.writeError().empty() && failedProbeFiles_.insert(probe.path).second) {
            c.log->error("Static probe file {} could not be written in full: {}; samples from {:.4f} us on may be "
                         "missing",
                         text::quoted(probe.path), probe.writeError(), probe.time);
            // The log is flushed at once, so the error line is on disk even if the run stops
            // later.
            c.log->flush();
        }
    }
}

// These three instantiations are the ones kSolverInstances refers to; an entry added to the table
// also needs its instantiation here.
template class Solver<double, double, double4_32a, 1, 7>;
template class Solver<float, float, float4, 2, 8>;
template class Solver<double, double, double4_32a, 2, 8>;

// ---------------------------------------------------------------------------
// Factory.

namespace {

// Values outside the listed cases fall through to "unknown".
const char* precisionName(precisionMode mode) {
    switch (mode) {
        case float32_4: return "float32_4";
        case double64_4_16a: return "double64_4_16a";
        case double64_4_32a: return "double64_4_32a";
        case float_16: return "float_16";
        case float_32: return "float_32";
        case float_64: return "float_64";
    }
    return "unknown";
}

// A type outside the three cases yields "dimensionless".
const char* dimensionName(SolverType type) {
    switch (type) {
        case Solver1D: return "1-D";
        case Solver2D: return "2-D";
        case Solver3D: return "3-D";
    }
    return "dimensionless";
}

template <class S>
std::unique_ptr<SolverBase> makeSolver(CommandBuffer& cb) {
    // The command buffer is passed by address, and the Solver keeps that pointer, so the buffer
    // must outlive the solver.
    return std::make_unique<S>(&cb);
}

// The instances the system builds: the case's dimension and the two
// precisions that choose each (with a settings string selecting each), the
// log line of its dispatch and its constructor.
struct SolverInstance {
    SolverType type;
    precisionMode compute;
    const char* computeKey;
    precisionMode storage;
    const char* storageKey;
    const char* dispatchLine;
    // This constructs the instance. Its exceptions are caught and reworded by dispatchPrecision.
    std::unique_ptr<SolverBase> (*make)(CommandBuffer&);
    // This estimates what set-up of this instance allocates, without allocating anything.
    SolverMemory (*memory)(const CommandBuffer&);
};

// What initialize_default allocates: the compressed layout of a 2-D run with
// its start-of-step copy and parameter record, or the full layout of a 1-D run.
template <class fpcompute, class fpstore, class fusedType, int DIM>
SolverMemory solverMemory(const CommandBuffer& cb) {
    const dim3 sim = cb.config->dims.sim;
    SolverMemory m;
    // The non-finite scan's buffer is counted for every instance.
    m.stateCheck = fieldscan::NonFiniteScan<fpcompute, fpstore>::bytes();
    if constexpr (DIM == 2) {
        // Saturating products keep a huge nx * ny * nz from wrapping into a small byte count.
        const std::uint64_t cells = saturatingProduct(saturatingProduct(sim.x, sim.y), sim.z);
        using Manager = CompressedMemoryManager<fpstore, fusedType, Pipeline2D::Q, Pipeline2D::kBatchWidth>;
        m.latticeDevice = Manager::deviceBytes(cells);
        m.latticeHost = Manager::hostBytes(cells);
        m.startOfStepCopy = Pipeline2D::StartOfStepCopy<fpstore>::bytesFor(sim);
        m.parameterRecord = control::kParamsBytes;
    } else {
        // The 1-D layout sizes itself from the simulation extent, the settings and
        // kLatticePlanes1D planes.
        m.latticeDevice = MemoryManager<fpstore, fusedType>::deviceBytes(sim, *cb.settings, kLatticePlanes1D);
        m.latticeHost = MemoryManager<fpstore, fusedType>::hostBytes(sim, *cb.settings, kLatticePlanes1D);
    }
    // Every event but "EXT" writes a snapshot.
    bool snapshots = false;
    // Both event lists are scanned. If both are empty, or every event is "EXT", snapshotHost stays
    // unset.
    for (const auto* events : {&cb.config->events, &cb.config->capture_events})
        for (const EventParse& e : *events) snapshots = snapshots || e.name != "EXT";
    // Snapshot bytes use x and y only, with the stored value size of this instance.
    if (snapshots) m.snapshotHost = fieldio::snapshotHostBytes(sim.x, sim.y, DIM, sizeof(fpstore));
    return m;
}

// Every entry has a distinct triple of type, compute and storage, so the first match in each
// search is the only match.
constexpr SolverInstance kSolverInstances[] = {
    {Solver1D, float_64, "double", double64_4_32a, "double4_32a", "Dispatching Solver1D (FP64)",
     &makeSolver<Solver<double, double, double4_32a, 1, 7>>, &solverMemory<double, double, double4_32a, 1>},
    {Solver2D, float_32, "float", float32_4, "float4_32a", "Dispatching Solver2D (FP32)",
     &makeSolver<Solver<float, float, float4, 2, 8>>, &solverMemory<float, float, float4, 2>},
    {Solver2D, float_64, "double", double64_4_32a, "double4_32a", "Dispatching Solver2D (FP64)",
     &makeSolver<Solver<double, double, double4_32a, 2, 8>>, &solverMemory<double, double, double4_32a, 2>},
};

// Why no solver matches: the case's dimension, the settings keys that chose
// the precisions, and the combinations the system builds.
std::string noSolverReason(const CommandBuffer& cb, SolverType type, precisionMode compute, precisionMode storage) {
    // Only the simulation extent is read, to quote the domain in the message.
    const dim3 sim = cb.config->dims.sim;
    std::string supported;
    // The entries are joined with "; ", with no separator before the first.
    for (const SolverInstance& s : kSolverInstances)
        supported += fmt::format("{}{} with compute {} (\"{}\") and DRAM {} (\"{}\")", supported.empty() ? "" : "; ",
                                 dimensionName(s.type), precisionName(s.compute), s.computeKey,
                                 precisionName(s.storage), s.storageKey);
    return fmt::format(
        "No matching solver was dispatched for type={} computeMode={} storageMode={}: a {} case (simulation.domain "
        "{} x {} x {}) with runtime.precision.compute selecting {} and runtime.precision.DRAM selecting {} in "
        "settings file {}. The supported combinations are: {}. A precision string that is not listed selects "
        "float32_4.",
        static_cast<int>(type), static_cast<int>(compute), static_cast<int>(storage), dimensionName(type), sim.x,
        sim.y, sim.z, precisionName(compute), precisionName(storage), text::quoted(cb.settings->source_path),
        supported);
}

}  // namespace

SolverMemory solverSetUpMemory(const CommandBuffer& cb) {
    // Without settings or a case, the estimate is an empty SolverMemory, as it is when no instance
    // matches.
    if (!cb.settings || !cb.config) return {};
    for (const SolverInstance& s : kSolverInstances) {
        // The match uses the same three keys as dispatchPrecision, so the estimate belongs to the
        // instance that dispatch would build.
        if (s.type == cb.config->type && s.compute == cb.settings->precision_modes[ComputeType] &&
            s.storage == cb.settings->precision_modes[DRAMType])
            return s.memory(cb);
    }
    return {};
}

void dispatchPrecision(CommandBuffer& cb, std::unique_ptr<SolverBase>& solver,
                       std::shared_ptr<spdlog::logger>& logger) {
    // Every refusal message starts with this text, followed by ": " and the cause.
    const std::string stageError = "Error dispatching solver. Check Runtime.log";
    // Logs the cause and ends the dispatch with the stage text followed by it.
    bool allocation = false;  // the failure was an allocation (kept as one for the caller)
    // This always throws; each call below ends the dispatch. The cause goes to the logger first,
    // if there is one, and is flushed.
    auto refuse = [&](const std::string& cause) {
        if (logger) {
            logger->error("{}", cause);
            logger->flush();
        }
        // A constructor's allocation failure keeps its type for the caller, while the message is
        // reworded.
        if (allocation) throw device::AllocationError(stageError + ": " + cause);
        throw std::runtime_error(stageError + ": " + cause);
    };
    // This is checked before anything is printed, so a refused dispatch here leaves no partial
    // "Dispatching Solver..." line.
    if (!cb.settings || !cb.config) refuse("Solver dispatch: the command buffer holds no settings or no case");
    const precisionMode compute = cb.settings->precision_modes[ComputeType];
    const precisionMode storage = cb.settings->precision_modes[DRAMType];
    const SolverType type = cb.config->type;
    std::cout << "Dispatching Solver..." << std::flush;

    // The 1-D model has no dynamic-weight step: its update3 would only advance
    // the clock, so snapshots would carry times never simulated.
    if (type == Solver1D && cb.config->dynamicWeights) {
        refuse("A 1-D case cannot run with dynamic weights: the case file's runtime -> solver -> Dynamic_weights is "
               "true, and the 1-D model has only the constant-weight step");
    }

    bool matched = false;
    std::string failure;
    try {
        for (const SolverInstance& s : kSolverInstances) {
            if (s.type != type || s.compute != compute || s.storage != storage) continue;
            if (logger) logger->info("{}", s.dispatchLine);
            // The assignment runs only if make returns. If it throws, the caller's solver is left
            // unchanged.
            solver = s.make(cb);
            matched = true;
            break;
        }
    } catch (const std::exception& e) {
        // This must be set before refuse runs, because refuse reads it to choose the exception
        // type.
        allocation = dynamic_cast<const device::AllocationError*>(&e) != nullptr;
        failure = fmt::format("Solver construction failed for type={} computeMode={} storageMode={}. Reason: {}",
                              static_cast<int>(type), static_cast<int>(compute), static_cast<int>(storage),
                              text::escaped(e.what()));
    }
    // A construction failure is reported before the no-match case, because matched stays false
    // when make throws.
    if (!failure.empty()) refuse(failure);
    if (!matched) refuse(noSolverReason(cb, type, compute, storage));
    // "Done!" is printed only when a solver was built.
    std::cout << "Done!" << std::endl;
}
