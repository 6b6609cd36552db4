// The Gaussian pulse's static probes: ten sets of five cells along the 1-D
// lattice, whose signals go to "../Results/res_2x/".
#pragma once

#include <string>
#include <vector>

#include "Runtime/ControlSet.h"

namespace Examples {

// Five static probes around cell base * rez + 50000, named with `i`; prints
// "Probe location :" and the probes' distance (fixed, five decimals).
void add_probe_set(ControlSet& set, int base, int i, int rez);

namespace detail {

// The cells of the Gaussian pulse's static probes must lie in the lattice.
// Throws std::runtime_error naming the first cell outside and the lattice size.
void checkProbeCells(const ControlSet& set, int rez, const std::string& case_path);

// The files of the static probes ("../Results/res_2x/probe_1_signal.txt",
// ...), which the run writes besides its logs, snapshots and videos.
std::vector<RunOutput> staticProbeFiles();

// The pulse's preparation before dispatch: checks the probe cells, creates the
// probe folder and adds the ten probe sets.
void prepareStaticProbes(ControlSet& set, const char* config_path);

}  // namespace detail
}  // namespace Examples
