// Launch geometry and the initial state of the shared records.
#include <gtest/gtest.h>

#include <cstring>

#include "Utils/LaunchConfig.h"
#include "Utils/physics_typedefs.h"
#include "Utils/solver_typedefs.h"

namespace {

// A plain triple for the case table, turned into dim3 when each case runs.
struct Dim {
    unsigned x, y, z;
};

// Per axis, a request at least the grid size gives one block of grid-size threads. Otherwise the
// thread count is the request and blocks are grid / request + 1. An exact multiple therefore gets
// a spare block: 256 / 16 + 1 = 17. Likewise 100 / 7 + 1 = 15.
TEST(LaunchGeometry, RuleAndEdgeCasesAgreeForBothOverloads) {
    struct Case {
        const char* what;
        Dim grid, threads, block, thread;
    } cases[] = {
        {"exact multiple gets a spare block", {256, 128, 1}, {16, 16, 1}, {17, 9, 1}, {16, 16, 1}},
        {"request larger than the grid", {10, 4, 1}, {16, 16, 1}, {1, 1, 1}, {10, 4, 1}},
        {"request equal to the grid", {32, 32, 1}, {32, 32, 1}, {1, 1, 1}, {32, 32, 1}},
        {"one less than the grid", {33, 5, 1}, {32, 4, 1}, {2, 2, 1}, {32, 4, 1}},
        {"2-D lattice ignores a z request", {64, 64, 1}, {8, 8, 4}, {9, 9, 1}, {8, 8, 1}},
        {"1-D lattice", {1000, 1, 1}, {128, 1, 1}, {8, 1, 1}, {128, 1, 1}},
        {"non-multiple", {100, 50, 3}, {7, 9, 2}, {15, 6, 2}, {7, 9, 2}},
        {"render window", {1920, 1080, 1}, {16, 16, 1}, {121, 68, 1}, {16, 16, 1}},
    };
    // Each case is run through both the dim3 and the 64-bit overload, and both must agree with the
    // table.
    for (const auto& c : cases) {
        const dim3 grid(c.grid.x, c.grid.y, c.grid.z);
        const LaunchConfig a = getLaunchConfig(grid, dim3(c.threads.x, c.threads.y, c.threads.z));
        const LaunchConfig b = getLaunchConfig(grid, std::uint64_t{c.threads.x}, std::uint64_t{c.threads.y},
                                               std::uint64_t{c.threads.z});
        // The coverage checks multiply in 64 bits so the product cannot wrap.
        for (const LaunchConfig& r : {a, b}) {
            EXPECT_EQ(r.block.x, c.block.x) << c.what;
            EXPECT_EQ(r.block.y, c.block.y) << c.what;
            EXPECT_EQ(r.block.z, c.block.z) << c.what;
            EXPECT_EQ(r.thread.x, c.thread.x) << c.what;
            EXPECT_EQ(r.thread.y, c.thread.y) << c.what;
            EXPECT_EQ(r.thread.z, c.thread.z) << c.what;
            // Every cell is covered.
            EXPECT_GE(std::uint64_t{r.block.x} * r.thread.x, c.grid.x) << c.what;
            EXPECT_GE(std::uint64_t{r.block.y} * r.thread.y, c.grid.y) << c.what;
        }
    }
    // 64-bit counts beyond 32 bits clamp to the grid.
    const LaunchConfig big = getLaunchConfig(dim3(5, 5, 1), std::uint64_t{1} << 40, 2, 1);
    // A request of 2^40 exceeds the grid's 5, so one block of 5. On y, 2 is below 5, giving 5 / 2
    // + 1 = 3 blocks.
    EXPECT_EQ(big.block.x, 1u);
    EXPECT_EQ(big.thread.x, 5u);
    EXPECT_EQ(big.block.y, 3u);
}

TEST(SharedRecords, DefaultsAndFixedEnumValues) {
    const Dimensions d;
    const LaunchConfig l;
    // Default Dimensions and LaunchConfig have every extent 1.
    for (const dim3& v : {d.screen, d.sim, l.block, l.thread}) {
        EXPECT_EQ(v.x, 1u);
        EXPECT_EQ(v.y, 1u);
        EXPECT_EQ(v.z, 1u);
    }
    // SolverParams starts all zero apart from its declared defaults.
    SolverParams p;
    SolverParams zero;
    // Zeroed and then given bc_scale's declared default of 1.0. The memcmp covers only the bytes
    // before riemann; riemann and the members after it are checked one by one.
    std::memset(static_cast<void*>(&zero), 0, sizeof(zero));
    zero.bc_scale = 1.0;
    EXPECT_EQ(std::memcmp(&p, &zero, offsetof(SolverParams, riemann)), 0);
    EXPECT_EQ(p.bc_scale, 1.0);
    EXPECT_EQ(p.boundary_px_id, 0);
    EXPECT_EQ(p.boundary_py_id, 0);
    EXPECT_FALSE(p.riemann);
    EXPECT_FALSE(p.builtin);
    EXPECT_EQ(p.var, nullptr);

    // Each of these enumerators is pinned to a fixed integer, so any change to its numbering fails
    // here.
    EXPECT_EQ(static_cast<int>(Solver3D), 2);
    EXPECT_EQ(static_cast<int>(Experimental), 3);
    EXPECT_EQ(static_cast<int>(DIRECT), 2);
    EXPECT_EQ(static_cast<int>(ComputeType), 2);
    EXPECT_EQ(static_cast<int>(double64_4_32a), 2);
    EXPECT_EQ(static_cast<int>(float_64), 5);
    EXPECT_EQ(static_cast<int>(DeviceAsync), 3);
    EXPECT_EQ(static_cast<int>(compressed), 1);
    EXPECT_EQ(static_cast<int>(apple), 2);
    EXPECT_EQ(static_cast<int>(Beta), 7);
    EXPECT_EQ(static_cast<int>(vy), 10);
    // The two column widths add up to the total width of 65.
    EXPECT_EQ(total_width, 65);
    EXPECT_EQ(col1_width + col2_width, total_width);

    // A default Buffer holds no data pointer and a size of zero.
    const Buffer<float> b;
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.size, 0u);
}

}  // namespace
