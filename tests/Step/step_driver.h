// Test driver of whole 2-D steps: the real compressed layout and the real launch
// entries, run through the controller's exchange sequence of a step (step
// kernel, wait, check, ring-1 exchange, five streaming passes each followed by
// a wait and an exchange, field-stack exchange, check). Used by the step tests
// and the step benchmark.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "Simulation/Physics/GPU/kernels/launch_entries.h"
#include "Simulation/Physics/GPU/model/constants/constants_host.h"
#include "Simulation/Physics/GPU/model/generics/types.h"
#include "Simulation/Solver/src/StepSequence.h"
#include "Utils/CommandBuffers/CommandBuffer.h"
#include "Utils/Configuration/Config.h"
#include "Utils/Configuration/SettingsConfig.h"
#include "Utils/Configuration/logging.h"
#include "Utils/LaunchConfig.h"
#include "Utils/memory/CompressedMemoryManager.h"
#include "Utils/physics_typedefs.h"
#include "platform/device_api.h"

namespace steptest {

inline std::string fixture(const std::string& name) {
    return std::string(SOLVER_SOURCE_DIR) + "/tests/fixtures/step/" + name;
}

enum class Weights { Constant, Dynamic };

// Case values of a run that the kernels read: the parameter record and the nine
// constant-memory scalars. Defaults: a periodic lattice with no boundaries.
struct CaseValues {
    SolverParams params{};
    ModelStartupConstants constants{};
    std::string maskFile;     // boundary mask file ("" for none)
    std::string normalsFile;  // boundary normals file
    CaseValues() {
        params.beta = 0.9;
        params.trigger = 1e-4;
        params.trigger2 = 1.5;
        params.trigger3 = 1.0;
        params.P_RATIO = 1.0;
        params.T_RATIO = 1.0;
        params.width = 1;
        params.height = 1;
        constants.beta_relaxation = 0.9;
        constants.scale_of_bc = 1.0;
        constants.boundary_enable = false;
        constants.default_boundary = true;
        constants.v_inf_x = 0.0;
        constants.T_MAX = 0.697954;
    }
};

// One lattice of W x H cells in precision T (float: float4 planes; double:
// double4 planes), initialised or set by the test, stepped by the sequence.
template <class T>
class StepRun {
public:
    using U = storage_vector_t<T>;
    using Manager = CompressedMemoryManager<T, U, 49, 8>;
    using Table = SystemVariables<U, 49, 8>;

    // dir: a writable folder for the logs; threads: the block shape.
    StepRun(const std::string& dir, unsigned W, unsigned H, const CaseValues& values, dim3 threads = dim3(16, 8, 1))
        : dir_(dir), grid_(W, H, 1), values_(values), copy_(dim3(W, H, 1)) {
        std::filesystem::create_directories(dir_);
        logging::resetFileLoggers();
        startLog_ = logging::createFileLogger("rl", dir_ + "Runtime.log");
        settings_ = std::make_shared<SettingsConfig>(fixture("settings.yaml"), startLog_);
        settings_->log_path = dir_;
        config_ = std::make_shared<Config>(settings_, fixture("case2d.yaml"), startLog_);
        config_->dims.sim = grid_;
        cb_.settings = settings_;
        cb_.config = config_;
        cb_.boundary_file = values.maskFile;
        cb_.boundary_normals = values.normalsFile;
        memory_ = std::make_unique<Manager>(cb_);
        memory_->getDevicePointer();
        table_ = static_cast<Table*>(memory_->getDevicePointer());
        if (cudaMalloc(reinterpret_cast<void**>(&params_), sizeof(SolverParams)) != cudaSuccess)
            throw std::runtime_error("parameter record allocation failed");
        cudaMemcpy(params_, &values_.params, sizeof(SolverParams), cudaMemcpyHostToDevice);
        if (writeModelStartupConstants(values_.constants) != cudaSuccess)
            throw std::runtime_error("constant-memory scalars could not be written");
        setThreads(threads);
    }
    ~StepRun() {
        cudaFree(params_);
        memory_.reset();
        logging::resetFileLoggers();
    }
    StepRun(const StepRun&) = delete;
    StepRun& operator=(const StepRun&) = delete;

    void setThreads(dim3 threads) { sim_ = getLaunchConfig(grid_, threads); }
    dim3 grid() const { return grid_; }
    unsigned cells() const { return grid_.x * grid_.y; }
    Manager& memory() { return *memory_; }
    Table* table() { return table_; }

    // The initial state: initialisation kernel (the equilibrium of the given
    // weight model), then one exchange sequence.
    void initialise(Weights weights = Weights::Constant) {
        Pipeline2D::launch::init_kernel_dual<T, T, U, 49, 8, false>(sim_, grid_, table_, params_,
                                                                    weights == Weights::Dynamic);
        exchangeSequence();
    }

    // One step of the chosen model: step kernel, then the exchange sequence.
    void step(Weights weights, bool debug = false) {
        launchStepKernel(weights, debug);
        exchangeSequence();
    }

    // Errors found at the checks of the exchange sequences so far.
    const std::vector<cudaError_t>& errors() const { return errors_; }

    // The exchange sequence that follows a step kernel (or the initialisation):
    // the controller's own sequence, with the errors it finds collected here.
    void exchangeSequence() {
        control::step_synchronize2<T, U>(sim_, grid_, *memory_, table_,
                                         [this](cudaError_t e) { errors_.push_back(e); });
    }

