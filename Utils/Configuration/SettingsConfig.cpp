/*
 * Loads the settings file into SettingsConfig and builds loggers on the log files it names. The
 * constructor wraps load in config_detail::refusing, so any refusal inside load stops the load and
 * reaches the caller as the documented error. load parses the file, then reads each section in a
 * fixed order through loadRequired or the optional loaders, checking a section's values once it
 * has read them. It sets source_keys last, with the parsed root and the keys no read used, for the
 * later unknown-key check. createFolderLogger and createKeyedLogger both go through
 * settingsLogger, so an unopenable log file is reported with the key and settings file that named
 * it.
 */
#include "Utils/Configuration/SettingsConfig.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <utility>

#include "Utils/Configuration/config_checks.h"
#include "Utils/Configuration/load_wrappers.h"
#include "Utils/Configuration/logging.h"
#include "Utils/Configuration/option_maps.h"
#include "Utils/Configuration/yaml_keys.h"
#include "Utils/Console/run_notices.h"

using config_detail::badValue;
using config_detail::refuse;

namespace {
// The per-block thread limit, applied to each axis and to the product of all three; the message
// texts repeat the number 1024.
constexpr std::int64_t kMaxThreadsPerBlock = 1024;
constexpr const char* kKind = "Settings";
}  // namespace

SettingsConfig::SettingsConfig(std::string path, std::shared_ptr<spdlog::logger>& logger_)
    : logger(logger_), source_path(path) {
    // Every step below reports through this logger, so a null one is turned away before any
    // loading or console output.
    if (!logger) throw std::invalid_argument("SettingsConfig needs a logger to report to");
    const std::string cwd = config_detail::workingDirectory();

    logger->info("Loading Settings");
    std::cout << "Loading Settings..." << std::flush;

    const config_detail::ValueChecks check(kKind, path);
    // The "Done!" lines after this run only when load returns without a refusal.
    config_detail::refusing(logger, [&] { load(check, cwd); });

    logger->info("Done!");
    std::cout << "Done!" << std::endl;
    logger->flush();
}

