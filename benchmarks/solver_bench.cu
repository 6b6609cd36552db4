// Frames through the solver on the host device layer.
//
// Frame2D: a 2-D frame (two constant-weight steps, single precision, 256 x 256
// shock tube) through Solver::update2 against the same two steps run by the
// step test driver, on the same lattice with the same worker count; the
// solver's frame should cost at most 1.05 times the driver's steps.
// StateCheck: the count of cells that are not a finite number that ends every
// 2-D frame (one reduction over the lattice), on the same lattice and worker
// count: a small part of Frame2D_Solver, which includes it.
// Cell1D / Cell2D: million lattice updates per second of the 1-D model on a
// row of 60,000 cells and of the 2-D double-precision constant-weight step
// (128 x 128), both through the solver, with one worker and with all workers.
// Frame1D_Probes / StateCheck1D: the Gaussian pulse's frames (60,000 cells,
// its 50 static probes, sampled every second step) two at a time, which
// include one state check, against that check alone on the same row: the
// check should cost at most 2 % of the two frames.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <thread>

#include "tests/Solver/solver_test_support.h"
#include "tests/Step/step_driver.h"

namespace {

using solvertest::SolverRun;

int workersOf(const benchmark::State& state) {
    return state.range(0) == 0 ? device::availableCores()
                               : static_cast<int>(state.range(0));
}

// Rate of cell updates (cells per iteration) and the worker count.
void report(benchmark::State& state, double cellUpdates, int workers) {
    state.counters["MLUPS"] = benchmark::Counter(cellUpdates * 1e-6 * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
    state.counters["workers"] = workers;
    device::setWorkerCount(0);
}

constexpr unsigned kFrameSize = 256;
constexpr int kStepsPerFrame = 2;

// The shock tube of the 2-D frame benchmarks, single precision.
void shockTube(SolverRun& run) {
    run.settings->precision_modes[DRAMType] = float32_4;
    run.settings->precision_modes[ComputeType] = float_32;
    run.settings->runs_per_frame = kStepsPerFrame;
    run.config->dims.sim = dim3(kFrameSize, kFrameSize, 1);
    run.config->params.location = kFrameSize / 2;
    run.config->v_inf_x = 0.1;
}

void BM_Frame2D_Solver(benchmark::State& state) {
    const int workers = workersOf(state);
    device::setWorkerCount(workers);
    SolverRun run(solvertest::freshDir("bench_frame_solver"), "riemann2d.yaml");
    shockTube(run);
    run.initialize();
    SolverBase& solver = *run.solver;
    for (auto _ : state) solver.update2();
    report(state, kFrameSize * kFrameSize * kStepsPerFrame, workers);
}

void BM_StateCheck(benchmark::State& state) {
    const int workers = workersOf(state);
    device::setWorkerCount(workers);
    SolverRun run(solvertest::freshDir("bench_state_check"), "riemann2d.yaml");
    shockTube(run);
    run.initialize();
    auto& controller = *run.as<solvertest::Solver2D32>().controller;
    for (auto _ : state) controller.checkFiniteState(0.0);
    report(state, kFrameSize * kFrameSize, workers);
}

void BM_Frame2D_Driver(benchmark::State& state) {
    const int workers = workersOf(state);
    device::setWorkerCount(workers);
    steptest::CaseValues values;
    {
        SolverRun run(solvertest::freshDir("bench_frame_values"), "riemann2d.yaml");
        shockTube(run);
        values.params = run.config->params;
        values.constants = solvertest::constantsOf(*run.config);
    }
    steptest::StepRun<float> driver(solvertest::freshDir("bench_frame_driver"), kFrameSize, kFrameSize, values,
                                    dim3(16, 8, 1));
    driver.initialise();
    for (auto _ : state)
        for (int i = 0; i < kStepsPerFrame; ++i) driver.step(steptest::Weights::Constant);
    report(state, kFrameSize * kFrameSize * kStepsPerFrame, workers);
}

void BM_Cell1D(benchmark::State& state) {
    const int workers = workersOf(state);
    device::setWorkerCount(workers);
    constexpr unsigned cells = 60000;
    SolverRun run(solvertest::freshDir("bench_cell1d"), "pulse1d.yaml");
    run.settings->sim_threads = dim3(128, 1, 1);
    run.config->dims.sim = dim3(cells, 1, 1);
    run.config->params.CENTER = cells / 2;
    run.initialize();
    SolverBase& solver = *run.solver;
    for (auto _ : state) solver.update2();
    report(state, cells, workers);
}

// The Gaussian pulse's row and its 50 static probes (sets k = 1 to 10 of five
// probes around cell 600 k + 50000); the probe files go to `dir`/Results and
// the working folder is `dir`/work while the run lives.
class PulseRun {
public:
    static constexpr unsigned kCells = 60000;
    explicit PulseRun(const std::string& dir) : run(dir, "pulse1d.yaml"), cwd_(std::filesystem::current_path()) {
        std::filesystem::create_directories(dir + "Results/res_2x");
        std::filesystem::create_directories(dir + "work");
        std::filesystem::current_path(dir + "work");
        run.settings->sim_threads = dim3(128, 1, 1);
        run.config->dims.sim = dim3(kCells, 1, 1);
        run.config->params.CENTER = kCells / 2;
        for (int k = 1; k <= 10; ++k)
            for (int offset : {0, 6, -6, 12, -12})
                run.cb.static_probes.emplace_back(600 * k + 50000 + offset,
                                                  "res_2x/probe_" + std::to_string(k) + "_" +
                                                      std::to_string(offset) + "_signal.txt");
        run.initialize();
    }
    ~PulseRun() { std::filesystem::current_path(cwd_); }
    PulseRun(const PulseRun&) = delete;
    PulseRun& operator=(const PulseRun&) = delete;
    SolverRun run;

private:
    std::filesystem::path cwd_;
};

void BM_Frame1D_Probes(benchmark::State& state) {
    const int workers = workersOf(state);
    device::setWorkerCount(workers);
    PulseRun pulse(solvertest::freshDir("bench_frame1d_probes"));
    SolverBase& solver = *pulse.run.solver;
    for (auto _ : state) {
        solver.update2();
        solver.update2();
    }
    report(state, 2.0 * PulseRun::kCells, workers);
}

void BM_StateCheck1D(benchmark::State& state) {
    const int workers = workersOf(state);
    device::setWorkerCount(workers);
    PulseRun pulse(solvertest::freshDir("bench_state_check1d"));
    auto& controller = *pulse.run.as<solvertest::Solver1D64>().controller;
    for (auto _ : state) controller.checkFiniteState(0.0);
    report(state, PulseRun::kCells, workers);
}

void BM_Cell2D_Double(benchmark::State& state) {
    const int workers = workersOf(state);
    device::setWorkerCount(workers);
    constexpr unsigned size = 128;
    SolverRun run(solvertest::freshDir("bench_cell2d"), "riemann2d.yaml");
    run.config->dims.sim = dim3(size, size, 1);
    run.config->params.location = size / 2;
    run.config->v_inf_x = 0.1;
    run.initialize();
    SolverBase& solver = *run.solver;
    for (auto _ : state) solver.update2();
    report(state, size * size, workers);
}

void workerArgs(benchmark::internal::Benchmark* b) {
    b->Arg(1)->Arg(0)->ArgName("workers")->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

// Fixed iteration counts: both sides of the frame comparison advance the same
// state through the same steps.
BENCHMARK(BM_Frame2D_Solver)->Apply(workerArgs)->Iterations(8)->Repetitions(3);
BENCHMARK(BM_Frame2D_Driver)->Apply(workerArgs)->Iterations(8)->Repetitions(3);
BENCHMARK(BM_StateCheck)->Apply(workerArgs)->MinTime(0.5);
BENCHMARK(BM_Cell1D)->Apply(workerArgs)->MinTime(0.5);
BENCHMARK(BM_Frame1D_Probes)->Apply(workerArgs)->MinTime(1.0)->Repetitions(3);
BENCHMARK(BM_StateCheck1D)->Apply(workerArgs)->MinTime(0.5)->Repetitions(3);
BENCHMARK(BM_Cell2D_Double)->Apply(workerArgs)->MinTime(0.5);

BENCHMARK_MAIN();
