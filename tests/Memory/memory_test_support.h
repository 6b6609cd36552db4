// Shared set-up of the memory tests: a run's settings, case and command buffer
// loaded from the small fixtures, with every log in a fresh folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "Utils/CommandBuffers/CommandBuffer.h"
#include "Utils/Configuration/Config.h"
#include "Utils/Configuration/SettingsConfig.h"
#include "Utils/Configuration/logging.h"
#include "platform/device_api.h"
#include "tests/scratch_dir.h"

namespace memtest {

inline std::string fixture(const std::string& name) { return std::string(SOLVER_TEST_FIXTURES) + "/memory/" + name; }

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline std::string writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// A fresh folder per test for the logs and generated files.
inline std::string freshDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name)
        if (c == '/') c = '_';
    const std::filesystem::path dir = testscratch::root() / "solver_memory" / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string() + "/";
}

// Settings, case and command buffer of one run; loggers are per process, so
// every run starts with none registered.
struct RunSetup {
    std::string dir;
    std::shared_ptr<spdlog::logger> startLog;
    std::shared_ptr<SettingsConfig> settings;
    std::shared_ptr<Config> config;
    CommandBuffer cb;

    explicit RunSetup(unsigned nx = 16, unsigned ny = 16) : dir(freshDir()) {
        logging::resetFileLoggers();
        startLog = logging::createFileLogger("rl", dir + "Runtime.log");
        settings = std::make_shared<SettingsConfig>(fixture("settings.yaml"), startLog);
        settings->log_path = dir;
        settings->memory_log = dir + "memory_full.log";
        config = std::make_shared<Config>(settings, fixture("case2d.yaml"), startLog);
        config->dims.sim = dim3(nx, ny, 1);
        cb.settings = settings;
        cb.config = config;
        cb.boundary_file.clear();
        cb.boundary_normals.clear();
    }
    ~RunSetup() {
        cudaDeviceReset();
        device::setMemoryBudget(0);
        device::setPoisonFill(false);
        logging::resetFileLoggers();
    }
    RunSetup(const RunSetup&) = delete;
    RunSetup& operator=(const RunSetup&) = delete;

    // Settings buffer placements: [0] host fields, [1] host populations,
    // [2] device fields, [3] device populations.
    void placements(memoryType hostFields, memoryType hostDist, memoryType devFields, memoryType devDist) {
        settings->buffer_types[0] = hostFields;
        settings->buffer_types[1] = hostDist;
        settings->buffer_types[2] = devFields;
        settings->buffer_types[3] = devDist;
    }
    std::string log(const std::string& name) {
        spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
        return readFile(dir + name);
    }
};

}  // namespace memtest
