// The compressed layout of every 2-D run: 49 velocities with 2 x 8 staging
// planes and seven field planes (CompressedMemoryManager). A step is one step
// kernel followed by the exchange sequence of StepSequence.h; the initial
// state is the initialisation kernel followed by the same sequence.
#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "Simulation/Physics/GPU/kernels/launch_entries.h"
#include "Simulation/Physics/GPU/kernels/start_of_step_copy.h"
#include "Simulation/Solver/Controller.h"
#include "Simulation/Solver/src/ControllerLayout.h"
#include "Simulation/Solver/src/StepSequence.h"
#include "Utils/Configuration/Config.h"
#include "Utils/Configuration/SettingsConfig.h"
#include "Utils/Configuration/input_files.h"
#include "Utils/Console/escape.h"
#include "Utils/memory/CompressedMemoryManager.h"

// Compressed-layout strategy for a 2-D controller. It reaches its controller's members through c_,
// allocates the compressed memory manager and its own start-of-step copy, and launches the
// initialisation and step kernels. The full-layout operations throw logic_error.
template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
class Controller<fpcompute, fpstore, fusedType, DIM, k>::CompressedLayout final : public control::ControllerLayout {
    // A compile-time check keeps this layout out of 1-D instantiations.
    static_assert(DIM == 2, "the 1-D model has no compressed layout");

public:
    explicit CompressedLayout(Controller& controller) : c_(controller) {}

    // ---- Set-up

    std::string launchProblem(unsigned long long threads) const override {
        // The kernel set is that of the 2-D compressed case. The thread-count rules are checked
        // before the kernel limits, and only the first failing rule is returned.
        const bool dynamicWeights = c_.command_buffer->config->dynamicWeights;
        namespace m = Pipeline2D::launch::max_threads;
        using Pipeline2D::kBatchWidth;
        using T = fpcompute;
        using U = fusedType;
        control::KernelLimit limit;
        limit.take(m::init_kernel_dual<T, T, U, Pipeline2D::Q, kBatchWidth, false>(), "init_kernel_dual");
        limit.take(m::stream_sync<T, T, U, Pipeline2D::Q, kBatchWidth, false>(), "stream_sync");
        if (dynamicWeights) {
            limit.take(m::main_kernel_dynw_mb<T, T, U, Pipeline2D::Q, kBatchWidth, false>(), "main_kernel_dynw_mb");
            limit.take(m::main_kernel_dynw_mb<T, T, U, Pipeline2D::Q, kBatchWidth, true>(),
                       "main_kernel_dynw_mb (debug)");
        } else {
            limit.take(m::main_kernel_dual<T, T, U, Pipeline2D::Q, kBatchWidth, false>(), "main_kernel_dual");
            limit.take(m::main_kernel_dual<T, T, U, Pipeline2D::Q, kBatchWidth, true>(), "main_kernel_dual (debug)");
        }
        // The step kernels' shared tables need a thread per velocity, and the
        // dynamic-weight kernel's weight table a column per thread.
        if (threads < static_cast<unsigned long long>(Pipeline2D::Q))
            return fmt::format("the 2-D step kernels need at least {} threads per block", Pipeline2D::Q);
        if (dynamicWeights && threads > WEIGHT_COLUMNS)
            return fmt::format("the dynamic-weight step kernel takes at most {} threads per block", WEIGHT_COLUMNS);
        return limit.problem(threads);
    }

    std::uint64_t deviceBytes() const override {
        // Sums the lattice, the start-of-step copy, the parameter record and the non-finite scan
        // buffer.
        return saturatingSum({CompressedMemoryManager<fpstore, fusedType, q, k>::deviceBytes(latticeCells()),
                              Pipeline2D::StartOfStepCopy<fpstore>::bytesFor(c_.dim.sim), control::kParamsBytes,
                              fieldscan::NonFiniteScan<fpcompute, fpstore>::bytes()});
    }

    std::uint64_t hostBytes() const override {
        return CompressedMemoryManager<fpstore, fusedType, q, k>::hostBytes(latticeCells());
    }

    std::shared_ptr<spdlog::logger> memoryLog() const override {
        return compressedMemoryLog(*c_.command_buffer->settings);
    }

    // The compressed layout keeps its parameters on the device through the controller's
    // _uploadParams.
    void placeParams() override { c_._uploadParams(); }

    void allocateLattice() override {
        CommandBuffer& cb = *c_.command_buffer;
        // The mask file is opened only to refuse before anything is allocated when the case needs
        // it.
        if (cb.config->placesMaskBody()) {
            const input_files::OpenedFile mask = input_files::openRegularFile(cb.boundary_file);
            if (!mask.stream)
                c_._refuse(fmt::format("Boundary mask file {} {}; the case takes its wedge from the mask "
                                       "(general_boundaries: boundary_enable true, default_boundary false)",
                                       text::quoted(cb.boundary_file), mask.problem));
        }
        c_.memManager = std::make_unique<CompressedMemoryManager<fpstore, fusedType, q, k>>(cb);
        startCopy_ = std::make_unique<Pipeline2D::StartOfStepCopy<fpstore>>(c_.dim.sim);
        // The pointer table is written into the command buffer, where initialState reads it back.
        c_.device_pointer2 = static_cast<SystemVariables<fusedType, q, k>*>(c_.memManager->getDevicePointer());
        cb.variables = c_.memManager->getDevicePointer();
        // Field accesses use planes_ to bound the stack, here plane::Count planes.
        c_.planes_ = plane::Count;
    }