void SettingsConfig::load(const config_detail::ValueChecks& check, const std::string& cwd) {
    const std::string& path = check.path();
    YAML::Node root;
    // The label gives both the working directory and the path as given, so a relative path that
    // fails to open can be traced.
    loadRequired(logger, "Settings file (path: " + cwd + ", given: " + path + ")",
                 [&] { root = config_detail::loadYamlFile(check); });
    const config_detail::Keys keys(check, root);

    // Thread block of the step kernels.
    std::int64_t threads[3] = {1, 1, 1};
    logger->info("Loading Thread Configuration");
    loadRequired(logger, "Thread Configuration", [&] {
        threads[0] = keys.required<std::int64_t>("runtime.thread_config.x");
        threads[1] = keys.required<std::int64_t>("runtime.thread_config.y");
        threads[2] = keys.required<std::int64_t>("runtime.thread_config.z");
        sim_threads = dim3(static_cast<unsigned>(threads[0]), static_cast<unsigned>(threads[1]),
                           static_cast<unsigned>(threads[2]));
        logger->info("Thread Configuration loaded: x={}, y={}, z={}", sim_threads.x, sim_threads.y, sim_threads.z);
    });
    {
        const char* axis[3] = {"x", "y", "z"};
        for (int a = 0; a < 3; ++a) {
            if (threads[a] < 1 || threads[a] > kMaxThreadsPerBlock) {
                refuse(logger, badValue(kKind, path, std::string("runtime.thread_config.") + axis[a], threads[a],
                                        "is out of range (1 to 1024 threads)"));
            }
        }
        // Each axis is at most 1024 here, so the product cannot overflow; for example (32, 32, 2)
        // gives 2048 threads and is refused.
        const std::int64_t total = threads[0] * threads[1] * threads[2];
        if (total > kMaxThreadsPerBlock) {
            refuse(logger, fmt::format("{}: runtime.thread_config = ({}, {}, {}) gives {} threads per block, more "
                                       "than 1024",
                                       check.file(), threads[0], threads[1], threads[2], total));
        }
    }

    logger->info("Loading Verbose Configuration");
    loadOptionalWarn(logger, "Verbose config not found. Defaulting to False.",
                     [&] { verbose_output = keys.optional<bool>("runtime.verbose_output"); });

    logger->info("Loading FP Precision");
    const char* precisionKeys[3] = {"runtime.precision.DRAM", "runtime.precision.register", "runtime.precision.compute"};
    // A present precision key that does not convert to text is refused here, before the fallback
    // below could treat it like a missing key.
    for (const char* key : precisionKeys) keys.convertsIfPresent<std::string>(key);
    loadOptionalWithFallback(
        logger, "Loading FP Precision Failed. Defaulting to FP32.",
        [&] {
            config_detail::Keys::UseHold held(keys);  // the three apply together
            const std::string dram = keys.optional<std::string>(precisionKeys[0]);
            const std::string reg = keys.optional<std::string>(precisionKeys[1]);
            const std::string compute = keys.optional<std::string>(precisionKeys[2]);
            // Reached only when all three reads succeeded, so the three precisions are applied
            // together or the fallback sets all three.
            held.commit();
            precision_modes[DRAMType] = compute_precision_map[dram];
            precision_modes[RegisterType] = compute_precision_map[reg];
            precision_modes[ComputeType] = compute_precision_map[compute];
            logger->info("Loaded Precision : {}", config_detail::escaped(reg));
        },
        [&] {
            // The fallback puts DRAM at float32_4 and the register and compute precisions at
            // float_32.
            precision_modes[DRAMType] = float32_4;
            precision_modes[RegisterType] = float_32;
            precision_modes[ComputeType] = float_32;
        });

    // The window is read as 64-bit and checked against 1 to the largest 32-bit unsigned value that
    // dim3 can hold; x = 0 is refused.
    std::int64_t window[2] = {1, 1};
    loadRequired(logger, "Render window dimensions", [&] {
        window[0] = keys.required<std::int64_t>("rendering.render_window.x");
        window[1] = keys.required<std::int64_t>("rendering.render_window.y");
        dims.screen = dim3(static_cast<unsigned>(window[0]), static_cast<unsigned>(window[1]), 1);
    });
    for (int a = 0; a < 2; ++a) {
        if (window[a] < 1 || window[a] > std::numeric_limits<std::uint32_t>::max()) {
            refuse(logger, badValue(kKind, path, std::string("rendering.render_window.") + (a == 0 ? "x" : "y"),
                                    window[a], "is out of range (the window is at least 1 by 1)"));
        }
    }

    loadRequired(logger, "Command buffer pre-config", [&] {
        kernel_debug = keys.required<bool>("commands.kernel_debug");
        autoset = keys.required<bool>("commands.autoset");
        execute = keys.required<bool>("commands.execute");
        screen_limits_x = keys.required<float>("commands.screen_limits_x");
        screen_limits_y = keys.required<float>("commands.screen_limits_y");
        selected_field = keys.required<std::int32_t>("commands.selected_field");
        runs_per_frame = keys.required<std::int32_t>("commands.runs_per_frame");
    });
    // A negative count is refused; zero passes but is warned of on the log, the console and as an
    // input-warning run notice.
    if (runs_per_frame < 0)
        refuse(logger, badValue(kKind, path, "commands.runs_per_frame", runs_per_frame, "must not be negative"));
    if (runs_per_frame == 0) {
        const std::string warning =
            check.file() + ": commands.runs_per_frame = 0: a 2-D run will take no step (its frames repeat the initial "
                           "state)";
        logger->warn("{}", warning);
        std::cout << warning << ' ' << std::flush;
        run_notices::add(run_notices::Kind::InputWarning, warning);
    }
    // The colour limits go to the colour mapping as they are.
    for (const auto& [key, value] : {std::pair{"commands.screen_limits_x", screen_limits_x},
                                     std::pair{"commands.screen_limits_y", screen_limits_y}}) {
        if (!std::isfinite(value)) refuse(logger, badValue(kKind, path, key, value, "must be finite"));
    }

    loadRequired(logger, "Memory configuration", [&] {
        mode = static_cast<initMode>(enum_map[keys.required<std::string>("memory.mode")]);
        const std::string placements[4] = {keys.required<std::string>("memory.buffers.host.fields"),
                                           keys.required<std::string>("memory.buffers.host.distributions"),
                                           keys.required<std::string>("memory.buffers.device.fields"),
                                           keys.required<std::string>("memory.buffers.device.distributions")};
        // buffer_types and buffer_type_names share one order: host fields, host distributions,
        // device fields, device distributions.
        for (int i = 0; i < 4; ++i) {
            buffer_types[i] = static_cast<memoryType>(enum_map[placements[i]]);
            buffer_type_names[i] = placements[i];
        }
        bufferingMode = buffering_map[keys.required<std::string>("solver.buffering.mode")];
        bufferingSize = keys.required<std::int32_t>("solver.buffering.buffer_size");
    });

    loadRequired(logger, "Lattice properties", [&] {
        n_dist = keys.required<std::int32_t>("lattice.distributions");
        n_fields = keys.required<std::int32_t>("lattice.fields");
    });
    // Zero planes pass; only negative counts are refused.
    for (const auto& [key, value] : {std::pair{"lattice.distributions", n_dist}, std::pair{"lattice.fields", n_fields}}) {
        if (value < 0) refuse(logger, badValue(kKind, path, key, value, "must not be negative"));
    }

    loadRequired(logger, "Rendering configuration", [&] {
        contextProvider = renderer_map[keys.required<std::string>("runtime.rendering.renderer")];
        compute_shader_path = keys.path("runtime.rendering.compute_shader", true);
        vertex_shader_path = keys.path("runtime.rendering.vertex_shader", true);
        fragment_shader_path = keys.path("runtime.rendering.fragment_shader", true);
    });

    loadRequired(logger, "Logging parameters", [&] {
        logging_level = keys.required<std::int32_t>("runtime.logging.logging_level");
        solver_log = keys.path("runtime.logging.solver_log", true);
        memory_log = keys.path("runtime.logging.memory_log", true);
        // log_path is joined to file names by plain concatenation in createFolderLogger, so a
        // folder must end with its own separator.
        log_path = keys.path("runtime.logging.logging_folder", true);
    });

    loadRequired(logger, "Debug mode flag", [&] {
        DEBUG_SYMBOLS = keys.required<bool>("DEBUG_MODE");
        // A warning is written either way: without debugging, unphysical errors go uncaught; with
        // it, performance suffers.
        if (!DEBUG_SYMBOLS) {
            logger->warn("Debugging is not Enabled. Beware - Unphysical errors will no be caught.");
            std::cout << "Debugging is not Enabled. Beware - Unphysical errors will no be caught. " << std::flush;
        } else {
            logger->warn("Debugging is  Enabled. Beware - will impact performance");
            std::cout << "Debugging is Enabled. Beware - will impact performance. " << std::flush;
        }
    });

    // Built after every read, so unused holds the keys this load left untouched, plus the
    // runtime.precision block when it was incomplete.
    auto fileKeys = std::make_shared<config_detail::FileKeys>();
    fileKeys->root = root;
    keys.noteIncompleteBlock("runtime.precision block", {precisionKeys, precisionKeys + 3}, fileKeys->unused);
    source_keys = std::move(fileKeys);
}

