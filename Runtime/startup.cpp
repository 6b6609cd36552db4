#include <fmt/format.h>

#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Runtime/ControlSet.h"
#include "Utils/Configuration/Config.h"
#include "Utils/Configuration/config_checks.h"
#include "Utils/Configuration/load_wrappers.h"
#include "Utils/Configuration/logging.h"
#include "Utils/Configuration/output_checks.h"
#include "Utils/Configuration/unwritten_outputs.h"
#include "Utils/Console/escape.h"
#include "Utils/Console/run_notices.h"
#include "Utils/ProbeUtilities/StaticProbe.h"
#include "platform/device_support.h"

namespace {

// The run flags of the settings, copied into the command buffer at start-up.
void copyRunFlags(CommandBuffer& cb, const SettingsConfig& settings) {
    cb.kernel_debug = true;
    cb.probes = nullptr;
    cb.verbose_output.store(settings.verbose_output);
    cb.autoset.store(settings.autoset);
    cb.execute = settings.execute;
    cb.runs_per_frame = static_cast<std::int64_t>(settings.runs_per_frame);
    cb.screen_limits = Vec2<double>{static_cast<double>(settings.screen_limits_x),
                                    static_cast<double>(settings.screen_limits_y)};
    cb.request.address = 0;
    cb.selected_field.store(1);
}

}  // namespace

namespace {

// Runs the start-up steps that follow the start-up logger. Every error leaves
// as the loaders' fixed error followed by its cause: a loader's own refusal
// already says so and passes on; any other (the render configuration, a log
// file of the settings, the window check) is logged on the start-up log,
// escaped, and given the fixed text. The start-up log is never null here.
template <class Steps>
void loading(const std::shared_ptr<spdlog::logger>& log, Steps&& steps) {
    try {
        steps();
    } catch (const LoadSettingsError&) {
        throw;
    } catch (const std::exception& e) {
        config_detail::refuse(log, text::escaped(e.what()));
    }
}

// The start-up log, which the loaders' fixed error text sends the reader to.
constexpr const char* kStartupLog = "Runtime.log";

// Rethrows the error being handled. A load refusal whose start-up log was
// left unwritten (a file there that is not a log of this system, or one the
// run reads) adds that to its cause, and why: its text sends the reader to
// that file, which holds something else.
[[noreturn]] void rethrowNamingUnwrittenLog() {
    std::string reason;
    for (const logging::UnwrittenFile& file : logging::unwrittenFiles())
        if (file.path == kStartupLog) reason = file.reason;
    if (reason.empty()) throw;
    try {
        throw;
    } catch (const LoadSettingsError& e) {
        std::string cause = e.what();
        const std::string head = loadErrorWithCause("");
        if (cause.compare(0, head.size(), head) == 0) cause.erase(0, head.size());
        throw LoadSettingsError(fmt::format("{} ({} was not written: {})", cause, kStartupLog, reason));
    }
}

// A run that has loaded writes its logs over those of an earlier run, and
// over an empty file, but never over a file of the user's own named like its
// start-up log: such a run is refused, and writes nothing at all (its held
// logs are dropped), as a refused run leaves that file as it is.
void keepUsersStartupLog(const std::shared_ptr<spdlog::logger>& log) {
    if (logging::mayReplace(kStartupLog)) return;
    const std::string reason = text::quoted(kStartupLog) + " is not a log of this system";
    logging::dropHeldFiles(reason);
    config_detail::refuse(log, fmt::format("The start-up log {} would replace a file that is not a log of this system",
                                           text::quoted(kStartupLog)));
}

// Steps shared by both start-ups: the command buffer, the start-up logger and
// the settings object, in the caller's control set.
ControlSet& startSet(ControlSet& set, const char* loggerName, char* settings_path) {
    set.command_buffer = std::make_shared<CommandBuffer>();
    set.log = logging::createFileLogger(loggerName, kStartupLog);
    set.command_buffer->log = set.log;
    set.settings = std::make_shared<SettingsConfig>(settings_path, set.log);
    set.command_buffer->settings = set.settings;
    return set;
}

void attachRenderConfig(ControlSet& set, char* settings_path) {
    set.render_config = std::make_unique<RenderConfig>(settings_path);
    set.command_buffer->renderConfig = set.render_config.get();
    if (set.render_config->N_FRAMES == 0) {
        const std::string warning = "Settings file " + text::quoted(settings_path) +
                                    ": runtime.encoding.N_FRAMES = 0: the run will end without rendering a frame, "
                                    "taking no step or the steps of one frame at most";
        set.log->warn("{}", warning);
        std::cout << warning << std::endl;
        run_notices::add(run_notices::Kind::InputWarning, warning);
    }
}

}  // namespace