    // Host copies of planes: population plane q (0-97) and field plane p of the
    // read copy (the stack the last step wrote).
    std::vector<T> population(int q) const { return download(memory_->deviceVariables.dist[q].data); }
    std::vector<T> field(int p) const {
        std::vector<T> all(static_cast<std::size_t>(7) * cells());
        cudaMemcpy(all.data(), memory_->getDeviceFieldData(), all.size() * sizeof(T), cudaMemcpyDeviceToHost);
        return std::vector<T>(all.begin() + static_cast<std::ptrdiff_t>(p) * cells(),
                              all.begin() + static_cast<std::ptrdiff_t>(p + 1) * cells());
    }
    std::vector<T> fieldsAll() const {
        std::vector<T> all(static_cast<std::size_t>(7) * cells());
        cudaMemcpy(all.data(), memory_->getDeviceFieldData(), all.size() * sizeof(T), cudaMemcpyDeviceToHost);
        return all;
    }
    // Field plane p of the write copy (what a step kernel launched alone wrote).
    std::vector<T> writtenField(int p) const {
        std::vector<T> all(static_cast<std::size_t>(7) * cells());
        cudaMemcpy(all.data(), memory_->deviceVariables.fieldBuffer.data, all.size() * sizeof(T),
                   cudaMemcpyDeviceToHost);
        return std::vector<T>(all.begin() + static_cast<std::ptrdiff_t>(p) * cells(),
                              all.begin() + static_cast<std::ptrdiff_t>(p + 1) * cells());
    }
    void setWrittenField(int p, const std::vector<T>& v) {
        T* base = reinterpret_cast<T*>(memory_->deviceVariables.fieldBuffer.data) + static_cast<std::ptrdiff_t>(p) * cells();
        cudaMemcpy(base, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice);
    }
    // Staging slot j (0-15).
    std::vector<T> staging(int j) const { return download(memory_->deviceVariables.distBuffer[j].data); }
    void setStaging(int j, const std::vector<T>& v) { upload(memory_->deviceVariables.distBuffer[j].data, v); }
    // The step kernel of the chosen model alone, without the exchanges.
    void kernelOnly(Weights weights, bool debug = false) {
        launchStepKernel(weights, debug);
        cudaDeviceSynchronize();
        check();
    }
    void initKernelOnly(Weights weights = Weights::Constant) {
        Pipeline2D::launch::init_kernel_dual<T, T, U, 49, 8, false>(sim_, grid_, table_, params_,
                                                                    weights == Weights::Dynamic);
        cudaDeviceSynchronize();
        check();
    }
    const LaunchConfig& launchConfig() const { return sim_; }
    // Replaces the parameter record the kernels read.
    void setParams(const SolverParams& p) {
        values_.params = p;
        cudaMemcpy(params_, &p, sizeof(SolverParams), cudaMemcpyHostToDevice);
    }

    void setPopulation(int q, const std::vector<T>& v) { upload(memory_->deviceVariables.dist[q].data, v); }
    void setField(int p, const std::vector<T>& v) {
        T* base = static_cast<T*>(memory_->getDeviceFieldData()) + static_cast<std::ptrdiff_t>(p) * cells();
        cudaMemcpy(base, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice);
    }
    void setMask(const std::vector<std::int32_t>& words) {
        cudaMemcpy(memory_->deviceVariables.boundary_mask.data, words.data(), words.size() * sizeof(std::int32_t),
                   cudaMemcpyHostToDevice);
    }
    // Every population plane, f then g, in one vector (98 * cells values).
    std::vector<T> allPopulations() const {
        std::vector<T> all;
        all.reserve(static_cast<std::size_t>(98) * cells());
        for (int q = 0; q < 98; ++q) {
            const std::vector<T> p = population(q);
            all.insert(all.end(), p.begin(), p.end());
        }
        return all;
    }

private:
    void launchStepKernel(Weights weights, bool debug) {
        if (weights == Weights::Constant) {
            if (debug)
                Pipeline2D::launch::main_kernel_dual<T, T, U, 49, 8, true>(sim_, grid_, table_, params_, copy_);
            else
                Pipeline2D::launch::main_kernel_dual<T, T, U, 49, 8, false>(sim_, grid_, table_, params_, copy_);
        } else {
            if (debug)
                Pipeline2D::launch::main_kernel_dynw_mb<T, T, U, 49, 8, true>(sim_, grid_, table_, params_, copy_);
            else
                Pipeline2D::launch::main_kernel_dynw_mb<T, T, U, 49, 8, false>(sim_, grid_, table_, params_, copy_);
        }
    }

    void check() {
        const cudaError_t e = cudaGetLastError();
        if (e != cudaSuccess) errors_.push_back(e);
    }
    std::vector<T> download(const void* device) const {
        std::vector<T> v(cells());
        cudaMemcpy(v.data(), device, v.size() * sizeof(T), cudaMemcpyDeviceToHost);
        return v;
    }
    void upload(void* device, const std::vector<T>& v) {
        cudaMemcpy(device, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice);
    }

    std::string dir_;
    dim3 grid_;
    CaseValues values_;
    Pipeline2D::StartOfStepCopy<T> copy_;
    std::shared_ptr<spdlog::logger> startLog_;
    std::shared_ptr<SettingsConfig> settings_;
    std::shared_ptr<Config> config_;
    CommandBuffer cb_;
    std::unique_ptr<Manager> memory_;
    Table* table_ = nullptr;
    SolverParams* params_ = nullptr;
    LaunchConfig sim_;
    std::vector<cudaError_t> errors_;
};

}  // namespace steptest