namespace {

// The third argument to createFileLogger is the context a failure message names: the settings key,
// its quoted value and the quoted settings file path.
std::shared_ptr<spdlog::logger> settingsLogger(const SettingsConfig& settings, const std::string& name,
                                               const std::string& path, const std::string& key,
                                               const std::string& value) {
    return logging::createFileLogger(name, path,
                                     fmt::format("{} = {} in settings file {}", key, config_detail::quotedText(value),
                                                 config_detail::quotedText(settings.source_path)));
}

}  // namespace

std::shared_ptr<spdlog::logger> createFolderLogger(const SettingsConfig& settings, const std::string& name,
                                                   const std::string& file) {
    // The file is the folder prefix followed by file; for example "logs/" and "casefile.log" give
    // "logs/casefile.log".
    return settingsLogger(settings, name, settings.log_path + file, "runtime.logging.logging_folder",
                          settings.log_path);
}

std::shared_ptr<spdlog::logger> createKeyedLogger(const SettingsConfig& settings, const std::string& name,
                                                  LogFileKey key) {
    // LogFileKey is checked at compile time, so only memory_log and solver_log reach here; the key
    // is named in full and its path is both the file and the value reported.
    const std::string& value = key.memory() ? settings.memory_log : settings.solver_log;
    return settingsLogger(settings, name, value, std::string("runtime.logging.") + key.name(), value);
}
