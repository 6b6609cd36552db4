// A snapshot's "time" against what its fields show, on each lattice layout:
// the number of steps whose effect the fields show times the time step.
// 2-D: the jump of the jump2d case; density changes only by streaming, and
// each streaming over velocities of up to 3 cells carries the jump's effect
// exactly 3 cells further into the right state (the compressed layout's
// initial state has already streamed once; the full layout's step writes the
// fields of the state it starts from). 1-D: the density plane against the
// density of the populations each step leaves.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "tests/Snapshots/snapshot_test_support.h"
#include "tests/Solver/solver_test_fixture.h"

namespace solvertest {
namespace {

using SnapshotTimeTest = SolverTest;

struct Shot {
    double time = -1;            // "time" (µs)
    std::vector<float> density;  // the "density" dataset
};

Shot snapshot(SolverBase& s, const std::string& path) {
    const std::optional<SnapshotSummary> summary = s.exportSnapshot(path);
    if (!summary) throw std::runtime_error("no snapshot written");
    snaptest::H5Reader r(path);
    if (!r.ok()) throw std::runtime_error("snapshot unreadable: " + path);
    Shot shot{r.attribute<double>("time", H5T_NATIVE_DOUBLE), r.dataset("density").values};
    EXPECT_EQ(shot.time, summary->time);
    return shot;
}

constexpr int kNx = 48, kNy = 8, kJump = 24;

// Columns from the jump rightwards (up to the middle of the right state) whose
// density differs from the initial one in some row: 3 per streaming, for the
// first two (the third's outermost change is below the threshold).
int band(const Shot& shot, const Shot& initial) {
    int changed = 0;
    for (int x = kJump; x < kJump + (kNx - kJump) / 2; ++x) {
        bool differs = false;
        for (int y = 0; y < kNy; ++y) {
            const float a = shot.density[y * kNx + x], b = initial.density[y * kNx + x];
            differs = differs || std::fabs(a - b) > 1e-5f * std::fabs(b);
        }
        if (!differs) break;
        ++changed;
    }
    return changed;
}

// The initial state, then two steps (one per frame) with a snapshot after each.
template <class T>
void timesFollowTheJump(const std::string& dir, bool fullLayout) {
    SCOPED_TRACE(::testing::Message() << (std::is_same_v<T, float> ? "float" : "double")
                                      << (fullLayout ? " full layout" : " compressed layout"));
    SolverRun run(dir, "jump2d.yaml");
    run.settings->precision_modes[DRAMType] = std::is_same_v<T, float> ? float32_4 : double64_4_32a;
    run.settings->precision_modes[ComputeType] = std::is_same_v<T, float> ? float_32 : float_64;
    run.config->v_inf_x = 0.0;
    if (fullLayout) {
        run.settings->n_dist = 98;
        run.settings->n_fields = 8;
    }
    run.settings->runs_per_frame = 1;
    run.start();
    // The full layout prints the cells it limits.
    const auto quietly = [](const auto& operation) {
        ::testing::internal::CaptureStdout();
        operation();
        ::testing::internal::GetCapturedStdout();
    };
    quietly([&] { fullLayout ? run.solver->initialize() : run.solver->initialize_default(); });
    const double dtUs = 1e6 * run.config->params.dt;

    const Shot initial = snapshot(*run.solver, dir + "snap_start");
    EXPECT_EQ(initial.time, 0.0);
    // The initial fields: the two states of the jump.
    const float rho0 = static_cast<float>(run.config->params.variables[Density]);
    for (int y = 0; y < kNy; ++y)
        for (int x = 0; x < kNx; ++x)
            ASSERT_NEAR(initial.density[y * kNx + x], 4.0f * rho0 * (x < kJump ? 1.0f : 1.0f / 1.5f), 1e-6f * rho0)
                << "cell " << x << ", " << y;

    for (int steps = 1; steps <= 2; ++steps) {
        quietly([&] { fullLayout ? run.solver->update() : run.solver->update2(); });
        const Shot shot = snapshot(*run.solver, dir + "snap_" + std::to_string(steps));
        const double shown = shot.time / dtUs;
        ASSERT_NEAR(shown, std::round(shown), 1e-9) << "after " << steps << " steps";
        EXPECT_EQ(band(shot, initial), 3 * std::lround(shown)) << "after " << steps << " steps, time " << shot.time;
    }
    EXPECT_FALSE(run.cb.end.load());
}

TEST_F(SnapshotTimeTest, TwoDimensionalTimeIsTheStreamingsTheDensityShows) {
    const std::string dir = testDir();
    timesFollowTheJump<float>(dir + "f/", false);
    timesFollowTheJump<double>(dir + "d/", false);
    timesFollowTheJump<float>(dir + "f_full/", true);
    timesFollowTheJump<double>(dir + "d_full/", true);
}

// 1-D: the density plane of a snapshot at time t is the density (sum of the
// populations) of the state reached after t / dt steps.
TEST_F(SnapshotTimeTest, OneDimensionalTimeIsTheStateTheDensityShows) {
    const std::string dir = testDir();
    SolverRun run(dir, "pulse1d.yaml");
    run.initialize();
    Solver1D64& s = run.as<Solver1D64>();
    const std::size_t cells = s.controller->cells();
    const double rho0 = run.config->params.variables[Density];
    const double dtUs = 1e6 * run.config->params.dt;
    auto densityOf = [&](const std::vector<double>& pop) {
        std::vector<double> rho(cells, 0.0);
        for (int i = 0; i < 7; ++i)
            for (std::size_t n = 0; n < cells; ++n) rho[n] += pop[i * cells + n];
        return rho;
    };
    auto deviation = [&](const Shot& shot, const std::vector<double>& rho) {
        double d = 0;
        for (std::size_t n = 0; n < cells; ++n) d = std::max(d, std::fabs(shot.density[n] - rho[n] * rho0));
        return d / rho0;
    };

    std::vector<std::vector<double>> states{densityOf(populations1D(s))};  // states[n]: after n steps
    for (int steps = 0; steps <= 3; ++steps) {
        if (steps > 0) {
            s.update2();
            states.push_back(densityOf(populations1D(s)));
        }
        const Shot shot = snapshot(s, dir + "snap_" + std::to_string(steps));
        const double shown = shot.time / dtUs;
        ASSERT_NEAR(shown, std::round(shown), 1e-9) << "after " << steps << " steps";
        const auto n = static_cast<std::size_t>(std::lround(shown));
        ASSERT_LT(n, states.size());
        EXPECT_LT(deviation(shot, states[n]), 3e-7) << "after " << steps << " steps, time " << shot.time;
        // The pulse moves by a third of a cell per step: neighbouring states differ.
        if (n + 1 < states.size()) {
            EXPECT_GT(deviation(shot, states[n + 1]), 1e-6);
        }
        if (n > 0) {
            EXPECT_GT(deviation(shot, states[n - 1]), 1e-6);
        }
    }
}

}  // namespace
}  // namespace solvertest
