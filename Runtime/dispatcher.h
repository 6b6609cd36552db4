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
