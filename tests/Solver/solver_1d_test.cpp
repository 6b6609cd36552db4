// The 1-D model through the solver: factory, initialize_default, update2.
// Physics on a periodic row of 400 cells (a pulse moving at the speed of sound,
// conservation, equilibrium at rest), the step sequence (launches, clock and
// time limit, probes on even steps), and a failed step.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "Simulation/Physics/GPU/kernels/launch_entries.h"
#include "Utils/LaunchConfig.h"
#include "tests/Snapshots/snapshot_test_support.h"
#include "tests/Solver/solver_test_fixture.h"

namespace solvertest {
namespace {

constexpr int kVelocities[7] = {-3, -2, -1, 0, 1, 2, 3};

struct Totals {
    double mass = 0, momentum = 0, energy = 0;
};

Totals totals(const std::vector<double>& pop, std::size_t cells) {
    Totals t;
    for (int i = 0; i < 7; ++i) {
        const double c = kVelocities[i];
        for (std::size_t n = 0; n < cells; ++n) {
            const double f = pop[i * cells + n], g = pop[(7 + i) * cells + n];
            t.mass += f;
            t.momentum += f * c;
            t.energy += f * c * c + g;
        }
    }
    return t;
}

std::vector<double> density(const std::vector<double>& pop, std::size_t cells) {
    std::vector<double> rho(cells, 0.0);
    for (int i = 0; i < 7; ++i)
        for (std::size_t n = 0; n < cells; ++n) rho[n] += pop[i * cells + n];
    return rho;
}

// Centroid of the density excess within five half widths of the peak.
double pulseCentroid(const std::vector<double>& rho) {
    const long cells = static_cast<long>(rho.size());
    const long peak = std::max_element(rho.begin(), rho.end()) - rho.begin();
    const double background = rho[(peak + cells / 2) % cells];
    double sum = 0, moment = 0;
    for (long d = -40; d <= 40; ++d) {
        const double excess = rho[((peak + d) % cells + cells) % cells] - background;
        sum += excess;
        moment += excess * static_cast<double>(peak + d);
    }
    return moment / sum;
}

using Solver1DTest = SolverTest;

TEST_F(Solver1DTest, PulseMovesAtTheSpeedOfSoundAndTheRowConservesMassMomentumAndEnergy) {
    SolverRun run(testDir(), "pulse1d.yaml");
    run.settings->runs_per_frame = 5;  // plays no part in a 1-D frame
    run.initialize();
    Solver1D64& s = run.as<Solver1D64>();
    const std::size_t cells = 400;
    const std::vector<double> p0 = populations1D(s);
    // The fields of the initial state, before any step: away from the pulse the
    // gas is at rest at density 1 and the temperature P0 / (T0 R rho0); at the
    // pulse centre the pressure is P0 + A, the density rho0 + A / c0^2 and the
    // velocity A / (rho0 c0) of the simple wave.
    const SolverParams& params = run.config->params;
    const double* gas = params.variables;
    const double theta0 = gas[Pressure] / (gas[Temperature] * (gas[GasConstant] * gas[Density]));
    for (long n : {250L, 399L}) {
        EXPECT_NEAR(s.getVoxelValue(n), 1.0, 1e-12) << n;
        EXPECT_NEAR(s.getVoxelValue(400 + n), 0.0, 1e-13) << n;
        EXPECT_NEAR(s.getVoxelValue(800 + n), theta0, 1e-12) << n;
    }
    const long centre = static_cast<long>(params.CENTER + params.N_PULSE);
    ASSERT_EQ(centre, 100);
    const double sound = gas[Csound], rho = gas[Density] + params.A / (sound * sound);
    EXPECT_NEAR(s.getVoxelValue(centre), rho / gas[Density], 1e-12);
    EXPECT_NEAR(s.getVoxelValue(400 + centre), params.A / (gas[Density] * sound) / sound * std::sqrt(1.4), 1e-12);
    EXPECT_NEAR(s.getVoxelValue(800 + centre), (gas[Pressure] + params.A) / (gas[Temperature] * (gas[GasConstant] * rho)),
                1e-12);
    const double c0 = pulseCentroid(density(p0, cells));
    EXPECT_NEAR(c0, 100.0, 1e-6);  // centred on CENTER + N_PULSE
    const Totals t0 = totals(p0, cells);

    const int steps = 100;
    for (int i = 0; i < steps; ++i) s.update2();
    EXPECT_EQ(run.cb.step_id, steps);
    const std::vector<double> p1 = populations1D(s);
    const double travelled = pulseCentroid(density(p1, cells)) - c0;
    EXPECT_NEAR(travelled, steps * std::sqrt(1.4), 0.5);

    const Totals t1 = totals(p1, cells);
    EXPECT_LT(std::abs(t1.mass - t0.mass) / t0.mass, 1e-11);
    EXPECT_LT(std::abs(t1.momentum - t0.momentum) / t0.mass, 1e-11);
    EXPECT_LT(std::abs(t1.energy - t0.energy) / t0.energy, 1e-11);
    EXPECT_GT(t0.momentum, 0.0);  // a right-moving wave carries momentum
}

TEST_F(Solver1DTest, UniformEquilibriumStaysPut) {
    SolverRun run(testDir(), "pulse1d.yaml");
    run.config->params.A = 0.0;
    run.initialize();
    Solver1D64& s = run.as<Solver1D64>();
    const std::vector<double> p0 = populations1D(s);
    for (int i = 0; i < 20; ++i) s.update2();
    const std::vector<double> p1 = populations1D(s);
    for (std::size_t j = 0; j < p0.size(); ++j) ASSERT_NEAR(p1[j], p0[j], 1e-13 * std::abs(p0[j])) << j;

    // Fields of the last step's input: rho 1, u 0, T 1, and the pressure offset
    // of rho = T = 1 with the single-precision constants.
    const double pressure = ((1.0 * static_cast<double>(1.188948f)) * static_cast<double>(287.058f)) * 293.0 -
                            100000.0;
    for (long n : {0L, 137L, 399L}) {
        EXPECT_NEAR(s.getVoxelValue(n), 1.0, 1e-12);
        EXPECT_NEAR(s.getVoxelValue(400 + n), 0.0, 1e-13);
        EXPECT_NEAR(s.getVoxelValue(800 + n), 1.0, 1e-12);
        EXPECT_NEAR(s.getVoxelValue(1200 + n), pressure, 1e-6);
    }
    EXPECT_NEAR(pressure, 0.039, 0.001);
}

// A uniform equilibrium plus, in every cell, a disturbance of f that carries
// no mass, momentum or energy (d_i proportional to c_i^3 - 7 c_i): the
// equilibrium stays that of the undisturbed state, and one step relaxes the
// disturbance to (1 - 2 beta) of itself; g stays in equilibrium.
TEST_F(Solver1DTest, OneStepRelaxesAMomentFreeDisturbanceToOneMinusTwoBetaOfIt) {
    SolverRun run(testDir(), "pulse1d.yaml");
    run.config->params.A = 0.0;
    run.initialize();
    Solver1D64& s = run.as<Solver1D64>();
    const std::size_t cells = 400;
    const std::vector<double> eq = populations1D(s);
    const double scale = 0.1 * eq[6 * cells];  // a tenth of the smallest share (c = 3)
    double d[7];
    double mass = 0, momentum = 0, energy = 0;
    for (int i = 0; i < 7; ++i) {
        const double c = kVelocities[i];
        d[i] = scale * (c * c * c - 7 * c) / 6;
        mass += d[i];
        momentum += d[i] * c;
        energy += d[i] * c * c;
    }
    ASSERT_EQ(mass, 0.0);
    ASSERT_EQ(momentum, 0.0);
    ASSERT_EQ(energy, 0.0);
    std::vector<double> p = eq;
    for (int i = 0; i < 7; ++i)
        for (std::size_t n = 0; n < cells; ++n) p[i * cells + n] += d[i];
    setPopulations1D(s, p);
    s.update2();
    const double beta = run.config->params.beta;
    ASSERT_GT(beta, 0.05);  // 1 - 2 beta and 1 - beta stay apart
    const std::vector<double> after = populations1D(s);
    for (int i = 0; i < 7; ++i)
        for (std::size_t n = 0; n < cells; ++n) {
            ASSERT_NEAR(after[i * cells + n] - eq[i * cells + n], (1 - 2 * beta) * d[i], 1e-7 * scale)
                << "f " << i << " cell " << n;
            ASSERT_NEAR(after[(7 + i) * cells + n], eq[(7 + i) * cells + n], 1e-13 * eq[(7 + i) * cells + n])
                << "g " << i << " cell " << n;
        }
}

// The 1-D launch entries refuse what the kernels cannot address: rows shorter
// than 3 cells (streaming shifts by up to 3 cells and wraps by one width) and
// lattices of more than one row.
TEST(OneDimensionalEntries, RowsTheKernelsCannotAddressAreRefused) {
    const dim3 refused[] = {dim3(2, 1, 1), dim3(0, 1, 1), dim3(8, 2, 1), dim3(8, 1, 2)};
    const LaunchConfig sim = getLaunchConfig(dim3(8, 1, 1), dim3(8, 1, 1));
    using Table = Variables<double4_32a, double4_32a>;
    for (const dim3& g : refused) {
        SCOPED_TRACE(::testing::Message() << g.x << " x " << g.y << " x " << g.z);
        for (const char* entry : {"init_kernel_dual", "main_kernel_dual"}) {
            try {
                if (std::string(entry) == "init_kernel_dual")
                    Pipeline1D::launch::init_kernel_dual<double, double, double4_32a, 7, false>(
                        sim, g, static_cast<Table*>(nullptr), SolverParams{});
                else
                    Pipeline1D::launch::main_kernel_dual<double, double, double4_32a, 7, false>(
                        sim, g, static_cast<Table*>(nullptr), SolverParams{});
                ADD_FAILURE() << entry << " launched";
            } catch (const std::invalid_argument& e) {
                const std::string text = e.what();
                EXPECT_NE(text.find(entry), std::string::npos) << text;
                EXPECT_NE(text.find(std::to_string(g.x) + " x " + std::to_string(g.y) + " x " + std::to_string(g.z)),
                          std::string::npos)
                    << text;
            }
        }
    }
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(Solver1DTest, SetUpPrintsBetaAndLaunchesTheInitialisationThenOneStepKernelPerFrame) {
    SolverRun run(testDir(), "pulse1d.yaml");
    run.settings->DEBUG_SYMBOLS = true;  // the 1-D frame always launches the plain step
    device::setLaunchLog(true);
    ::testing::internal::CaptureStdout();
    run.initialize();
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::ostringstream beta;
    beta << run.config->params.beta << "\n";
    EXPECT_NE(out.find(beta.str()), std::string::npos) << out;

    Solver1D64& s = run.as<Solver1D64>();
    s.update2();
    s.update2();
    s.update3();  // advances the clock only
    // The initial state's check of finite values is one launch of its own; a
    // frame without a probe or snapshot sample launches no check.
    std::vector<device::LaunchRecord> log;
    int checks = 0;
    for (const auto& r : device::launchLog()) {
        if (r.kernel.find("count_non_finite") != std::string::npos) ++checks;
        else log.push_back(r);
    }
    EXPECT_EQ(checks, 1);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].kernel, "Pipeline1D::init_kernel_dual<double, double, double4_32a, 7, false>");
    EXPECT_EQ(log[1].kernel, "Pipeline1D::main_kernel_dual<double, double, double4_32a, 7, false>");
    EXPECT_EQ(log[2].kernel, log[1].kernel);
    for (const auto& r : log) {
        EXPECT_EQ(r.block.x, 16u);  // thread_config 16 x 8 clamped to the row
        EXPECT_EQ(r.block.y, 1u);
        EXPECT_EQ(r.grid.x, 400u / 16 + 1);
    }
    EXPECT_EQ(s.getSolverTime(), 1e6 * ((run.config->params.dt + run.config->params.dt) + run.config->params.dt));
}

TEST_F(Solver1DTest, PublishedTimeIsTheSumOfStepsAndTheRunEndsOncePastTheLimit) {
    SolverRun run(testDir(), "pulse1d.yaml");
    const double dt = 6713e-6 / 4;  // four steps reach 6713 us exactly
    run.config->params.dt = dt;
    run.initialize();
    Solver1D64& s = run.as<Solver1D64>();
    EXPECT_EQ(s.getSolverTime(), 0.0);
    double t = 0.0;
    for (int step = 1; step <= 4; ++step) {
        s.update2();
        t += dt;
        EXPECT_EQ(s.getSolverTime(), 1e6 * t) << step;
        EXPECT_FALSE(run.cb.end.load()) << step;
    }
    EXPECT_EQ(s.getSolverTime(), 6713.0);
    s.update2();
    EXPECT_TRUE(run.cb.end.load());
    EXPECT_EQ(run.cb.step_id, 5);
}

std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> v;
    for (std::string line; std::getline(in, line);) v.push_back(line);
    return v;
}

