// Lattice model core, per cell: the fused equilibrium solve warm-started from
// the previous step's half-precision multipliers versus a cold start from zero,
// and the entropic relaxation, in both precisions, for the constant-weight and
// the dynamic-weight forms. One worker thread, so the time per cell is the cost
// of one cell's work on the host. Counters: the mean Newton iteration index at
// which the solve stopped, and the share of cells that needed the relaxation's
// root search.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "Simulation/Physics/GPU/model/constants/constants_host.h"
#include "Simulation/Physics/GPU/model/model.h"
#include "Utils/physics_typedefs.h"
#include "platform/device_api.h"

namespace {

constexpr unsigned kW = 64, kH = 64, kCells = kW * kH, kBlock = 128;

template <class T>
struct RelaxInput {
    T f[49], feq[49];
    Vec3<T> R;
    T theta;
};

// A smooth flow in a 64 x 64 lattice: the equilibrium of each cell's state
// with a small non-equilibrium part, like the input of a step.
template <class T, class U>
__global__ void initCells(SystemVariables<U, 49, 8>* var, unsigned cells, T perturbation, T shift) {
    using S = storage_scalar_t<U>;
    const unsigned n = blockIdx.x * blockDim.x + threadIdx.x;
    if (n >= cells) return;
    const T x = static_cast<T>(n % kW) / kW + shift, y = static_cast<T>(n / kW) / kH;
    const T twoPi = static_cast<T>(6.283185307179586);
    Properties<T> p;
    p.rho = 1 + static_cast<T>(0.1) * sin(twoPi * x);
    p.ux = static_cast<T>(0.4) + static_cast<T>(0.2) * cos(twoPi * y);
    p.uy = static_cast<T>(0.15) * sin(twoPi * (x + y));
    p.theta = static_cast<T>(0.7) + static_cast<T>(0.1) * cos(twoPi * x);
    p.E = p.rho * (p.ux * p.ux + p.uy * p.uy) + 5 * p.rho * p.theta;
    T l[4] = {0, 0, 0, 0};
    equilibriumGenericDual(l, p, n);
    for (int q = 0; q < 49; ++q) {
        const T feq = _equilibriumFunction(l, p, q);
        const T shape = static_cast<T>(static_cast<int>((q * 7 + n) % 5) - 2);
        planeOf(var->dist[q])[n] = static_cast<S>(feq * (1 + perturbation * shape));
        planeOf(var->dist[49 + q])[n] = static_cast<S>(3 * p.theta * feq);
    }
}

// One step's equilibrium: moments, multipliers from the cache (warm) or zero
// (cold), the fused solve, the cache write. Records the iteration index.
template <class T, class U, bool dynamicWeights>
__global__ void solveCells(SystemVariables<U, 49, 8>* var, storage_scalar_t<U>** fT, storage_scalar_t<U>** gT,
                           unsigned cells, bool warm, T* iterations, RelaxInput<T>* keep) {
    __shared__ T ws[4][WEIGHT_COLUMNS];
    const unsigned n = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned t = threadIdx.x;
    if (n >= cells) return;
    Properties<T> p;
    getCellPropertiesDual(fT, gT, var, p, n);
    T l[4] = {0, 0, 0, 0};
    if (warm) getMultipliers(var->fields, l, n, cells);
    T f[49], feq[49];
    Vec3<T> R;
    if constexpr (dynamicWeights) {
        const Vec4<T> W = _getWeights(p.theta);
        ws[0][t] = W.x;
        ws[1][t] = W.y;
        ws[2][t] = W.z;
        ws[3][t] = W.w;
        R = equilibriumGenericDualFused(ws, fT, gT, l, f, feq, var, p, n, t);
    } else {
        R = equilibriumGenericDualFused(fT, gT, l, f, feq, var, p, n, 0u);
    }
    setMultipliers(var->fieldBuffer, l, n, cells);
    iterations[n] = R.z;
    if (keep) {
        for (int q = 0; q < 49; ++q) {
            keep[n].f[q] = f[q];
            keep[n].feq[q] = feq[q];
        }
        keep[n].R = R;
        keep[n].theta = p.theta;
    }
}

template <class T>
__global__ void relaxCells(const RelaxInput<T>* in, unsigned cells, const SolverParams* params, T* alpha) {
    const unsigned n = blockIdx.x * blockDim.x + threadIdx.x;
    if (n >= cells) return;
    const Properties<T> p{};
    alpha[n] = relaxEntropyBSFLOAT(p, in[n].R, in[n].f, in[n].feq, 0, 0u, params).x;
}

template <class T>
__global__ void relaxCellsDynamic(const RelaxInput<T>* in, unsigned cells, const SolverParams* params, T* alpha) {
    __shared__ T wsInv[4][WEIGHT_COLUMNS];
    const unsigned n = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned t = threadIdx.x;
    if (n >= cells) return;
    const Vec4<T> W = _getWeights(in[n].theta);
    wsInv[0][t] = 1 / W.x;
    wsInv[1][t] = 1 / W.y;
    wsInv[2][t] = 1 / W.z;
    wsInv[3][t] = 1 / W.w;
    const Properties<T> p{};
    alpha[n] = relaxEntropyBS(wsInv, p, in[n].R, in[n].f, in[n].feq, 0, params, 0u, t).x;
}

template <class T>
struct Bench {
    using U = storage_vector_t<T>;
    using S = storage_scalar_t<U>;
    using Table = SystemVariables<U, 49, 8>;
    Table host{};
    Table* table = nullptr;
    S** fT = nullptr;
    S** gT = nullptr;
    T* iterations = nullptr;
    RelaxInput<T>* keep = nullptr;
    SolverParams* params = nullptr;
    T* alpha = nullptr;
    std::vector<void*> owned;

