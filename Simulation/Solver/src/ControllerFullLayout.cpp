// The full layout (MemoryManager): two population arrays and the settings'
// field planes, exchanged once per step. It holds the 1-D model in every 1-D
// run, and the 2-D model on the full-layout path (the solver's initialize,
// which no run calls). The 1-D model also takes the operations of every run's
// path (initialize_default, step_async2, step_async3, step_synchronize2) in
// its own way; the 2-D full layout refuses them.
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "Simulation/Physics/GPU/kernels/launch_entries.h"
#include "Simulation/Physics/GPU/kernels/launch_entries_full_layout.h"
#include "Simulation/Solver/Controller.h"
#include "Simulation/Solver/src/ControllerLayout.h"
#include "Utils/Configuration/Config.h"
#include "Utils/Configuration/SettingsConfig.h"
#include "Utils/memory/MemoryManager.h"

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
class Controller<fpcompute, fpstore, fusedType, DIM, k>::FullLayout final : public control::ControllerLayout {
public:
    explicit FullLayout(Controller& controller) : c_(controller) {}

    // ---- Set-up

    // The full-layout kernels use no shared tables: any block the device takes.
    std::string launchProblem(unsigned long long threads) const override {
        using T = fpcompute;
        using U = fusedType;
        control::KernelLimit limit;
        if constexpr (DIM == 2) {
            namespace m = Pipeline2D::launch::max_threads;
            limit.take(m::init_kernel_dual<T, T, U, Pipeline2D::Q, false>(), "init_kernel_dual (full layout)");
            limit.take(m::main_kernel_dual<T, T, U, Pipeline2D::Q, false>(), "main_kernel_dual (full layout)");
        } else {
            namespace m = Pipeline1D::launch::max_threads;
            limit.take(m::init_kernel_dual<T, T, U, Pipeline1D::Q, false>(), "init_kernel_dual");
            limit.take(m::main_kernel_dual<T, T, U, Pipeline1D::Q, false>(), "main_kernel_dual");
            limit.take(m::main_kernel_dual<T, T, U, Pipeline1D::Q, true>(), "main_kernel_dual (debug)");
        }
        return limit.problem(threads);
    }

    std::uint64_t deviceBytes() const override {
        const std::uint64_t lattice =
            MemoryManager<fpstore, fusedType>::deviceBytes(c_.dim.sim, *c_.command_buffer->settings, planes());
        // Only the 2-D full layout uploads the parameter record.
        return saturatingSum({lattice, DIM == 2 ? control::kParamsBytes : 0,
                              fieldscan::NonFiniteScan<fpcompute, fpstore>::bytes()});
    }

    std::uint64_t hostBytes() const override {
        return MemoryManager<fpstore, fusedType>::hostBytes(c_.dim.sim, *c_.command_buffer->settings, planes());
    }

    std::shared_ptr<spdlog::logger> memoryLog() const override {
        return fullLayoutMemoryLog(*c_.command_buffer->settings);
    }

    // The 1-D kernels take the case's record by value at each launch; the 2-D
    // full-layout kernels read a device copy.
    void placeParams() override {
        if constexpr (DIM == 1)
            c_.paramsBuffer = &c_.command_buffer->config->params;
        else
            c_._uploadParams();
    }

    void allocateLattice() override {
        CommandBuffer& cb = *c_.command_buffer;
        auto full = std::make_unique<MemoryManager<fpstore, fusedType>>(c_.dim.sim, cb.settings, planes());
        memory_ = full.get();
        c_.memManager = std::move(full);
        c_.device_pointer = static_cast<Variables<fusedType, fusedType>*>(c_.memManager->getDevicePointer());
        cb.variables = c_.memManager->getDevicePointer();
        c_.planes_ = static_cast<std::uint64_t>(cb.settings->n_fields);
    }

    // ---- Initial state

    // The 1-D initial state of every 1-D run: the pulse, then one buffer exchange.
    void initialState() override {
        if constexpr (DIM == 2) {
            refuse("_initializeSimulation2");
        } else {
            const SolverParams record = *c_.paramsBuffer;
            // Kept: the 1-D set-up's console output includes the case's beta, on a line of its own.
            std::cout << record.beta << std::endl;
            Pipeline1D::launch::init_kernel_dual<fpcompute, fpstore, fusedType, q, false>(
                c_.sim, c_.dim.sim, static_cast<Variables<fusedType, fusedType>*>(c_.command_buffer->variables),
                record);
            cudaDeviceSynchronize();
            c_._checkInitialization("the 1-D initialisation kernel");
            c_.step_synchronize();
        }
    }

