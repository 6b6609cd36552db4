// One full 2-D step (start-of-step copy, step kernel, five streaming passes and
// the exchanges) on the host device layer, in million lattice updates per
// second: float and double, constant and dynamic weights, 256^2 and 1024^2,
// one worker thread and all cores. The overhead benchmarks time the parts of a
// step that are not collision work: the exchange sequence with its streaming
// passes, and a launch of the step geometry whose threads only fill the shared
// pointer table and wait at the block barrier.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/Step/step_driver.h"

namespace {

using steptest::CaseValues;
using steptest::StepRun;
using steptest::Weights;

int allCores() { return device::availableCores(); }

// A uniform flow with a smooth few-percent perturbation, stepped once so that
// the multiplier cache is warm.
template <class T>
std::unique_ptr<StepRun<T>> makeRun(unsigned size, Weights weights) {
    const std::string dir = (std::filesystem::temp_directory_path() / "solver_step_bench").string() + "/";
    CaseValues values;
    values.constants.v_inf_x = 0.1;
    auto run = std::make_unique<StepRun<T>>(dir, size, size, values, dim3(16, 8, 1));
    run->initialise();
    for (int q = 0; q < 98; ++q) {
        std::vector<T> p = run->population(q);
        for (unsigned n = 0; n < run->cells(); ++n) {
            const unsigned x = n % size, y = n / size;
            p[n] = static_cast<T>(p[n] * (1.0 + 0.02 * std::sin(6.283185307179586 * x / size) *
                                                    std::cos(6.283185307179586 * y / size)));
        }
        run->setPopulation(q, p);
    }
    run->step(weights);
    return run;
}

template <class T, Weights W>
void BM_Step(benchmark::State& state) {
    const unsigned size = static_cast<unsigned>(state.range(0));
    const int workers = state.range(1) == 0 ? allCores() : static_cast<int>(state.range(1));
    device::setWorkerCount(workers);
    auto run = makeRun<T>(size, W);
    for (auto _ : state) run->step(W);
    if (!run->errors().empty()) state.SkipWithError("CUDA error during the step");
    state.counters["MLUPS"] = benchmark::Counter(static_cast<double>(run->cells()) * 1e-6 * state.iterations(),
                                                 benchmark::Counter::kIsRate);
    state.counters["workers"] = workers;
    device::setWorkerCount(0);
}

template <class T>
void BM_ExchangeSequence(benchmark::State& state) {
    const unsigned size = static_cast<unsigned>(state.range(0));
    const int workers = state.range(1) == 0 ? allCores() : static_cast<int>(state.range(1));
    device::setWorkerCount(workers);
    auto run = makeRun<T>(size, Weights::Constant);
    for (auto _ : state) run->exchangeSequence();
    state.counters["workers"] = workers;
    device::setWorkerCount(0);
}

// The step geometry's barrier alone: 49 threads fill a pointer table, every
// thread waits at the barrier, then returns.
__global__ void barrierOnly(dim3 grid, float** planes) {
    __shared__ float* table[49];
    const unsigned t = threadIdx.y * blockDim.x + threadIdx.x;
    if (t < 49) table[t] = planes[t];
    __syncthreads();
    const unsigned x = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= grid.x || y >= grid.y) return;
    benchmark::DoNotOptimize(table[(x + y) % 49]);
}

void BM_StepBarrier(benchmark::State& state) {
    const unsigned size = static_cast<unsigned>(state.range(0));
    const int workers = state.range(1) == 0 ? allCores() : static_cast<int>(state.range(1));
    device::setWorkerCount(workers);
    const dim3 grid(size, size, 1);
    const LaunchConfig sim = getLaunchConfig(grid, dim3(16, 8, 1));
    float** planes = nullptr;
    cudaMalloc(reinterpret_cast<void**>(&planes), 49 * sizeof(float*));
    cudaMemset(planes, 0, 49 * sizeof(float*));
    for (auto _ : state) {
        device::launch<barrierOnly, device::BlockSync::Barrier>(sim.block, sim.thread, grid, planes);
        cudaDeviceSynchronize();
    }
    cudaFree(planes);
    state.counters["workers"] = workers;
    device::setWorkerCount(0);
}

void stepArgs(benchmark::internal::Benchmark* b) {
    for (int size : {256, 1024})
        for (int workers : {1, 0}) b->Args({size, workers});
    b->ArgNames({"size", "workers"})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.2);
}

}  // namespace

BENCHMARK(BM_Step<float, Weights::Constant>)->Apply(stepArgs);
BENCHMARK(BM_Step<float, Weights::Dynamic>)->Apply(stepArgs);
BENCHMARK(BM_Step<double, Weights::Constant>)->Apply(stepArgs);
BENCHMARK(BM_Step<double, Weights::Dynamic>)->Apply(stepArgs);
BENCHMARK(BM_ExchangeSequence<float>)->Apply(stepArgs);
BENCHMARK(BM_ExchangeSequence<double>)->Apply(stepArgs);
BENCHMARK(BM_StepBarrier)->Apply(stepArgs);

BENCHMARK_MAIN();
