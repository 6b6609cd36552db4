// The controller's step operations: each forwards the launch or the exchange
// to the layout's helper; the simulated time and the error policies are the
// controller's own.

#include "Simulation/Solver/Controller.h"
#include "Simulation/Solver/src/ControllerLayout.h"
#include "Utils/Console/interrupt.h"

// Moves the clock on by one time step; the fields the step wrote hold the
// state at the old time or at the new one, as the layout says.
template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::_advanceClock() {
    const double before = simulationTime;
    simulationTime += solver_params.dt;
    fieldsTime = layout_->fieldsLagTheClock() ? before : simulationTime;
    fieldsSteps = layout_->fieldsLagTheClock() ? steps : steps + 1;
    steps += 1;
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::step_async2() {
    control::ControllerLayout& layout = _layout("step_async2");
    layout.launchConstantWeightStep(command_buffer->DEBUG_SYMBOLS);
    _advanceClock();
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::step_async3() {
    control::ControllerLayout& layout = _layout("step_async3");
    layout.launchDynamicWeightStep(command_buffer->mode);
    _advanceClock();
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::step_synchronize2() {
    _layout("step_synchronize2").exchange();
}

// Raises `end` as specified and keeps the first error with its stage, so that
// the run can report it after the teardown.
template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::_reportStepError(cudaError_t e, const char* stage) {
    sequenceError_ = e;
    // A set-up launch stopped by the caller's interruption is no device error.
    if (e == cudaErrorLaunchTimeout && runtime::interruptRequested()) return;
    reportDeviceError(*command_buffer, stage, e);
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::step_async() {
    _layout("step_async").launchFullStep();
    _advanceClock();
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::step_synchronize() {
    _layout("step_synchronize").exchangeFull();
    checkStep();
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::checkStep() {
    checkStep(1e6 * fieldsTime);
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::checkStep(double time) {
    const cudaError_t e = cudaGetLastError();
    if (e == cudaSuccess) return;
    if (DIM == 1 && e == cudaErrorAssert) _refuseAssertedStep(e, time);
    _throwDeviceError(spdlog::level::err, e, "Failed simulation step",
                      DIM == 1 ? "the 1-D step kernel" : "the 2-D full-layout step kernel");
}

template <class fpcompute, class fpstore, class fusedType, int DIM, int k>
void Controller<fpcompute, fpstore, fusedType, DIM, k>::synchronize() {
    cudaStreamSynchronize(stream.get());
}

#define SOLVER_CONTROLLER_STEP_MEMBERS(fpc, fps, ft, D, K)                                    \
    template void Controller<fpc, fps, ft, D, K>::step_async2();                              \
    template void Controller<fpc, fps, ft, D, K>::step_async3();                              \
    template void Controller<fpc, fps, ft, D, K>::step_synchronize2();                        \
    template void Controller<fpc, fps, ft, D, K>::_reportStepError(cudaError_t, const char*); \
    template void Controller<fpc, fps, ft, D, K>::step_async();                               \
    template void Controller<fpc, fps, ft, D, K>::step_synchronize();                         \
    template void Controller<fpc, fps, ft, D, K>::checkStep();                                \
    template void Controller<fpc, fps, ft, D, K>::checkStep(double);                          \
    template void Controller<fpc, fps, ft, D, K>::synchronize();
SOLVER_CONTROLLER_INSTANCES(SOLVER_CONTROLLER_STEP_MEMBERS)
