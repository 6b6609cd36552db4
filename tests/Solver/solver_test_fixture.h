// GoogleTest side of the solver tests: a fresh folder per test and a guard that
// restores the device layer's hooks and the working directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/Solver/solver_test_support.h"

namespace solvertest {

inline std::string testDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name)
        if (c == '/') c = '_';
    return freshDir(name);
}

struct SolverTest : ::testing::Test {
    std::filesystem::path cwd = std::filesystem::current_path();
    void TearDown() override {
        std::filesystem::current_path(cwd);
        cudaDeviceReset();
        device::setMemoryBudget(0);
        device::setKernelMaxThreadsPerBlock(0);
        device::setLaunchLog(false);
        device::clearLaunchLog();
        device::setWorkerCount(0);
    }
    // Runs from `dir`/work so that probe files land in `dir`/Results.
    static void enterWorkFolder(const std::string& dir) {
        std::filesystem::create_directories(dir + "work");
        std::filesystem::create_directories(dir + "Results");
        std::filesystem::current_path(dir + "work");
    }
};

}  // namespace solvertest
