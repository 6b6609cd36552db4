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
#include "tests/scratch_dir.h"

namespace steptest {

// A fresh folder per test for the logs.
inline std::string freshDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name)
        if (c == '/') c = '_';
    const std::filesystem::path dir = testscratch::root() / "solver_step" / name;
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

// What the edge columns do with a population that streams out of the lattice in x.
enum class LeavingX { Dropped, Wrapped };

// The three columns at either edge of a W x H lattice stream the populations of
// a cell further inside (x + 3 on the left, x - 4 on the right) as they stood
// before the step, unchanged; y wraps. `before` and `after` hold all 98 planes.
template <class T>
void expectEdgeColumnsStreamTheirSources(const std::vector<T>& before, const std::vector<T>& after, unsigned W,
                                         unsigned H, LeavingX leaving) {
    const std::size_t P = static_cast<std::size_t>(W) * H;
    struct Edge {
        unsigned x, source;
    };
    const Edge edges[] = {{0, 3}, {1, 4}, {2, 5}, {W - 3, W - 7}, {W - 2, W - 6}, {W - 1, W - 5}};
    for (const Edge& e : edges) {
        SCOPED_TRACE(::testing::Message() << "column " << e.x << " from column " << e.source);
        int checked = 0;
        for (unsigned y = 0; y < H; ++y)
            for (int q = 0; q < 98; ++q) {
                int cx, cy;
                velocityOf(q % 49, cx, cy);
                int tx = static_cast<int>(e.x) + cx;
                if (tx < 0 || tx >= static_cast<int>(W)) {
                    if (leaving == LeavingX::Dropped) continue;
                    tx = (tx + static_cast<int>(W)) % static_cast<int>(W);
                }
                const unsigned ty = static_cast<unsigned>((static_cast<int>(y + H) + cy) % static_cast<int>(H));
                const std::size_t got = static_cast<std::size_t>(q) * P + ty * W + static_cast<unsigned>(tx);
                const std::size_t want = static_cast<std::size_t>(q) * P + y * W + e.source;
                ASSERT_EQ(after[got], before[want]) << "population " << q << " of row " << y;
                ++checked;
            }
        EXPECT_GE(checked, 2 * 28 * static_cast<int>(H));  // at least the 28 velocities that stay in x
    }
}

}  // namespace steptest
