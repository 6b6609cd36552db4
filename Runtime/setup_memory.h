// The memory of a run's set-up, checked before anything of the run is
// allocated, and the allocations that fail after that check.
#pragma once

#include <string>

#include "Runtime/ControlSet.h"

class CommandBuffer;
class Config;

// The whole set-up's memory, checked before anything of the run is allocated:
// the solver's lattice buffers and their host twins, its start-of-step copy and
// parameter record, the renderer's frames and scalar plane, the
// post-processor's colour table, the field-window request buffer
// (`request_buffer`), a stated reserve per encoder process of a direct run
// (scaled with the render window) and a stated margin for the rest of the
// process. In the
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

// A 2-D renderer's window must fit the memory that is free on its own.
// Refused with the window, both keys and the bytes (std::runtime_error),
// before the renderer allocates anything.
void checkWindowMemory(const CommandBuffer& cb, const Config& config);