TEST_F(Solver1DTest, StaticProbesAreSampledOnEvenStepsWithTheTimeOfTheStateTheyHold) {
    const std::string dir = testDir();
    enterWorkFolder(dir);
    SolverRun run(dir, "pulse1d.yaml");
    run.cb.static_probes.emplace_back(100, "probe_a.txt");
    run.cb.static_probes.emplace_back(399, "probe_b.txt");
    run.initialize();
    Solver1D64& s = run.as<Solver1D64>();
    std::vector<double> times;
    for (int i = 0; i < 4; ++i) {
        s.update2();
        times.push_back(s.getSolverTime());
    }
    for (const char* name : {"probe_a.txt", "probe_b.txt"}) {
        const std::vector<std::string> file = lines(dir + "Results/" + name);
        ASSERT_EQ(file.size(), 5u + 2u) << name;
        for (int k = 0; k < 2; ++k) {
            std::istringstream row(file[5 + k]);
            double time = 0, rho = 0;
            row >> time >> rho;
            // Steps 2 and 4 write the fields of the states after steps 1 and 3.
            EXPECT_DOUBLE_EQ(time, times[2 * k] / 1e6) << name;
            EXPECT_NEAR(rho, 1.1889633406, 0.01) << name;
        }
    }
    // The command buffer's probes keep their sample fields.
    EXPECT_EQ(run.cb.static_probes[0].time, 0.0);
}