// The control set is the caller's alone: a start-up that fails releases what
// it built (its logger among them) as the error leaves.
ControlSet getInitialSettings(char* settings_path, char* config_path, const std::vector<RunOutput>& other_outputs) {
    ControlSet set;
    // No log file is opened (and truncated) before the case loader has checked
    // every file the run writes against the files it reads.
    logging::holdNewFiles();
    try {
        startSet(set, "rl", settings_path);
        loading(set.log, [&] {
            CommandBuffer& cb = *set.command_buffer;
            auto config = std::make_shared<Config>(set.settings, config_path, set.log, other_outputs);
            cb.config = config;
            // Boundary files the run does not read are not opened.
            cb.boundary_file = config->readsBoundaryFiles() ? config->boundary_path : std::string();
            cb.boundary_normals = config->readsBoundaryFiles() ? config->normal_path : std::string();
            cb.DEBUG_SYMBOLS = set.settings->DEBUG_SYMBOLS;
            attachRenderConfig(set, settings_path);
            // Every loader has read its keys: the unknown ones are named also
            // when a check below refuses the run.
            warnOfUnknownKeys(*set.settings, *config);
            keepUsersStartupLog(set.log);
            logging::releaseHeldFiles();
            checkRenderWindows(*config, *set.render_config, settings_path, config_path);
            warnOfUnwrittenOutputs(*set.settings, *config);
            cb.settings_path = settings_path;
            copyRunFlags(cb, *set.settings);
        });
    } catch (...) {
        // A refusal while the logs are held reaches the start-up log, unless
        // that log is the settings or case file, or a file there that is not
        // a log (it may be the case's mask or normals, whose names may not be
        // known). (The case loader releases the held files itself when it
        // fails: it may know the mask and normals files; a start-up log that
        // would replace a file of the user's own has dropped them all; once
        // they are released, nothing is held any more.)
        try {
            logging::releaseHeldFiles(config_detail::inputFiles(settings_path, config_path, nullptr),
                                      logging::ExistingFiles::KeepUnlessLog);
        } catch (...) {
        }
        rethrowNamingUnwrittenLog();
    }
    return set;
}

ControlSet getInitialSettings(char* settings_path) {
    ControlSet set;
    startSet(set, "runtimeLOG", settings_path);
    loading(set.log, [&] {
        attachRenderConfig(set, settings_path);
        copyRunFlags(*set.command_buffer, *set.settings);
    });
    return set;
}

ModelStartupConstants caseConstants(const Config& c) {
    ModelStartupConstants k;
    k.beta_relaxation = c.params.beta;
    k.scale_of_bc = c.params.bc_scale;
    k.boundary_id_x = static_cast<std::uint32_t>(c.params.boundary_px_id);
    k.boundary_id_y = static_cast<std::uint32_t>(c.params.boundary_py_id);
    k.boundary_enable = c.boundary_enable;
    k.default_boundary = c.default_boundary;
    k.nozzle_flow = c.nozzle_flow;
    k.v_inf_x = c.v_inf_x;
    k.T_MAX = c.T_MAX;
    return k;
}

void load_const_conf(ControlSet& control_set) {
    const Config& config = *control_set.command_buffer->config;
    const cudaError_t e = device::cleared(writeModelStartupConstants(caseConstants(config)));
    if (e != cudaSuccess)
        throw std::runtime_error(fmt::format("Error copying the case constants to the device: {} ({})",
                                             cudaGetErrorName(e), cudaGetErrorString(e)));
}

void endRun(bool deviceUsed) noexcept {
    logging::flushAll();
    try {
        logging::resetFileLoggers();
    } catch (...) {
        // Nothing is left to write to: the next run's start-up says what fails.
    }
    StaticProbe::forgetReportedFiles();
    if (!deviceUsed) return;
    cudaGetLastError();
    if (cudaDeviceSynchronize() != cudaSuccess) {
        cudaDeviceReset();
        cudaGetLastError();
    }
    if (writeModelStartupConstants(ModelStartupConstants{}) != cudaSuccess) cudaGetLastError();
}
