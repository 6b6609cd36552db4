#include <fmt/format.h>

#include <filesystem>
#include <iomanip>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "Configuration/Config.h"
#include "Configuration/SettingsConfig.h"
#include "Configuration/logging.h"
#include "Examples/Examples.h"
#include "NVML/nvmlMonitor.h"
#include "Runtime/dispatcher.h"

namespace Examples {

namespace {

// The Gaussian pulse's probe sets: cells base * rez + 50000 + offset, for
// base = 300 k, k = 1 .. 10.
constexpr int kProbeSets = 10;
constexpr int kProbeSpacing = 300;
constexpr int kProbeOffsets[5] = {50000, 50006, 49994, 50012, 49988};
const char* const kProbePrefixes[5] = {"res_2x/probe_", "res_2x/probe_p_", "res_2x/probe_m_", "res_2x/probe_pp_",
                                       "res_2x/probe_mm_"};
const char* const kProbeFolder = "../Results/res_2x";

std::int64_t probeCell(int base, int rez, int j) { return static_cast<std::int64_t>(base * rez + kProbeOffsets[j]); }

void createProbeFolder() {
    std::error_code ec;
    std::filesystem::create_directories(kProbeFolder, ec);
    if (ec || !std::filesystem::is_directory(kProbeFolder)) {
        throw std::runtime_error(fmt::format("Gaussian pulse: the probe output folder \"{}\" could not be created: {}",
                                             kProbeFolder, ec ? ec.message() : "it is not a folder"));
    }
}

}  // namespace

void add_probe_set(ControlSet& set, int base, int i, int rez) {
    CommandBuffer& cb = *set.command_buffer;
    std::cout << "Probe location :" << std::fixed << std::setprecision(5)
              << cb.config->params.dx * base * rez << " ";
    for (int j = 0; j < 5; ++j)
        cb.static_probes.emplace_back(probeCell(base, rez, j), kProbePrefixes[j] + std::to_string(i) + "_signal.txt");
}

namespace detail {

void checkProbeCells(const ControlSet& set, int rez, const std::string& case_path) {
    const Config& config = *set.command_buffer->config;
    const dim3 sim = config.dims.sim;
    const std::uint64_t cells = static_cast<std::uint64_t>(sim.x) * sim.y * sim.z;
    for (int k = 1; k <= kProbeSets; ++k) {
        for (int j = 0; j < 5; ++j) {
            const std::int64_t cell = probeCell(kProbeSpacing * k, rez, j);
            if (cell < 0 || static_cast<std::uint64_t>(cell) >= cells) {
                throw std::runtime_error(fmt::format(
                    "Gaussian pulse: the static probe at cell {} lies outside the lattice (Nx = {}, Ny = {}, Nz = {}) "
                    "of case file \"{}\"; the probes need a 1-D lattice of at least {} cells",
                    cell, sim.x, sim.y, sim.z, case_path, probeCell(kProbeSpacing * kProbeSets, rez, 3) + 1));
            }
        }
    }
}

void runCase(const CaseEntry& entry) {
    // Destroyed last: every log of the run reaches its file when the run
    // returns or raises, not only at process exit.
    struct FlushLogs {
        ~FlushLogs() { logging::flushAll(); }
    } flushLogs;
    ControlSet set = getInitialSettings(entry.settings_path, entry.config_path);
    CommandBuffer& cb = *set.command_buffer;
    std::shared_ptr<spdlog::logger> log = createFolderLogger(*set.settings, "gaussianLog", "PreprocessPipeline.log");
    std::shared_ptr<spdlog::logger> eventLog = createFolderLogger(*set.settings, "eventLog", "Events.log");
    std::shared_ptr<spdlog::logger> runtimeLog = createFolderLogger(*set.settings, "rtLog", "Runtime.log");
    runtimeLog->set_pattern("%v");
    set.log = log;
    set.resource = cb.dev_r;

    std::optional<RequestBuffer> request;
    if (entry.request_buffer) {
        const dim3 sim = cb.config->dims.sim;
        request.emplace(cb, static_cast<std::uint64_t>(sim.x) * sim.y);
    }
    if (entry.static_probes) {
        const int rez = 2;
        checkProbeCells(set, rez, entry.config_path);
        createProbeFolder();
        cb.static_probes.reserve(5 * kProbeSets);
        for (int k = 1; k <= kProbeSets; ++k) add_probe_set(set, kProbeSpacing * k, k, rez);
    }

    dispatchIO(set);
    dispatchRenderer(set);
    dispatchSolver(set);
    dispatchPostprocessor(set);
    load_const_conf(set);
    set.solver->initialize_default();

    nvmlMonitor monitor(cb, 0, std::chrono::milliseconds(200));
    set.postprocessor->bing_graphics_resource(set.renderer->get_graphics_resource());
    Events eventHandle = initializeEvents(cb.config, eventLog, cb);
    runFrames(set, entry.body, eventHandle, &monitor, request ? &*request : nullptr);
}

void runBuiltin(const char* settings, const char* config, SimulationBody body, bool request, bool probes) {
    std::string s = settings;
    std::string c = config;
    runCase({s.data(), c.data(), body, request, probes});
}

}  // namespace detail
}  // namespace Examples