    void* alloc(std::size_t bytes) {
        void* p = nullptr;
        cudaMalloc(&p, bytes);
        owned.push_back(p);
        return p;
    }
    explicit Bench(T perturbation_) : perturbation(perturbation_) {
        for (int q = 0; q < 98; ++q) host.dist[q].data = static_cast<U*>(alloc(kCells * sizeof(S)));
        host.fields.data = static_cast<U*>(alloc(7 * kCells * sizeof(S)));
        host.fieldBuffer.data = static_cast<U*>(alloc(7 * kCells * sizeof(S)));
        table = static_cast<Table*>(alloc(sizeof(Table)));
        cudaMemcpy(table, &host, sizeof(Table), cudaMemcpyHostToDevice);
        std::vector<S*> f(49), g(49);
        for (int q = 0; q < 49; ++q) {
            f[q] = planeOf(host.dist[q]);
            g[q] = planeOf(host.dist[49 + q]);
        }
        fT = static_cast<S**>(alloc(49 * sizeof(S*)));
        gT = static_cast<S**>(alloc(49 * sizeof(S*)));
        cudaMemcpy(fT, f.data(), 49 * sizeof(S*), cudaMemcpyHostToDevice);
        cudaMemcpy(gT, g.data(), 49 * sizeof(S*), cudaMemcpyHostToDevice);
        iterations = static_cast<T*>(alloc(kCells * sizeof(T)));
        keep = static_cast<RelaxInput<T>*>(alloc(kCells * sizeof(RelaxInput<T>)));
        alpha = static_cast<T*>(alloc(kCells * sizeof(T)));
        params = static_cast<SolverParams*>(alloc(sizeof(SolverParams)));
        SolverParams p;
        p.beta = 1.0;
        p.trigger = 0.0;
        p.trigger2 = 2.0;
        p.trigger3 = 1.0;
        cudaMemcpy(params, &p, sizeof(p), cudaMemcpyHostToDevice);
        ModelStartupConstants c;
        c.beta_relaxation = 1.0;
        writeModelStartupConstants(c);
        init(0);
    }
    // The flow field, advected by `shift` of the lattice width.
    void init(T shift) {
        device::launch<initCells<T, U>>(dim3(kCells / kBlock), dim3(kBlock), table, kCells, perturbation, shift);
        cudaDeviceSynchronize();
    }
    T perturbation;
    ~Bench() {
        for (void* p : owned) cudaFree(p);
    }
    // The previous step: a cold solve whose multipliers go through the cache
    // into the read copy; then the flow moves on by a small shift.
    template <bool dyn>
    void previousStep() {
        device::launch<solveCells<T, U, dyn>>(dim3(kCells / kBlock), dim3(kBlock), table, fT, gT, kCells, false,
                                              iterations, keep);
        cudaMemcpy(host.fields.data, host.fieldBuffer.data, 2 * kCells * sizeof(S), cudaMemcpyDeviceToDevice);
        cudaDeviceSynchronize();
        init(static_cast<T>(0.002));
    }
    double meanIterations() {
        std::vector<T> it(kCells);
        cudaMemcpy(it.data(), iterations, kCells * sizeof(T), cudaMemcpyDeviceToHost);
        double s = 0;
        for (T v : it) s += v;
        return s / kCells;
    }
};

template <class T, bool dyn>
void BM_EquilibriumSolve(benchmark::State& state) {
    device::setWorkerCount(1);
    const bool warm = state.range(0) != 0;
    Bench<T> b(static_cast<T>(0.02));
    b.template previousStep<dyn>();
    for (auto _ : state) {
        device::launch<solveCells<T, typename Bench<T>::U, dyn>>(dim3(kCells / kBlock), dim3(kBlock), b.table, b.fT,
                                                                  b.gT, kCells, warm, b.iterations,
                                                                  static_cast<RelaxInput<T>*>(nullptr));
        cudaDeviceSynchronize();
    }
    state.counters["time_per_cell"] =
        benchmark::Counter(static_cast<double>(kCells) * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Index of the Newton step at which the solve stopped (steps taken = index + 1).
    state.counters["newton_index_per_cell"] = b.meanIterations();
    device::setWorkerCount(0);
}
BENCHMARK(BM_EquilibriumSolve<float, false>)->Arg(0)->Arg(1)->ArgName("warm")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EquilibriumSolve<double, false>)->Arg(0)->Arg(1)->ArgName("warm")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EquilibriumSolve<float, true>)->Arg(0)->Arg(1)->ArgName("warm")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EquilibriumSolve<double, true>)->Arg(0)->Arg(1)->ArgName("warm")->Unit(benchmark::kMillisecond)->UseRealTime();

