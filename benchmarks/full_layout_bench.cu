// The 2-D full-layout step (one launch: collision and streaming of all 49
// velocities, then the population and field exchanges) beside the compressed
// step (start-of-step copy, step kernel, five streaming passes and the
// exchanges), constant weights, in million lattice updates per second: float
// and double, 256^2, one worker thread and all cores.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "tests/Step/full_layout_driver.h"
#include "tests/Step/step_driver.h"

namespace {

using steptest::CaseValues;
using steptest::FullRun;
using steptest::StepRun;
using steptest::Weights;

int allCores() { return device::availableCores(); }

std::string benchDir(const char* name) {
    return (std::filesystem::temp_directory_path() / "solver_full_layout_bench" / name).string() + "/";
}

// A uniform flow without wedge, with a smooth few-percent perturbation.
CaseValues flow() {
    CaseValues values;
    values.constants.v_inf_x = 0.1;
    values.params.noseX = 2.0;  // the full layout's wedge lies beyond the lattice
    values.params.variables[Density] = 1.2;
    values.params.variables[Temperature] = 300.0;
    values.params.variables[GasConstant] = 287.0;
    return values;
}

template <class Run>
void perturb(Run& run, unsigned size) {
    for (int q = 0; q < 98; ++q) {
        auto p = run.population(q);
        for (unsigned n = 0; n < run.cells(); ++n) {
            const unsigned x = n % size, y = n / size;
            p[n] = static_cast<typename decltype(p)::value_type>(
                p[n] * (1.0 + 0.02 * std::sin(6.283185307179586 * x / size) * std::cos(6.283185307179586 * y / size)));
        }
        run.setPopulation(q, p);
    }
}

struct Workers {
    explicit Workers(std::int64_t arg) : count(arg == 0 ? allCores() : static_cast<int>(arg)) {
        device::setWorkerCount(count);
    }
    ~Workers() { device::setWorkerCount(0); }
    int count;
};

void report(benchmark::State& state, unsigned cells, int workers) {
    state.counters["MLUPS"] =
        benchmark::Counter(static_cast<double>(cells) * 1e-6 * state.iterations(), benchmark::Counter::kIsRate);
    state.counters["workers"] = workers;
}

template <class T>
void BM_FullLayoutStep(benchmark::State& state) {
    const unsigned size = static_cast<unsigned>(state.range(0));
    const Workers workers(state.range(1));
    FullRun<T> run(benchDir("full"), size, size, flow());
    run.initialise();
    perturb(run, size);
    run.step();  // warm multiplier cache
    for (auto _ : state) run.step();
    if (!run.errors().empty()) state.SkipWithError("CUDA error during the step");
    report(state, run.cells(), workers.count);
}

template <class T>
void BM_CompressedStep(benchmark::State& state) {
    const unsigned size = static_cast<unsigned>(state.range(0));
    const Workers workers(state.range(1));
    StepRun<T> run(benchDir("compressed"), size, size, flow());
    run.initialise();
    perturb(run, size);
    run.step(Weights::Constant);
    for (auto _ : state) run.step(Weights::Constant);
    if (!run.errors().empty()) state.SkipWithError("CUDA error during the step");
    report(state, run.cells(), workers.count);
}

void args(benchmark::internal::Benchmark* b) {
    for (int workers : {1, 0}) b->Args({256, workers});
    b->ArgNames({"size", "workers"})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.2);
}

}  // namespace

BENCHMARK(BM_FullLayoutStep<float>)->Apply(args);
BENCHMARK(BM_CompressedStep<float>)->Apply(args);
BENCHMARK(BM_FullLayoutStep<double>)->Apply(args);
BENCHMARK(BM_CompressedStep<double>)->Apply(args);

BENCHMARK_MAIN();
