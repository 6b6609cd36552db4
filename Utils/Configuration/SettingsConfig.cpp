#include "Configuration/SettingsConfig.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <utility>

#include "Configuration/config_checks.h"
#include "Configuration/load_wrappers.h"
#include "Configuration/option_maps.h"

using config_detail::badValue;
using config_detail::refuse;

namespace {
constexpr std::int64_t kMaxThreadsPerBlock = 1024;
constexpr const char* kKind = "Settings";
}  // namespace

SettingsConfig::SettingsConfig(std::string path, std::shared_ptr<spdlog::logger>& logger_) : logger(logger_) {
    if (!logger) throw std::invalid_argument("SettingsConfig needs a logger to report to");
    const std::string cwd = config_detail::workingDirectory();

    logger->info("Loading Settings");
    std::cout << "Loading Settings..." << std::flush;

    const config_detail::ValueChecks check(kKind, path);
    YAML::Node root;
    config_detail::refusing(logger, [&] {
        loadRequired(logger, "Settings file (path: " + cwd + ", given: " + path + ")", [&] {
            root = YAML::LoadFile(path);
            check.noDuplicateKeys();
        });
    });
    const YAML::Node& file = root;

    // Thread block of the step kernels.
    std::int64_t threads[3] = {1, 1, 1};
    logger->info("Loading Thread Configuration");
    loadRequired(logger, "Thread Configuration", [&] {
        const YAML::Node tc = file["runtime"]["thread_config"];
        threads[0] = tc["x"].as<std::int64_t>();
        threads[1] = tc["y"].as<std::int64_t>();
        threads[2] = tc["z"].as<std::int64_t>();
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
        const std::int64_t total = threads[0] * threads[1] * threads[2];
        if (total > kMaxThreadsPerBlock) {
            refuse(logger, fmt::format("{} file \"{}\": runtime.thread_config = ({}, {}, {}) gives {} threads per "
                                       "block, more than 1024",
                                       kKind, path, threads[0], threads[1], threads[2], total));
        }
    }

    logger->info("Loading Verbose Configuration");
    loadOptionalWarn(logger, "Verbose config not found. Defaulting to False.",
                     [&] { verbose_output = file["runtime"]["verbose_output"].as<bool>(); });

    logger->info("Loading FP Precision");
    loadOptionalWithFallback(
        logger, "Loading FP Precision Failed. Defaulting to FP32.",
        [&] {
            const YAML::Node precision = file["runtime"]["precision"];
            const std::string dram = precision["DRAM"].as<std::string>();
            const std::string reg = precision["register"].as<std::string>();
            const std::string compute = precision["compute"].as<std::string>();
            precision_modes[DRAMType] = compute_precision_map[dram];
            precision_modes[RegisterType] = compute_precision_map[reg];
            precision_modes[ComputeType] = compute_precision_map[compute];
            logger->info("Loaded Precision : {}", reg);
        },
        [&] {
            precision_modes[DRAMType] = float32_4;
            precision_modes[RegisterType] = float_32;
            precision_modes[ComputeType] = float_32;
        });

    std::int64_t window[2] = {1, 1};
    loadRequired(logger, "Render window dimensions", [&] {
        const YAML::Node rw = file["rendering"]["render_window"];
        window[0] = rw["x"].as<std::int64_t>();
        window[1] = rw["y"].as<std::int64_t>();
        dims.screen = dim3(static_cast<unsigned>(window[0]), static_cast<unsigned>(window[1]), 1);
    });
    for (int a = 0; a < 2; ++a) {
        if (window[a] < 1 || window[a] > std::numeric_limits<std::uint32_t>::max()) {
            refuse(logger, badValue(kKind, path, std::string("rendering.render_window.") + (a == 0 ? "x" : "y"),
                                    window[a], "is out of range (the window is at least 1 by 1)"));
        }
    }

    loadRequired(logger, "Command buffer pre-config", [&] {
        const YAML::Node commands = file["commands"];
        kernel_debug = commands["kernel_debug"].as<bool>();
        autoset = commands["autoset"].as<bool>();
        execute = commands["execute"].as<bool>();
        screen_limits_x = commands["screen_limits_x"].as<float>();
        screen_limits_y = commands["screen_limits_y"].as<float>();
        selected_field = commands["selected_field"].as<std::int32_t>();
        runs_per_frame = commands["runs_per_frame"].as<std::int32_t>();
    });
    // The colour limits go to the colour mapping as they are.
    for (const auto& [key, value] : {std::pair{"commands.screen_limits_x", screen_limits_x},
                                     std::pair{"commands.screen_limits_y", screen_limits_y}}) {
        if (!std::isfinite(value)) refuse(logger, badValue(kKind, path, key, value, "must be finite"));
    }

    loadRequired(logger, "Memory configuration", [&] {
        const YAML::Node memory = file["memory"];
        mode = static_cast<initMode>(enum_map[memory["mode"].as<std::string>()]);
        const YAML::Node buffers = memory["buffers"];
        const std::string placements[4] = {
            buffers["host"]["fields"].as<std::string>(), buffers["host"]["distributions"].as<std::string>(),
            buffers["device"]["fields"].as<std::string>(), buffers["device"]["distributions"].as<std::string>()};
        for (int i = 0; i < 4; ++i) {
            buffer_types[i] = static_cast<memoryType>(enum_map[placements[i]]);
            buffer_type_names[i] = placements[i];
        }
        const YAML::Node buffering = file["solver"]["buffering"];
        bufferingMode = buffering_map[buffering["mode"].as<std::string>()];
        bufferingSize = buffering["buffer_size"].as<std::int32_t>();
    });

    loadRequired(logger, "Lattice properties", [&] {
        const YAML::Node lattice = file["lattice"];
        n_dist = lattice["distributions"].as<std::int32_t>();
        n_fields = lattice["fields"].as<std::int32_t>();
    });
    for (const auto& [key, value] : {std::pair{"lattice.distributions", n_dist}, std::pair{"lattice.fields", n_fields}}) {
        if (value < 0) refuse(logger, badValue(kKind, path, key, value, "must not be negative"));
    }

    loadRequired(logger, "Rendering configuration", [&] {
        const YAML::Node rendering = file["runtime"]["rendering"];
        contextProvider = renderer_map[rendering["renderer"].as<std::string>()];
        compute_shader_path = rendering["compute_shader"].as<std::string>();
        vertex_shader_path = rendering["vertex_shader"].as<std::string>();
        fragment_shader_path = rendering["fragment_shader"].as<std::string>();
    });

    loadRequired(logger, "Logging parameters", [&] {
        const YAML::Node logging = file["runtime"]["logging"];
        logging_level = logging["logging_level"].as<std::int32_t>();
        solver_log = logging["solver_log"].as<std::string>();
        memory_log = logging["memory_log"].as<std::string>();
        log_path = logging["logging_folder"].as<std::string>();
    });

    loadRequired(logger, "Debug mode flag", [&] {
        DEBUG_SYMBOLS = file["DEBUG_MODE"].as<bool>();
        if (!DEBUG_SYMBOLS) {
            logger->warn("Debugging is not Enabled. Beware - Unphysical errors will no be caught.");
            std::cout << "Debugging is not Enabled. Beware - Unphysical errors will no be caught. " << std::flush;
        } else {
            logger->warn("Debugging is  Enabled. Beware - will impact performance");
            std::cout << "Debugging is Enabled. Beware - will impact performance. " << std::flush;
        }
    });

    logger->info("Done!");
    std::cout << "Done!" << std::endl;
    logger->flush();
}