// Probe files under a file size limit (as on a full disk): each file that
// cannot take its samples gets one error line naming it on the solver log,
// keeps whole lines only, and the run goes on.
TEST_F(Solver1DTest, ProbeFilesThatCannotBeWrittenInFullAreReportedOnceAndTheRunGoesOn) {
    const std::string dir = testDir();
    enterWorkFolder(dir);
    SolverRun run(dir, "pulse1d.yaml");
    run.cb.static_probes.emplace_back(100, "probe_a.txt");
    run.cb.static_probes.emplace_back(399, "probe_b.txt");
    run.initialize();
    Solver1D64& s = run.as<Solver1D64>();
    constexpr rlim_t kLimit = 2048;  // about 15 samples after the header; the solver log stays below it
    {
        snaptest::FileSizeLimit limit(kLimit);
        for (int i = 0; i < 40; ++i) ASSERT_NO_THROW(s.update2());
    }
    EXPECT_EQ(run.cb.step_id, 40);
    EXPECT_FALSE(run.cb.end.load());

    std::vector<std::string> errors;
    std::istringstream log(run.solverLog());
    for (std::string line; std::getline(log, line);)
        if (line.find("could not be written") != std::string::npos) errors.push_back(line);
    ASSERT_EQ(errors.size(), 2u) << run.solverLog();
    for (const char* name : {"probe_a.txt", "probe_b.txt"}) {
        SCOPED_TRACE(name);
        const std::string path = "../Results/" + std::string(name);
        EXPECT_EQ(std::count_if(errors.begin(), errors.end(),
                                [&](const std::string& e) {
                                    return e.find("Static probe file \"" + path + "\" could not be written in full") !=
                                           std::string::npos;
                                }),
                  1);
        // As many whole sample lines (five values each) as fit under the limit.
        const std::vector<std::string> file = lines(dir + "Results/" + name);
        const auto size = std::filesystem::file_size(dir + "Results/" + name);
        EXPECT_LE(size, kLimit);
        EXPECT_GT(size + 125, kLimit);
        EXPECT_GE(file.size(), 5u + 13u);
        for (std::size_t i = 5; i < file.size(); ++i) {
            std::istringstream row(file[i]);
            double v[5];
            std::string rest;
            EXPECT_TRUE(row >> v[0] >> v[1] >> v[2] >> v[3] >> v[4]) << i;
            EXPECT_FALSE(row >> rest) << i;
            // Sampled on even steps, which hold the states after the odd ones.
            const double time = (2 * static_cast<double>(i - 4) - 1) * run.config->params.dt;
            EXPECT_NEAR(v[0], time, 1e-12 * time) << i;
        }
    }
}

