// Shared helpers of the step tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Simulation/Physics/GPU/model/constants/constants.h"
#include "tests/Step/step_driver.h"

namespace steptest {

// A fresh folder per test for the logs.
inline std::string freshDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name)
        if (c == '/') c = '_';
    const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "solver_step" / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string() + "/";
}

// Resets the device layer's test hooks when a test ends.
struct LayerGuard {
    ~LayerGuard() {
        device::setBlockOrder(device::BlockOrder::Forward, 0);
        device::setWorkerCount(0);
        cudaDeviceReset();
    }
};

template <class T>
bool bitEqual(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// Index of the first element that differs bitwise, or -1.
template <class T>
long firstDifference(const std::vector<T>& a, const std::vector<T>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(T)) != 0) return static_cast<long>(i);
    return a.size() == b.size() ? -1 : static_cast<long>(std::min(a.size(), b.size()));
}

// Velocity q of the 2-D set (ring order: rest, ring 1, ring 2, ring 3; each by cx, then cy).
inline void velocityOf(int q, int& cx, int& cy) {
    static const int table[49][2] = {
        {0, 0},   {-1, -1}, {-1, 0},  {-1, 1},  {0, -1},  {0, 1},   {1, -1},  {1, 0},   {1, 1},   {-2, -2},
        {-2, -1}, {-2, 0},  {-2, 1},  {-2, 2},  {-1, -2}, {-1, 2},  {0, -2},  {0, 2},   {1, -2},  {1, 2},
        {2, -2},  {2, -1},  {2, 0},   {2, 1},   {2, 2},   {-3, -3}, {-3, -2}, {-3, -1}, {-3, 0},  {-3, 1},
        {-3, 2},  {-3, 3},  {-2, -3}, {-2, 3},  {-1, -3}, {-1, 3},  {0, -3},  {0, 3},   {1, -3},  {1, 3},
        {2, -3},  {2, 3},   {3, -3},  {3, -2},  {3, -1},  {3, 0},   {3, 1},   {3, 2},   {3, 3}};
    cx = table[q][0];
    cy = table[q][1];
}

}  // namespace steptest
