// The case entries: each runs one complete simulation on the calling thread
// and returns when the run has ended. The built-in cases read their settings
// and case files from "../Examples/<Case>/", relative to the working directory.
// Errors leave as exceptions (std::runtime_error for the set-up stages).
#pragma once

#include <cstdint>
#include <string>

#include "Runtime/multithreading.h"

namespace Examples {

void wedgeShockStudy();
void riem();
void gaussianPulse();
void custom_example(char* settings_path, char* config_path);
void machDiamonds();
void cylinder();

// Five static probes around cell base * rez + 50000 (gaussianPulse).
void add_probe_set(ControlSet& set, int base, int i, int rez);

namespace detail {

// What distinguishes one case entry from another.
struct CaseEntry {
    char* settings_path;
    char* config_path;
    SimulationBody body;
    bool request_buffer;  // the field-window request of simulationThreadSlow
    bool static_probes;   // the ten probe sets of the Gaussian pulse
};

// The whole sequence of a case entry: start-up, loggers, request buffer and
// probes, dispatch, device constants, solver set-up, monitor, graphics
// binding, events, simulation thread and render loop, teardown.
void runCase(const CaseEntry& entry);

// The cells of the Gaussian pulse's static probes must lie in the lattice.
// Throws std::runtime_error naming the first cell outside and the lattice size.
void checkProbeCells(const ControlSet& set, int rez, const std::string& case_path);

// runCase for a built-in case with fixed file paths.
void runBuiltin(const char* settings, const char* config, SimulationBody body, bool request, bool probes);

}  // namespace detail
}  // namespace Examples
