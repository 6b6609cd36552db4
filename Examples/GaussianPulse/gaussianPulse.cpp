/*
 * Sets up the Gaussian pulse's static probes and runs the case. prepareStaticProbes checks every
 * probe cell against the lattice, creates the probe folder, then adds ten sets of five probes.
 * staticProbeFiles lists the same probe names so the load check covers their files. Both paths
 * build cells and names through probeCell and probeName, so the check, the files and the probes
 * always agree.
 */
#include "Examples/GaussianPulse/gaussianPulse.h"

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "Examples/Examples.h"
#include "Utils/Configuration/Config.h"
#include "Utils/Console/escape.h"
#include "Utils/ProbeUtilities/StaticProbe.h"

namespace Examples {

namespace {

// The probe sets: cells base * rez + 50000 + offset, for base = 300 k,
// k = 1 .. 10, with the probe spacing factor rez = 2.
constexpr int kProbeSets = 10;
constexpr int kProbeSpacing = 300;
constexpr int kProbeRez = 2;
// Each set's five probes sit at its centre, at plus or minus 6 cells and at plus or minus 12
// cells: for k = 1, base 300 gives 50600, 50606, 50594, 50612 and 50588.
constexpr int kProbeOffsets[5] = {50000, 50006, 49994, 50012, 49988};
const char* const kProbePrefixes[5] = {"res_2x/probe_", "res_2x/probe_p_", "res_2x/probe_m_", "res_2x/probe_pp_",
                                       "res_2x/probe_mm_"};
const char* const kProbeFolder = "../Results/res_2x";

// The product is taken in int and only then widened.
std::int64_t probeCell(int base, int rez, int j) { return static_cast<std::int64_t>(base * rez + kProbeOffsets[j]); }

// The name of probe j of set i (its file: StaticProbe::pathOf).
std::string probeName(int j, int i) { return kProbePrefixes[j] + std::to_string(i) + "_signal.txt"; }

void createProbeFolder() {
    std::error_code ec;
    std::filesystem::create_directories(kProbeFolder, ec);
    // The folder check also rejects a path that exists but is not a folder; the message gives the
    // runtime's error text when there is one.
    if (ec || !std::filesystem::is_directory(kProbeFolder)) {
        throw std::runtime_error(fmt::format("Gaussian pulse: the probe output folder {} could not be created: {}",
                                             text::quoted(kProbeFolder), ec ? ec.message() : "it is not a folder"));
    }
}

}  // namespace

void add_probe_set(ControlSet& set, int base, int i, int rez) {
    CommandBuffer& cb = *set.command_buffer;
    // Prints dx * base * rez, the set's shift from cell 50000 in lattice units; k = 1 gives 600
    // dx.
    std::cout << "Probe location :" << std::fixed << std::setprecision(5)
              << cb.config->params.dx * base * rez << " ";
    for (int j = 0; j < 5; ++j)
        cb.static_probes.emplace_back(probeCell(base, rez, j), probeName(j, i));
}

namespace detail {

void checkProbeCells(const ControlSet& set, int rez, const std::string& case_path) {
    const Config& config = *set.command_buffer->config;
    const dim3 sim = config.dims.sim;
    const std::uint64_t cells = static_cast<std::uint64_t>(sim.x) * sim.y * sim.z;
    for (int k = 1; k <= kProbeSets; ++k) {
        for (int j = 0; j < 5; ++j) {
            // The largest cell is j = 3 at k = 10: 3000 * 2 + 50012 = 56012, so the message asks
            // for 56013 cells.
            const std::int64_t cell = probeCell(kProbeSpacing * k, rez, j);
            if (cell < 0 || static_cast<std::uint64_t>(cell) >= cells) {
                throw std::runtime_error(fmt::format(
                    "Gaussian pulse: the static probe at cell {} lies outside the lattice (Nx = {}, Ny = {}, Nz = {}) "
                    "of case file {}; the probes need a 1-D lattice of at least {} cells",
                    cell, sim.x, sim.y, sim.z, text::quoted(case_path),
                    probeCell(kProbeSpacing * kProbeSets, rez, 3) + 1));
            }
        }
    }
}

std::vector<RunOutput> staticProbeFiles() {
    std::vector<RunOutput> files;
    for (int k = 1; k <= kProbeSets; ++k)
        for (int j = 0; j < 5; ++j) files.push_back({StaticProbe::pathOf(probeName(j, k)), "the static probe file"});
    return files;
}

void prepareStaticProbes(ControlSet& set, const char* config_path) {
    // Checks before creating the folder or adding probes, so a too-small lattice leaves neither
    // behind.
    checkProbeCells(set, kProbeRez, config_path);
    createProbeFolder();
    CommandBuffer& cb = *set.command_buffer;
    cb.static_probes.reserve(5 * kProbeSets);
    for (int k = 1; k <= kProbeSets; ++k) add_probe_set(set, kProbeSpacing * k, k, kProbeRez);
}

}  // namespace detail
}  // namespace Examples

// An acoustic pulse on a 1-D lattice, recorded by ten sets of static probes.
void Examples::gaussianPulse() {
    detail::runBuiltin("../Examples/GaussianPulse/settings.yaml", "../Examples/GaussianPulse/gaussian.yaml",
                       {.body = simulationThreadSlow,
                        .request_buffer = true,
                        .prepare = detail::prepareStaticProbes,
                        .outputs = detail::staticProbeFiles});
}