template <class T, bool dyn>
void BM_Relaxation(benchmark::State& state) {
    device::setWorkerCount(1);
    Bench<T> b(static_cast<T>(0.02));
    b.template previousStep<dyn>();
    for (auto _ : state) {
        if constexpr (dyn) {
            device::launch<relaxCellsDynamic<T>>(dim3(kCells / kBlock), dim3(kBlock), b.keep, kCells, b.params, b.alpha);
        } else {
            device::launch<relaxCells<T>>(dim3(kCells / kBlock), dim3(kBlock), b.keep, kCells, b.params, b.alpha);
        }
        cudaDeviceSynchronize();
    }
    state.counters["time_per_cell"] =
        benchmark::Counter(static_cast<double>(kCells) * state.iterations(), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Share of cells whose factor came from the root search (not 2, not the bound).
    std::vector<RelaxInput<T>> in(kCells);
    std::vector<T> a(kCells);
    cudaMemcpy(in.data(), b.keep, kCells * sizeof(RelaxInput<T>), cudaMemcpyDeviceToHost);
    cudaMemcpy(a.data(), b.alpha, kCells * sizeof(T), cudaMemcpyDeviceToHost);
    int searched = 0;
    for (unsigned n = 0; n < kCells; ++n) searched += (a[n] != 2 && a[n] != in[n].R.x) ? 1 : 0;
    state.counters["root_search_share"] = static_cast<double>(searched) / kCells;
    device::setWorkerCount(0);
}
BENCHMARK(BM_Relaxation<float, false>)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Relaxation<double, false>)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Relaxation<float, true>)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Relaxation<double, true>)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
