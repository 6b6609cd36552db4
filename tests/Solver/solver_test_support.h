// A configured run for the solver tests and benchmarks: the settings and case
// files loaded, the run flags copied into the command buffer and the nine case
// scalars written to constant memory (as the start-up does), then the solver
// created by the factory. Logs go to a fresh folder per run.
#pragma once

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Runtime/ControlSet.h"
#include "Simulation/Physics/GPU/model/constants/constants_host.h"
#include "Simulation/Solver/Solver.h"
#include "Utils/CommandBuffers/CommandBuffer.h"
#include "Utils/Configuration/Config.h"
#include "Utils/Configuration/SettingsConfig.h"
#include "Utils/Configuration/logging.h"
#include "Utils/memory/MemoryManager.h"
#include "platform/device_api.h"
#include "tests/scratch_dir.h"

namespace solvertest {

inline std::string fixture(const std::string& name) {
    return std::string(SOLVER_SOURCE_DIR) + "/tests/fixtures/solver/" + name;
}

// An empty folder `name` under the system's temporary folder.
inline std::string freshDir(const std::string& name) {
    const std::filesystem::path dir = testscratch::root() / "solver_runs" / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string() + "/";
}

using Solver1D64 = Solver<double, double, double4_32a, 1, 7>;
using Solver2D32 = Solver<float, float, float4, 2, 8>;
using Solver2D64 = Solver<double, double, double4_32a, 2, 8>;

// The nine case scalars the start-up copies into constant memory.
inline ModelStartupConstants constantsOf(const Config& c) { return caseConstants(c); }

class SolverRun {
public:
    // Loads the two files; the logs go to `dir`. The test may then change the
    // loaded settings and case before start().
    SolverRun(const std::string& dir, const std::string& caseFile, const std::string& settingsFile = "settings.yaml")
        : dir_(dir) {
        std::filesystem::create_directories(dir_);
        logging::resetFileLoggers();
        startLog_ = logging::createFileLogger("rl", dir_ + "Runtime.log");
        settings = std::make_shared<SettingsConfig>(fixture(settingsFile), startLog_);
        settings->log_path = dir_;
        settings->solver_log = dir_ + "solver.log";
        settings->memory_log = dir_ + "memory_full.log";
        config = std::make_shared<Config>(settings, fixture(caseFile), startLog_);
        cb.settings = settings;
        cb.config = config;
        cb.log = startLog_;
    }
    ~SolverRun() {
        solver.reset();
        logging::resetFileLoggers();
    }
    SolverRun(const SolverRun&) = delete;
    SolverRun& operator=(const SolverRun&) = delete;

    // Start-up copies and constants, then the factory.
    void start() {
        cb.boundary_file = config->boundary_path;
        cb.boundary_normals = config->normal_path;
        cb.DEBUG_SYMBOLS = settings->DEBUG_SYMBOLS;
        cb.verbose_output.store(settings->verbose_output);
        cb.autoset.store(settings->autoset);
        cb.execute = settings->execute;
        cb.runs_per_frame = settings->runs_per_frame;
        if (writeModelStartupConstants(constantsOf(*config)) != cudaSuccess)
            throw std::runtime_error("constant-memory scalars could not be written");
        dispatchPrecision(cb, solver, startLog_);
    }
    // start() and initialize_default().
    void initialize() {
        start();
        solver->initialize_default();
    }

    template <class S>
    S& as() {
        S* s = dynamic_cast<S*>(solver.get());
        if (!s) throw std::logic_error("the run holds another solver instance");
        return *s;
    }

    const std::string& dir() const { return dir_; }
    std::string solverLog() const {
        std::ifstream in(dir_ + "solver.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::shared_ptr<SettingsConfig> settings;
    std::shared_ptr<Config> config;
    CommandBuffer cb;
    std::unique_ptr<SolverBase> solver;

private:
    std::string dir_;
    std::shared_ptr<spdlog::logger> startLog_;
};

// Host copy of `count` values of type T at a device (or host) address.
template <class T>
std::vector<T> download(const void* source, std::size_t count) {
    std::vector<T> v(count);
    if (cudaMemcpy(v.data(), source, count * sizeof(T), cudaMemcpyDefault) != cudaSuccess)
        throw std::runtime_error("download failed");
    return v;
}

// The 1-D populations the next step reads: f_0..f_6 then g_0..g_6, cells in order.
inline std::vector<double> populations1D(Solver1D64& s) {
    auto& memory = static_cast<MemoryManager<double, double4_32a>&>(*s.controller->memManager);
    return download<double>(memory.hostPtr.dist.data, 14 * s.controller->cells());
}
inline void setPopulations1D(Solver1D64& s, const std::vector<double>& v) {
    auto& memory = static_cast<MemoryManager<double, double4_32a>&>(*s.controller->memManager);
    cudaMemcpy(memory.hostPtr.dist.data, v.data(), v.size() * sizeof(double), cudaMemcpyDefault);
}

}  // namespace solvertest