    // ---- Initial state: the initialisation kernel, then one step's exchange
    // sequence; a device error in the sequence ends the set-up.

    void initialState() override {
        Pipeline2D::launch::init_kernel_dual<fpcompute, fpstore, fusedType, q, k, false>(
            c_.sim, c_.dim.sim, static_cast<SystemVariables2D<fusedType>*>(c_.command_buffer->variables),
            c_.paramsBuffer, c_.command_buffer->config->dynamicWeights);
        cudaDeviceSynchronize();
        // Checked after the synchronise so that kernel errors are caught before the exchange runs.
        c_._checkInitialization("the 2-D initialisation kernel");
        // Reset so that only an error raised during this exchange fails the set-up.
        c_.sequenceError_ = cudaSuccess;
        exchange();
        c_._throwIfInterrupted();
        // The message names the stage recorded by device_error when there is one, and otherwise a
        // generic stage.
        if (c_.sequenceError_ != cudaSuccess) {
            const cudaError_t e = c_.sequenceError_;
            const std::string message = fmt::format(
                "Failed to initialize simulation: a device error in {} after the 2-D initialisation kernel: {} ({})",
                c_.command_buffer->device_error.recorded() ? c_.command_buffer->device_error.stage()
                                                           : "the 2-D streaming passes",
                cudaGetErrorString(e), cudaGetErrorName(e));
            c_.log->info("{}", message);
            c_.log->flush();
            throw std::runtime_error(message);
        }
    }

    void initialStateFull() override { refuse("_initializeSimulation"); }

    // ---- Steps

    bool fieldsLagTheClock() const override { return false; }

    // The debug flag picks the debug instantiation of the constant-weight kernel.
    void launchConstantWeightStep(bool debug) override {
        if (debug)
            Pipeline2D::launch::main_kernel_dual<fpcompute, fpstore, fusedType, q, k, true>(
                c_.sim, c_.dim.sim, c_.device_pointer2, c_.paramsBuffer, *startCopy_);
        else
            Pipeline2D::launch::main_kernel_dual<fpcompute, fpstore, fusedType, q, k, false>(
                c_.sim, c_.dim.sim, c_.device_pointer2, c_.paramsBuffer, *startCopy_);
    }

    // Same shape as the constant-weight launch, for the dynamic-weight kernel.
    void launchDynamicWeightStep(bool debug) override {
        if (debug)
            Pipeline2D::launch::main_kernel_dynw_mb<fpcompute, fpstore, fusedType, q, k, true>(
                c_.sim, c_.dim.sim, c_.device_pointer2, c_.paramsBuffer, *startCopy_);
        else
            Pipeline2D::launch::main_kernel_dynw_mb<fpcompute, fpstore, fusedType, q, k, false>(
                c_.sim, c_.dim.sim, c_.device_pointer2, c_.paramsBuffer, *startCopy_);
    }

    void launchFullStep() override { refuse("step_async"); }

    // ---- Exchanges

    void exchange() override {
        // Stage errors go to the controller's _reportStepError.
        control::step_synchronize2<fpcompute, fusedType>(
            c_.sim, c_.dim.sim, *c_.memManager, c_.device_pointer2,
            [this](cudaError_t e, const char* stage) { c_._reportStepError(e, stage); });
    }

    void exchangeFull() override {
        throw std::logic_error("step_synchronize: the population exchange needs the full layout; 2-D runs use "
                               "step_synchronize2");
    }

    const int* deviceMask() const override {
        // Null until allocateLattice has created the memory manager; the cast relies on
        // allocateLattice having made a CompressedMemoryManager.
        if (!c_.memManager) return nullptr;
        return static_cast<CompressedMemoryManager<fpstore, fusedType, q, k>&>(*c_.memManager)
            .deviceVariables.boundary_mask.data;
    }

private:
    // Cells of the lattice (saturated: a count that does not fit is too many).
    std::uint64_t latticeCells() const {
        // Saturating count: a 100 x 50 x 1 lattice gives 5000, while a zero depth or an
        // overflowing product gives UINT64_MAX.
        const dim3 lattice = c_.dim.sim;
        const std::uint64_t plane = static_cast<std::uint64_t>(lattice.x) * lattice.y;
        return lattice.z == 0 || plane > UINT64_MAX / lattice.z ? UINT64_MAX : plane * lattice.z;
    }

    // Always throws, naming the operation and the set-up call that would provide it.
    [[noreturn]] static void refuse(const char* operation) {
        throw std::logic_error(std::string(operation) +
                               ": this controller has the compressed layout (initialize_default); the full-layout "
                               "operations need a controller set up by initialize");
    }

    // Back-reference to the owning controller, so a layout must not outlive it.
    Controller& c_;
    // The step kernels' start-of-step copy of the populations copied across cells.
    std::unique_ptr<Pipeline2D::StartOfStepCopy<fpstore>> startCopy_;
};

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::_chooseCompressedLayout() {
    // The controller owns its layout, and the layout refers back to the controller.
    layout_ = std::make_unique<CompressedLayout>(*this);
}

// For each 2-D instance, this instantiates the nested class and the member that creates it.
#define SOLVER_CONTROLLER_COMPRESSED_LAYOUT(fpc, fps, ft, D, K)      \
    template class Controller<fpc, fps, ft, D, K>::CompressedLayout; \
    template void Controller<fpc, fps, ft, D, K>::_chooseCompressedLayout();
SOLVER_CONTROLLER_2D_INSTANCES(SOLVER_CONTROLLER_COMPRESSED_LAYOUT)
