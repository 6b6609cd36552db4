// The loaded settings file: kernel thread block, precisions, buffer placement,
// lattice plane counts, renderer and shaders, logging, command presets and the
// debug flag.
#pragma once

#include <spdlog/spdlog.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Utils/solver_typedefs.h"

namespace config_detail {
class ValueChecks;
struct FileKeys;
}

class SettingsConfig {
public:
    // Fields set by required steps start at zero: a loaded object always has them.
    dim3 sim_threads{1, 1, 1};
    memoryType buffer_types[4] = {};  // host fields, host distributions, device fields, device distributions
    std::string buffer_type_names[4];  // the same four placements as the file writes them
    precisionMode precision_modes[3] = {float32_4, float32_4, float32_4};  // indexed by MemorySections
    initMode mode = Device;
    renderProvider contextProvider = GLFW;
    bufferingType bufferingMode = full;
    std::int32_t bufferingSize = 0;
    std::string compute_shader_path;
    std::string vertex_shader_path;
    std::string fragment_shader_path;
    std::int64_t n_fields = 0;
    std::int64_t n_dist = 0;
    Dimensions dims;
    LaunchConfig sim;
    LaunchConfig render;
    bool applied = true;
    std::int32_t logging_level = 0;
    std::string solver_log;
    std::string memory_log;
    std::string log_path;  // prefix of every log file in the logging folder (plain concatenation)
    bool verbose_output = false;
    bool kernel_debug = true;
    bool autoset = false;
    bool execute = false;
    float screen_limits_x = 0.005f;
    float screen_limits_y = 0.0f;
    std::int32_t selected_field = 2;
    std::int32_t runs_per_frame = 1;
    bool DEBUG_SYMBOLS = false;
    std::shared_ptr<spdlog::logger>& logger;  // used only while the constructor runs
    std::string source_path;                  // the settings file as given, named in messages about its values
    // The file as parsed, with the keys it did not use, for the check of its keys; dropped by that check.
    std::shared_ptr<const config_detail::FileKeys> source_keys;

    // Loads the settings file at `path`, reporting to `logger`. Throws
    // std::runtime_error("Error loading settings. Check Runtime.log: <cause>")
    // when a required section fails (the cause is the line logged), or when a
    // value is refused (the cause names the file, key and value). An optional
    // key that is present must convert to its type.
    SettingsConfig(std::string path, std::shared_ptr<spdlog::logger>& logger);

    SettingsConfig(const SettingsConfig&) = delete;
    SettingsConfig& operator=(const SettingsConfig&) = delete;

private:
    void load(const config_detail::ValueChecks& check, const std::string& cwd);
};

// Creates the logger `name` on the logging folder followed by `file`. A file
// that cannot be opened fails with a message that names it, the settings key
// runtime.logging.logging_folder with its value, and the settings file.
std::shared_ptr<spdlog::logger> createFolderLogger(const SettingsConfig& settings, const std::string& name,
                                                   const std::string& file);

// A settings key runtime.logging.<key> that names a log file: "solver_log" or
// "memory_log". Any other name does not compile.
class LogFileKey {
public:
    consteval LogFileKey(const char* key) : memory_(same(key, "memory_log")) {
        if (!memory_ && !same(key, "solver_log")) throw "runtime.logging has no such log file key";
    }
    bool memory() const { return memory_; }
    const char* name() const { return memory_ ? "memory_log" : "solver_log"; }

private:
    static consteval bool same(const char* a, const char* b) {
        while (*a && *a == *b) ++a, ++b;
        return *a == *b;
    }
    bool memory_;
};

// Creates the logger `name` on the path of the settings key
// runtime.logging.<key>, failing likewise.
std::shared_ptr<spdlog::logger> createKeyedLogger(const SettingsConfig& settings, const std::string& name,
                                                  LogFileKey key);
