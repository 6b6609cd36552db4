// The solver of one lattice model and precision: a thin front over its
// controller, behind the interface SolverBase; and the factory that picks the
// instance for a configured case.
//
// Instances: Solver<double, double, double4_32a, 1, 7> (1-D),
// Solver<float, float, float4, 2, 8> and Solver<double, double, double4_32a, 2, 8> (2-D).
#pragma once

#include <spdlog/spdlog.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>

#include "Simulation/Solver/Controller.h"
#include "Simulation/Solver/SolverBase.h"
#include "Utils/CommandBuffers/CommandBuffer.h"

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
class Solver : public SolverBase {
public:
    using ControllerType = Controller<fpcompute, fpstore, fusedType, DIM, k>;

    std::unique_ptr<ControllerType> controller;
    bool initialized = false;
    CommandBuffer* command_buffer = nullptr;
    bool measure = false;
    double start_time = 0.0;  // seconds

    explicit Solver(CommandBuffer* command_buffer);
    ~Solver() override;

    void update() override;   // one frame of full-layout steps (no run calls it)
    void update2() override;  // one frame: runs_per_frame constant-weight steps (2-D), or one 1-D step
    void update3() override;  // one frame: runs_per_frame dynamic-weight steps (2-D)
    void finalize() override;
    void exportFields() override;
    void exportFields(std::string name) override;
    void dispatchUpdate() override;
    void sync() override;
    void get_field_buffer() override;
    void getField(int id, std::string name) override;
    void getFieldPlot(int id) override;
    void updateRequest() override;
    double getVoxelValue(long long address) override;
    double getSolverTime() override;
    CommandBuffer* getCommandBufferPtr() override;
    void initialize() override;
    void initialize_default() override;
    double requestDataAt(double x, double y) override;
    void serveStaticProbes() override;
    // The snapshot's "time" is the solver time of the state the field planes
    // hold: one step before the published time once the solver has stepped.
    std::optional<SnapshotSummary> exportSnapshot(std::string name) override;

    void initializeNoBuffer();

private:
    ControllerType& ctl();
    std::shared_ptr<spdlog::logger> _createSolverLog();
    void _publishTime();
    double _fieldsTime();
    // After the run's first 2-D step: a state that is not a finite number ends
    // the run with its cell count and the case keys that shaped it.
    void _checkFirstStep();
    // At a frame end (2-D) or a probe or snapshot sample (1-D): a state that is
    // not a finite number outside the body ends the run, naming its time, its
    // step, the count, the first such cell and the case keys that shaped it.
    void _checkState();

    std::set<std::string> failedProbeFiles_;  // signal files already reported on the solver log
    bool firstStepChecked_ = false;
};

// The timing line of a 2-D constant-weight frame: step kernel and exchange
// times (whole microseconds, labelled ms) and the kernel's lattice-update rate
// over `cells` cells. Leaves `out` in fixed notation with two decimals.
void printTimingLine(std::ostream& out, float kernel, float sync, std::uint32_t cells);

// Bytes the solver that dispatchPrecision would build for the case and
// settings in `cb` allocates in initialize_default (the lattice's device
// buffers and their host twins, the start-of-step copy and the parameter
// record of 2-D runs, the state check's tally), and the host buffers of
// each snapshot the case's events write. All zero for a combination that no
// solver takes.
struct SolverMemory {
    std::uint64_t latticeDevice = 0;
    std::uint64_t latticeHost = 0;
    std::uint64_t startOfStepCopy = 0;
    std::uint64_t parameterRecord = 0;
    std::uint64_t stateCheck = 0;
    std::uint64_t snapshotHost = 0;
};
SolverMemory solverSetUpMemory(const CommandBuffer& cb);

// Creates the solver for the case's dimension and the settings' compute and
// storage precisions into `solver`. Throws std::runtime_error("Error
// dispatching solver. Check Runtime.log") when no instance matches or its
// construction fails, and refuses a 1-D case that asks for dynamic weights.
void dispatchPrecision(CommandBuffer& cb, std::unique_ptr<SolverBase>& solver,
                       std::shared_ptr<spdlog::logger>& logger);
