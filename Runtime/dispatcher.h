// The dispatchers: fill the control set's interactive provider, renderer,
// solver and post-processor from the configuration, in this order. Each
// prints a progress text; a refused choice throws std::runtime_error.
#pragma once

#include "Runtime/ControlSet.h"

// Provider dispatch (dispatchSelectorIO), then the wait for the case object.
// Throws when the control set holds no command buffer or no case object.
void dispatchIO(ControlSet& control_set);
void dispatchSelectorIO(ControlSet& control_set);
void dispatchRenderer(ControlSet& control_set);
void dispatchSolver(ControlSet& control_set);
void dispatchPostprocessor(ControlSet& control_set);
// The post-processor factory.
void dispatchPrecision(ControlSet& control_set);

// The whole set-up's memory, checked before anything of the run is allocated:
// the solver's lattice buffers and their host twins, its start-of-step copy and
// parameter record, the renderer's frames and scalar plane, the
// post-processor's colour table, the field-window request buffer
// (`request_buffer`) and a stated margin for the rest of the process. In the
// cpu build host and device buffers come out of the same memory and are
// compared together with what cudaMemGetInfo reports free; in the cuda build
// the device buffers (with a margin for allocation rounding) with the
// device's free memory and the host buffers with the host's available
// memory. A case that does not fit is refused, naming the lattice and both
// byte counts, on the memory log, the solver log and the control set's log,
// with std::runtime_error.
void checkSetUpMemory(ControlSet& control_set, bool request_buffer);

// Writes an allocation that failed after that check (device::AllocationError:
// what and its size) to the memory log of the case's layout.
void logAllocationFailure(ControlSet& control_set, const std::string& message);
