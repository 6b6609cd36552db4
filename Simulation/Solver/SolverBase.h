// The solver interface the runtime and the events drive a simulation through.
// One frame per update call; field access and snapshots between frames.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "Simulation/Solver/SnapshotSummary.h"
#include "Utils/CommandBuffers/CommandBuffer.h"

// A state that is not a finite number: it ends the run wherever it is found,
// also when a snapshot's check finds it (the event pass passes it on instead of
// taking it for a snapshot that failed while the run goes on).
struct StateNotFinite : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class SolverBase {
public:
    double* solverTime;                      // the command buffer's solver time (microseconds)
    CommandBuffer* commandBuffer = nullptr;  // never set; instances keep their own pointer

    explicit SolverBase(CommandBuffer* command_buffer) : solverTime(&command_buffer->solverTime) {}
    SolverBase(const SolverBase&) = delete;
    SolverBase& operator=(const SolverBase&) = delete;
    virtual ~SolverBase() {}

    virtual void update() = 0;   // one frame of full-layout steps
    virtual void update2() = 0;  // one frame of the constant-weight model
    virtual void update3() = 0;  // one frame of the dynamic-weight model
    virtual void finalize() = 0; // raises the command buffer's end flag
    virtual void exportFields() = 0;
    virtual void exportFields(std::string name) = 0;  // HDF5 snapshot to `name`
    virtual void dispatchUpdate() = 0;
    virtual void sync() = 0;
    virtual void get_field_buffer() = 0;
    virtual void getField(int id, std::string name) = 0;
    virtual void getFieldPlot(int id) = 0;
    virtual void updateRequest() = 0;
    virtual double getVoxelValue(long long address) = 0;
    virtual double getSolverTime() = 0;  // microseconds
    virtual CommandBuffer* getCommandBufferPtr() = 0;
    virtual void initialize() = 0;
    virtual void initialize_default() = 0;
    virtual double requestDataAt(double x, double y) = 0;
    virtual void serveStaticProbes() = 0;

    // The HDF5 snapshot of exportFields(name), with what it holds; a solver
    // that cannot tell returns nothing.
    virtual std::optional<SnapshotSummary> exportSnapshot(std::string name) {
        exportFields(std::move(name));
        return std::nullopt;
    }
};
