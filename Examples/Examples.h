// The case entries: each runs one complete simulation on the calling thread
// and returns when the run has ended. The built-in cases read their settings
// and case files from "../Examples/<Case>/", relative to the working directory.
// Errors leave as exceptions (std::runtime_error for the set-up stages).
#pragma once

#include <vector>

#include "Runtime/multithreading.h"

namespace Examples {

void wedgeShockStudy();
void riem();
void gaussianPulse();
void custom_example(char* settings_path, char* config_path);
void machDiamonds();
void cylinder();

namespace detail {

// A case's own set-up, run after the request buffer and before dispatch;
// `config_path` is the case file as given, for messages.
using PrepareCase = void (*)(ControlSet& set, const char* config_path);

// What distinguishes one case entry from another.
struct CaseEntry {
    char* settings_path = nullptr;
    char* config_path = nullptr;
    SimulationBody body = nullptr;
    bool request_buffer = false;    // the field-window request of simulationThreadSlow
    PrepareCase prepare = nullptr;  // e.g. the Gaussian pulse's static probes
    // The files the case writes besides those its settings and case files
    // name (the static probes), checked with them at load.
    std::vector<RunOutput> (*outputs)() = nullptr;
};

// The whole sequence of a case entry: start-up, loggers, the set-up's memory
// check, request buffer, the case's own preparation, dispatch, device
// constants, solver set-up, monitor, graphics binding, events, simulation
// thread and render loop, teardown. The caller's interruption is checked
// between the set-up's stages (Utils/Console/interrupt.h).
void runCase(const CaseEntry& entry);

// runCase for a built-in case with fixed file paths; `entry` gives the rest.
void runBuiltin(const char* settings, const char* config, CaseEntry entry);

}  // namespace detail
}  // namespace Examples
