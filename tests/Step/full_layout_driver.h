// Test driver of whole 2-D steps on the full layout: the real full-layout
// memory manager (98 population planes, 8 field planes) and the real launch
// entries, run through the full-layout sequence (step kernel, wait, population
// exchange, field exchange, check). Used by the full-layout tests and the
// full-layout benchmark.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Simulation/Physics/GPU/kernels/launch_entries_full_layout.h"
#include "Simulation/Physics/GPU/model/constants/constants_host.h"
#include "Simulation/Physics/GPU/model/generics/types.h"
#include "Utils/Configuration/SettingsConfig.h"
#include "Utils/Configuration/logging.h"
#include "Utils/LaunchConfig.h"
#include "Utils/memory/MemoryManager.h"
#include "Utils/physics_typedefs.h"
#include "platform/device_api.h"
#include "tests/Step/step_driver.h"

namespace steptest {

template <class T>
class FullRun {
public:
    using U = storage_vector_t<T>;
    using Manager = MemoryManager<T, U>;
    static constexpr int kFields = 8;

    // dir: a writable folder for the logs; the gas variables of values.params
    // are uploaded and the record's `var` names their device copy.
    FullRun(const std::string& dir, unsigned W, unsigned H, const CaseValues& values, dim3 threads = dim3(16, 8, 1))
        : dir_(dir), grid_(W, H, 1), values_(values) {
        std::filesystem::create_directories(dir_);
        logging::resetFileLoggers();
        startLog_ = logging::createFileLogger("rl", dir_ + "Runtime.log");
        settings_ = std::make_shared<SettingsConfig>(fixture("settings.yaml"), startLog_);
        settings_->log_path = dir_;
        settings_->memory_log = dir_ + "memory_full.log";
        settings_->n_dist = 98;
        settings_->n_fields = kFields;
        memory_ = std::make_unique<Manager>(grid_, settings_, kLatticePlanes2DFull);
        table_ = static_cast<Variables<U, U>*>(memory_->getDevicePointer());
        if (cudaMalloc(reinterpret_cast<void**>(&gas_), 8 * sizeof(double)) != cudaSuccess ||
            cudaMalloc(reinterpret_cast<void**>(&params_), sizeof(SolverParams)) != cudaSuccess)
            throw std::runtime_error("parameter record allocation failed");
        setParams(values_.params);
        if (writeModelStartupConstants(values_.constants) != cudaSuccess)
            throw std::runtime_error("constant-memory scalars could not be written");
        setThreads(threads);
    }
    ~FullRun() {
        cudaFree(params_);
        cudaFree(gas_);
        memory_.reset();
        logging::resetFileLoggers();
    }
    FullRun(const FullRun&) = delete;
    FullRun& operator=(const FullRun&) = delete;

    void setThreads(dim3 threads) { sim_ = getLaunchConfig(grid_, threads); }
    dim3 grid() const { return grid_; }
    unsigned cells() const { return grid_.x * grid_.y; }
    Manager& memory() { return *memory_; }
    const LaunchConfig& launchConfig() const { return sim_; }

    // Replaces the parameter record (and its gas variables) the kernels read.
    void setParams(const SolverParams& p) {
        values_.params = p;
        cudaMemcpy(gas_, p.variables, sizeof(p.variables), cudaMemcpyHostToDevice);
        SolverParams onDevice = p;
        onDevice.var = gas_;
        cudaMemcpy(params_, &onDevice, sizeof(SolverParams), cudaMemcpyHostToDevice);
    }

    // The initial state: initialisation kernel, wait, check, population exchange.
    void initialise() {
        Pipeline2D::launch::init_kernel_dual<T, T, U, 49, false>(sim_, grid_, table_, params_);
        cudaDeviceSynchronize();
        check();
        memory_->swapBuffers();
    }

    // One step: step kernel, wait, population and field exchanges, check.
    void step(bool debug = false) {
        if (debug) {
            if constexpr (std::is_same_v<T, double>)
                Pipeline2D::launch::main_kernel_dual<T, T, U, 49, true>(sim_, grid_, table_, params_);
            else
                throw std::logic_error("the full-layout debug step exists in the double build only");
        } else {
            Pipeline2D::launch::main_kernel_dual<T, T, U, 49, false>(sim_, grid_, table_, params_);
        }
        cudaDeviceSynchronize();
        memory_->swapBuffers();
        memory_->swapFieldBuffers();
        check();
    }

    const std::vector<cudaError_t>& errors() const { return errors_; }

    // Population plane q (0-97) of the array the next step reads.
    std::vector<T> population(int q) const { return download(plane(memory_->hostPtr.dist, q), cells()); }
    void setPopulation(int q, const std::vector<T>& v) { upload(plane(memory_->hostPtr.dist, q), v); }
    // Every population plane, f then g (98 * cells values).
    std::vector<T> allPopulations() const {
        return download(plane(memory_->hostPtr.dist, 0), static_cast<std::size_t>(98) * cells());
    }
    // Field plane p (0-7) of the read copy (the fields the last step wrote).
    std::vector<T> field(int p) const { return download(plane(memory_->hostPtr.fields, p), cells()); }
    void setField(int p, const std::vector<T>& v) { upload(plane(memory_->hostPtr.fields, p), v); }
    std::vector<T> fieldsAll() const {
        return download(plane(memory_->hostPtr.fields, 0), static_cast<std::size_t>(kFields) * cells());
    }

private:
    T* plane(const Buffer<U>& b, int p) const {
        return reinterpret_cast<T*>(b.data) + static_cast<std::ptrdiff_t>(p) * cells();
    }
    std::vector<T> download(const T* device, std::size_t count) const {
        std::vector<T> v(count);
        cudaMemcpy(v.data(), device, count * sizeof(T), cudaMemcpyDeviceToHost);
        return v;
    }
    void upload(T* device, const std::vector<T>& v) {
        cudaMemcpy(device, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice);
    }
    void check() {
        const cudaError_t e = cudaGetLastError();
        if (e != cudaSuccess) errors_.push_back(e);
    }

    std::string dir_;
    dim3 grid_;
    CaseValues values_;
    std::shared_ptr<spdlog::logger> startLog_;
    std::shared_ptr<SettingsConfig> settings_;
    std::unique_ptr<Manager> memory_;
    Variables<U, U>* table_ = nullptr;
    double* gas_ = nullptr;
    SolverParams* params_ = nullptr;
    LaunchConfig sim_;
    std::vector<cudaError_t> errors_;
};

}  // namespace steptest