    void initialStateFull() override {
        if constexpr (DIM == 2) {
            // The kernel writes both population arrays and both field arrays.
            Pipeline2D::launch::init_kernel_dual<fpcompute, fpstore, fusedType, q, false>(
                c_.sim, c_.dim.sim, c_.device_pointer, c_.paramsBuffer);
        } else {
            Pipeline1D::launch::init_kernel_dual<fpcompute, fpstore, fusedType, q, false>(
                c_.sim, c_.dim.sim, c_.device_pointer, *c_.paramsBuffer);
        }
        cudaDeviceSynchronize();
        c_._checkInitialization(DIM == 1 ? "the 1-D initialisation kernel"
                                         : "the 2-D full-layout initialisation kernel");
        c_.memManager->swapBuffers();
    }

    // ---- Steps

    bool fieldsLagTheClock() const override { return true; }

    // The 1-D step with its debug instance on request (no run calls it).
    void launchConstantWeightStep(bool debug) override {
        if constexpr (DIM == 2) {
            (void)debug;
            refuse("step_async2");
        } else {
            const SolverParams record = *c_.paramsBuffer;
            if (debug)
                Pipeline1D::launch::main_kernel_dual<fpcompute, fpstore, fusedType, q, true>(
                    c_.sim, c_.dim.sim, c_.device_pointer, record);
            else
                Pipeline1D::launch::main_kernel_dual<fpcompute, fpstore, fusedType, q, false>(
                    c_.sim, c_.dim.sim, c_.device_pointer, record);
        }
    }

    // The 1-D model has no dynamic-weight kernel: its step only moves the clock.
    void launchDynamicWeightStep(bool debug) override {
        (void)debug;
        if constexpr (DIM == 2) refuse("step_async3");
    }

    void launchFullStep() override {
        if constexpr (DIM == 2)
            Pipeline2D::launch::main_kernel_dual<fpcompute, fpstore, fusedType, q, false>(
                c_.sim, c_.dim.sim, c_.device_pointer, c_.paramsBuffer);
        else
            Pipeline1D::launch::main_kernel_dual<fpcompute, fpstore, fusedType, q, false>(
                c_.sim, c_.dim.sim, c_.device_pointer, c_.solver_params);
    }

    // ---- Exchanges

    // 1-D: the wait and the error check of a step, which raises `end`.
    void exchange() override {
        if constexpr (DIM == 2) {
            refuse("step_synchronize2");
        } else {
            cudaDeviceSynchronize();
            const cudaError_t e = cudaGetLastError();
            if (e != cudaSuccess) c_._reportStepError(e, "the 1-D step");
        }
    }

    void exchangeFull() override {
        c_.memManager->swapBuffers();
        // The 2-D full-layout step writes its fields into the second field array
        // (pressure and Mach number, and the multiplier cache in planes of its own):
        // the next step reads them from the first.
        if constexpr (DIM == 2) memory_->swapFieldBuffers();
    }

private:
    static constexpr LatticePlanes planes() { return DIM == 1 ? kLatticePlanes1D : kLatticePlanes2DFull; }

    [[noreturn]] static void refuse(const char* operation) {
        throw std::logic_error(std::string(operation) +
                               ": this controller has the full layout (initialize); the compressed-layout "
                               "operations need a controller set up by initialize_default");
    }

    Controller& c_;
    MemoryManager<fpstore, fusedType>* memory_ = nullptr;  // the controller's memManager
};

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::_chooseFullLayout() {
    layout_ = std::make_unique<FullLayout>(*this);
}

#define SOLVER_CONTROLLER_FULL_LAYOUT(fpc, fps, ft, D, K)      \
    template class Controller<fpc, fps, ft, D, K>::FullLayout; \
    template void Controller<fpc, fps, ft, D, K>::_chooseFullLayout();
SOLVER_CONTROLLER_INSTANCES(SOLVER_CONTROLLER_FULL_LAYOUT)
