// Host device layer: a barrier-free copy kernel against memcpy, and a barrier
// kernel (shared table fill, barrier, read) over 1024 x 1024 threads.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "platform/device_api.h"

namespace {

// 64 Mi floats, 67,108,864, so each array holds 256 MiB.
constexpr std::size_t kCopyFloats = std::size_t{64} << 20;

__global__ void copyKernel(const float* __restrict__ in, float* __restrict__ out, std::size_t n) {
    const std::size_t i = static_cast<std::size_t>(blockIdx.x) * blockDim.x + threadIdx.x;
    // The guard covers a final partial block; here 2^26 / 1024 = 65,536 blocks fill every thread
    // exactly.
    if (i < n) out[i] = in[i];
}

__global__ void sharedTableKernel(float* out, unsigned width) {
    // The 64 slots match the 8 x 8 blocks launched below; other block shapes would index past the
    // table.
    __shared__ float table[64];
    const unsigned t = threadIdx.y * blockDim.x + threadIdx.x;
    table[t] = static_cast<float>(t);
    // Each thread then reads the slot written by thread 63 - t, so without the barrier it could
    // read a slot before that thread has written it.
    __syncthreads();
    const unsigned x = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned y = blockIdx.y * blockDim.y + threadIdx.y;
    // width is the row length of out; with 128 x 128 blocks of 8 x 8 threads, x and y each span
    // 0..1023.
    out[static_cast<std::size_t>(y) * width + x] = table[63 - t];
}

struct DeviceArrays {
    float* a = nullptr;
    float* b = nullptr;
    explicit DeviceArrays(std::size_t n) {
        cudaMalloc(reinterpret_cast<void**>(&a), n * sizeof(float));
        cudaMalloc(reinterpret_cast<void**>(&b), n * sizeof(float));
        cudaMemset(a, 0, n * sizeof(float));
        cudaMemset(b, 0, n * sizeof(float));
    }
    ~DeviceArrays() {
        cudaFree(a);
        cudaFree(b);
    }
};

void BM_CopyKernel(benchmark::State& state) {
    device::setWorkerCount(static_cast<int>(state.range(0)));
    DeviceArrays arr(kCopyFloats);
    const unsigned threads = 1024;
    const unsigned blocks = static_cast<unsigned>((kCopyFloats + threads - 1) / threads);
    for (auto _ : state) {
        device::launch<copyKernel>(dim3(blocks), dim3(threads), arr.a, arr.b, kCopyFloats);
        cudaDeviceSynchronize();
    }
    // The byte count covers one copied array per iteration, 256 MiB, not the read and the write
    // together.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCopyFloats * sizeof(float));
    // Resets the worker count to 0, which the argument name calls all workers, so later benchmarks
    // start from that setting.
    device::setWorkerCount(0);
}
BENCHMARK(BM_CopyKernel)->Arg(1)->Arg(0)->ArgName("workers(0=all)")->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Memcpy(benchmark::State& state) {
    std::vector<float> a(kCopyFloats, 1.0f), b(kCopyFloats, 0.0f);
    for (auto _ : state) {
        std::memcpy(b.data(), a.data(), kCopyFloats * sizeof(float));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCopyFloats * sizeof(float));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BarrierKernel(benchmark::State& state) {
    device::setWorkerCount(static_cast<int>(state.range(0)));
    const unsigned n = 1024;
    DeviceArrays arr(static_cast<std::size_t>(n) * n);
    for (auto _ : state) {
        // The kernel calls __syncthreads and is launched with the Barrier block sync; the 128 x
        // 128 grid of 8 x 8 blocks gives 1024 x 1024 threads, one per output float.
        device::launch<sharedTableKernel, device::BlockSync::Barrier>(dim3(n / 8, n / 8), dim3(8, 8), arr.b, n);
        cudaDeviceSynchronize();
    }
    // Time per thread: real time / (1024 * 1024) threads.
    state.counters["threads"] = benchmark::Counter(static_cast<double>(n) * n * state.iterations(),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    device::setWorkerCount(0);
}
BENCHMARK(BM_BarrierKernel)->Arg(1)->Arg(0)->ArgName("workers(0=all)")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