// A cell whose populations are not a number stops the next step at the
// equilibrium solve's device assertion. The error sticks to the device, so the
// state cannot be counted; the error names the state the step started from
// (its time and step), the assertion's text (the cell's block and thread) and
// the case keys, and no probe line is written.
TEST_F(Solver1DTest, NotANumberEndsTheRunWithFailedStepAndNoProbeLine) {
    const std::string dir = testDir();
    enterWorkFolder(dir);
    SolverRun run(dir, "pulse1d.yaml");
    run.cb.static_probes.emplace_back(10, "probe_nan.txt");
    run.initialize();
    Solver1D64& s = run.as<Solver1D64>();
    s.update2();  // step 1: no sample; the next step would sample
    std::vector<double> pop = populations1D(s);
    pop[3 * 400 + 50] = std::nan("");
    setPopulations1D(s, pop);
    const double before = s.getSolverTime();

    ::testing::internal::CaptureStdout();
    std::string what;
    try {
        s.update2();
    } catch (const std::runtime_error& e) {
        what = e.what();
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string head = fmt::format(
        "Failed simulation step: the 1-D step from the state at {:.4f} us, after step 1, stopped at a device "
        "assertion: ",
        before);
    EXPECT_EQ(what.substr(0, head.size()), head) << what;
    // Cell 50: block 3 of 16 threads, thread 2.
    EXPECT_NE(what.find(": equilibriumDual: block: [3,0,0], thread: [2,0,0] Assertion `!model_math::isNaN(norm)` "
                        "failed. (device-side assert triggered, cudaErrorAssert); the state cannot be read after the "
                        "assertion; it comes from case file \"" +
                        fixture("pulse1d.yaml") + "\": the pulse of characteristics.amplitude = 50, "),
              std::string::npos)
        << what;
    EXPECT_NE(out.find("nan nan nan"), std::string::npos) << out;
    EXPECT_EQ(lines(dir + "Results/probe_nan.txt").size(), 5u);  // header only
    EXPECT_EQ(s.getSolverTime(), before);
    EXPECT_EQ(run.cb.step_id, 1);
    EXPECT_NE(run.solverLog().find(what), std::string::npos);
    cudaDeviceReset();
}

// A state that is not a finite number in cells of any of its planes ends a
// 1-D run at its next sample, a snapshot or a probe sample: the snapshot is
// not written, the probe files get no line, and the error names the state's
// time and step, the count and the first cell in lattice order. Each thread of
// the count covers cells n, n + 128, n + 256, ... of the 400: cells 37 and 293
// share one, 200 another.
TEST_F(Solver1DTest, NotAFiniteStateEndsTheRunAtASnapshotOrProbeSample) {
    static_assert(fieldscan::kThreads == 128 && 400 <= fieldscan::kThreads * fieldscan::kCellsPerThread,
                  "one block of the count covers the lattice");
    const std::string dir = testDir();
    for (const bool probe : {false, true}) {
        for (int p : {plane1d::Density, plane1d::Velocity, plane1d::Temperature, plane1d::Pressure}) {
            SCOPED_TRACE(::testing::Message() << (probe ? "probe sample, plane " : "snapshot, plane ") << p);
            const std::string runDir = dir + (probe ? "probe" : "snapshot") + std::to_string(p) + "/";
            enterWorkFolder(runDir);
            SolverRun run(runDir, "pulse1d.yaml");
            if (probe) run.cb.static_probes.emplace_back(37, "probe.txt");
            run.initialize();
            Solver1D64& s = run.as<Solver1D64>();
            s.update2();
            s.update2();  // the probe's first sample: the state after step 1
            double* fields = static_cast<double*>(s.controller->memManager->getDeviceFieldData());
            const double inf = std::numeric_limits<double>::infinity();
            for (const int cell : {293, 37, 200})
                ASSERT_EQ(cudaMemcpy(fields + p * 400 + cell, &inf, sizeof inf, cudaMemcpyHostToDevice), cudaSuccess);
            std::string what;
            try {
                if (probe)
                    s.serveStaticProbes();
                else
                    s.exportSnapshot(run.dir() + "snap");
            } catch (const std::runtime_error& e) {
                what = e.what();
            }
            const double t = 1e6 * run.config->params.dt;
            EXPECT_EQ(what.substr(0, what.find(" it comes from")),
                      fmt::format("Failed simulation step: the state at {:.4f} us, after step 1, is not a finite "
                                  "number in 3 of the 400 cells, the first at cell (37, 0);",
                                  t));
            EXPECT_NE(what.find("characteristics.amplitude = "), std::string::npos) << what;
            EXPECT_FALSE(std::filesystem::exists(run.dir() + "snap"));
            if (probe) EXPECT_EQ(lines(runDir + "Results/probe.txt").size(), 5u + 1u);  // header and step 2's line
            EXPECT_NE(run.solverLog().find(what), std::string::npos);
        }
    }
}

// Snapshots through the solver (the settings' four field planes are enough
// for a 1-D stack): the initial pulse reads the case's reference state and its
// velocity dp / (rho0 c0) at the centre; the "time" is the solver time of the
// state the planes hold, one step before the published time once stepped (a
// step writes the fields of the state it starts from).
TEST_F(Solver1DTest, SnapshotsHoldTheirStatesTimeInPhysicalUnits) {
    const std::string dir = testDir();
    SolverRun run(dir, "pulse1d.yaml");
    run.initialize();
    Solver1D64& s = run.as<Solver1D64>();
    ASSERT_EQ(s.controller->fieldPlanes(), 4u);
    const double* g = run.config->params.variables;
    const double c0 = std::sqrt(1.4 * 287.0 * 300.0), rho0 = 100000.0 / (300.0 * 287.0), dp = 50.0;

    const std::optional<SnapshotSummary> initial = s.exportSnapshot(dir + "snap_0");
    ASSERT_TRUE(initial.has_value());
    EXPECT_EQ(initial->time, 0.0);
    EXPECT_EQ(initial->cells, 400u);
    EXPECT_EQ(initial->nanCells, 0u);
    {
        snaptest::H5Reader r(dir + "snap_0");
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.attribute<double>("time", H5T_NATIVE_DOUBLE), 0.0);
        const auto vx = r.dataset("vx").values, density = r.dataset("density").values;
        const auto pressure = r.dataset("pressure").values;
        EXPECT_NEAR(vx[100], dp / (rho0 * c0), 1e-6 * dp / (rho0 * c0));  // the pulse's centre
        EXPECT_NEAR(density[100], rho0 + dp / (c0 * c0), 1e-7 * rho0);
        EXPECT_NEAR(pressure[100], 100000.0 + dp, 1e-7 * 100000.0);
        EXPECT_EQ(density[300], static_cast<float>(g[Density]));  // far from the pulse: at rest
        EXPECT_EQ(pressure[300], static_cast<float>(g[Pressure]));
        EXPECT_EQ(r.dataset("temperature").values[300], static_cast<float>(g[Temperature]));
    }

    for (int i = 0; i < 3; ++i) s.update2();
    const double dtUs = 1e6 * run.config->params.dt;
    const std::optional<SnapshotSummary> later = s.exportSnapshot(dir + "snap_3");
    ASSERT_TRUE(later.has_value());
    EXPECT_NEAR(later->time, 2 * dtUs, 1e-9);
    EXPECT_NEAR(s.getSolverTime() - later->time, dtUs, 1e-9);
    snaptest::H5Reader r(dir + "snap_3");
    EXPECT_EQ(r.attribute<double>("time", H5T_NATIVE_DOUBLE), later->time);
}

TEST_F(Solver1DTest, FullLayoutFrameAndFieldReadsOutsideTheStack) {
    SolverRun run(testDir(), "pulse1d.yaml");
    run.initialize();
    Solver1D64& s = run.as<Solver1D64>();
    run.cb.runs_per_frame = 3;
    s.update();  // three full-layout steps with a validity probe
    EXPECT_FALSE(run.cb.end.load());
    EXPECT_EQ(s.controller->simulationTime, (run.config->params.dt + run.config->params.dt) + run.config->params.dt);
    // Four field planes of 400 cells (the settings' field count).
    ASSERT_EQ(s.controller->fieldPlanes(), 4u);
    EXPECT_TRUE(std::isnan(s.getVoxelValue(-1)));
    EXPECT_TRUE(std::isnan(s.getVoxelValue(1600)));
    EXPECT_FALSE(std::isnan(s.getVoxelValue(1599)));
    EXPECT_EQ(s.controller->getVoxelValue(7, 0, 2), s.controller->getVoxelValue(807));
}

}  // namespace
}  // namespace solvertest
