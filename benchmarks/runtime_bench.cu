// Runtime overhead: MLUPS of a 2-D run through the simulation thread and the
// render loop (frame handshake, waits, event pass; bare renderer and
// post-processor) against the same frames stepped directly, on the same
// lattice (128 x 128, single precision, constant weights, 10 steps per frame)
// with the same worker count. Target: the thread at least 0.9 times the steps.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <thread>

#include "Runtime/multithreading.h"
#include "tests/Solver/solver_test_support.h"

namespace {

using solvertest::SolverRun;

constexpr unsigned kSize = 128;
constexpr int kStepsPerFrame = 10;
constexpr int kFrames = 3;

int workersOf(const benchmark::State& state) {
    return state.range(0) == 0 ? device::availableCores()
                               : static_cast<int>(state.range(0));
}

void configure(SolverRun& run) {
    run.settings->precision_modes[DRAMType] = float32_4;
    run.settings->precision_modes[ComputeType] = float_32;
    run.settings->runs_per_frame = kStepsPerFrame;
    run.config->dims.sim = dim3(kSize, kSize, 1);
    run.config->params.location = kSize / 2;
    run.config->v_inf_x = 0.1;
}

// `frames`: the frames computed over all iterations.
void report(benchmark::State& state, int workers, std::int64_t frames) {
    const double updates = static_cast<double>(kSize) * kSize * kStepsPerFrame * static_cast<double>(frames);
    state.counters["MLUPS"] = benchmark::Counter(updates * 1e-6, benchmark::Counter::kIsRate);
    state.counters["workers"] = workers;
    device::setWorkerCount(0);
}

// kFrames frames through Solver::update2 on this thread.
void BM_Frames_Direct(benchmark::State& state) {
    const int workers = workersOf(state);
    device::setWorkerCount(workers);
    SolverRun run(solvertest::freshDir("bench_runtime_direct"), "riemann2d.yaml");
    configure(run);
    run.initialize();
    for (auto _ : state)
        for (int i = 0; i < kFrames; ++i) run.solver->update2();
    report(state, workers, static_cast<std::int64_t>(state.iterations()) * kFrames);
}

// kFrames frames through simulationThread and renderLoop (runFrames).
void BM_Frames_SimulationThread(benchmark::State& state) {
    const int workers = workersOf(state);
    device::setWorkerCount(workers);
    const std::string dir = solvertest::freshDir("bench_runtime_thread");
    SolverRun run(dir, "riemann2d.yaml");
    configure(run);
    RenderConfig render(std::string(SOLVER_SOURCE_DIR) + "/tests/fixtures/runtime/settings.yaml");
    render.N_FRAMES = kFrames;
    CommandBuffer& cb = run.cb;
    cb.renderConfig = &render;
    ControlSet set;
    set.command_buffer = std::shared_ptr<CommandBuffer>(&cb, [](CommandBuffer*) {});
    set.settings = run.settings;
    set.renderer = std::make_unique<RendererBase>();
    set.postprocessor = std::make_unique<PostprocessorBase>();
    set.rend = std::make_unique<InteractiveRendererBase>();
    Events events;
    // The simulation thread may start one more frame while the render loop
    // stops after its budget: count the frames it computed, not the budget.
    std::int64_t frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        logging::resetFileLoggers();  // the solver and the thread register their loggers anew
        cb.sim_frame_ready = -1;
        cb.ui_frame_ready = -1;
        cb.sim_step_count = 0;
        cb.sim_running = true;
        cb.end = false;
        cb.exit_render_loop = false;
        run.start();
        run.solver->initialize_default();
        set.solver = std::move(run.solver);
        state.ResumeTiming();
        runFrames(set, simulationThread, events, nullptr, nullptr);
        frames += cb.sim_step_count.load();
    }
    report(state, workers, frames);
}

void args(benchmark::internal::Benchmark* b) {
    b->Arg(1)->Arg(2)->Arg(0)->ArgName("workers")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
}

}  // namespace

BENCHMARK(BM_Frames_Direct)->Apply(args);
BENCHMARK(BM_Frames_SimulationThread)->Apply(args);

BENCHMARK_MAIN();
