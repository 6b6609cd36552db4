// HDF5 snapshot writer against a bare HDF5 write of the same six prepared
// float planes with the same chunking and filters (shuffle, deflate 6), on a
// flow-like field stack (a smooth flow with an oblique shock and a wedge body
// of not-a-number cells), 1000x500 and 2048x2048, float and double storage.
// Each iteration runs both, one after the other, and reports their times, the
// ratio, and the peak growth of the resident set during each call (the peak is
// reset before each call; large buffers are fresh mappings, so they count).
#include <benchmark/benchmark.h>
#include <hdf5.h>
#include <malloc.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Simulation/Solver/src/FieldWriters.h"
#include "Utils/Configuration/Config.h"
#include "Utils/Configuration/SettingsConfig.h"
#include "Utils/Configuration/logging.h"
#include "platform/device_api.h"

namespace {

namespace fs = std::filesystem;

const std::string& workDir() {
    static const std::string dir = [] {
        const fs::path d = fs::temp_directory_path() / "solver_snapshot_bench";
        fs::remove_all(d);
        fs::create_directories(d);
        return d.string() + "/";
    }();
    return dir;
}

// The case object of the snapshot tests' wedge case.
const Config& caseObject() {
    static std::shared_ptr<Config> config = [] {
        const std::string fixtures = std::string(SOLVER_SOURCE_DIR) + "/tests/fixtures/snapshots/";
        auto log = logging::createFileLogger("rl", workDir() + "Runtime.log");
        auto settings = std::make_shared<SettingsConfig>(fixtures + "settings.yaml", log);
        settings->log_path = workDir();
        return std::make_shared<Config>(settings, fixtures + "case2d.yaml", log);
    }();
    return *config;
}

long statusKiB(const char* key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
    return -1;
}

// Runs f and returns {seconds, peak resident growth in bytes}.
template <class F>
std::pair<double, double> measure(F f) {
    std::ofstream("/proc/self/clear_refs") << "5";  // reset the peak to the current resident set
    const long before = statusKiB("VmRSS:");
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    return {std::chrono::duration<double>(t1 - t0).count(), 1024.0 * static_cast<double>(statusKiB("VmHWM:") - before)};
}

template <class T>
std::vector<T> flowStack(std::uint64_t nx, std::uint64_t ny) {
    const std::uint64_t n = nx * ny;
    std::vector<T> s(7 * n);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::uint64_t y = 0; y < ny; ++y)
        for (std::uint64_t x = 0; x < nx; ++x) {
            const double u = static_cast<double>(x) / nx, v = static_cast<double>(y) / ny;
            const double shock = 0.5 * (1.0 + std::tanh((u - 0.3 - 0.4 * v) * 200.0));
            const bool body = u > 0.5 && v < 0.4 * (u - 0.5);
            const double rho = 1.0 + 1.5 * shock + 0.01 * std::sin(40.0 * u) * std::cos(30.0 * v);
            const double fields[7] = {std::sin(u * 9.0) * 1e3, std::cos(v * 7.0) * 1e3, rho,
                                      0.8 * (1.0 - 0.6 * shock), 0.05 * shock * std::sin(20.0 * v),
                                      0.35 + 0.2 * shock, 0.0};
            for (int p = 0; p < 7; ++p)
                s[p * n + y * nx + x] = static_cast<T>(body && p >= 2 && p <= 5 ? nan : fields[p]);
        }
    return s;
}

std::vector<float> readDataset(hid_t file, const char* name, std::uint64_t n) {
    std::vector<float> v(n);
    const hid_t ds = H5Dopen2(file, name, H5P_DEFAULT);
    H5Dread(ds, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data());
    H5Dclose(ds);
    return v;
}

const char* const kNames[6] = {"density", "vx", "vy", "temperature", "pressure", "density_gradient"};

// Six prepared planes written with the writer's layout and filters.
void bareWrite(const std::string& name, const std::vector<std::vector<float>>& planes, std::uint64_t nx,
               std::uint64_t ny) {
    const hid_t file = H5Fcreate(name.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    const hsize_t dims[2] = {ny, nx};
    const hid_t space = H5Screate_simple(2, dims, nullptr);
    const hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    const hsize_t chunk[2] = {std::min<hsize_t>(ny, 256), std::min<hsize_t>(nx, 256)};
    H5Pset_chunk(dcpl, 2, chunk);
    H5Pset_shuffle(dcpl);
    H5Pset_deflate(dcpl, 6);
    for (int i = 0; i < 6; ++i) {
        const hid_t ds = H5Dcreate2(file, kNames[i], H5T_NATIVE_FLOAT, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
        H5Dwrite(ds, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, planes[i].data());
        H5Dclose(ds);
    }
    H5Pclose(dcpl);
    H5Sclose(space);
    H5Fclose(file);
}

template <class T>
void BM_Snapshot(benchmark::State& state) {
    const std::uint64_t nx = static_cast<std::uint64_t>(state.range(0)), ny = static_cast<std::uint64_t>(state.range(1));
    const std::uint64_t n = nx * ny;
    const Config& config = caseObject();

    const std::vector<T> host = flowStack<T>(nx, ny);
    T* device = nullptr;
    cudaMalloc(reinterpret_cast<void**>(&device), host.size() * sizeof(T));
    cudaMemcpy(device, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice);

    const std::string snap = workDir() + "snapshot", bare = workDir() + "bare";
    fieldio::exportAsHDF5<T>(snap, device, nx, ny, 7, 2, config, 0.0);
    std::vector<std::vector<float>> prepared;
    {
        const hid_t file = H5Fopen(snap.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
        for (const char* name : kNames) prepared.push_back(readDataset(file, name, n));
        H5Fclose(file);
    }
    bareWrite(bare, prepared, nx, ny);  // warm-up of the bare path too

    double writerTime = 0, bareTime = 0, writerPeak = 0, barePeak = 0;
    for (auto _ : state) {
        const auto [wt, wp] = measure([&] { fieldio::exportAsHDF5<T>(snap, device, nx, ny, 7, 2, config, 0.0); });
        const auto [bt, bp] = measure([&] { bareWrite(bare, prepared, nx, ny); });
        state.SetIterationTime(wt);
        writerTime += wt;
        bareTime += bt;
        writerPeak = std::max(writerPeak, wp);
        barePeak = std::max(barePeak, bp);
    }
    cudaFree(device);

    const double MiB = 1024.0 * 1024.0;
    const std::uint64_t blockCells = nx * std::min<std::uint64_t>(ny, std::max<std::uint64_t>(1, (1ull << 28) / nx));
    state.counters["bare_ms"] = 1e3 * bareTime / static_cast<double>(state.iterations());
    state.counters["ratio"] = writerTime / bareTime;
    state.counters["peak_MiB"] = writerPeak / MiB;
    state.counters["bare_peak_MiB"] = barePeak / MiB;
    state.counters["budget_MiB"] = 12.0 * static_cast<double>(blockCells) / MiB;
}

}  // namespace

BENCHMARK(BM_Snapshot<float>)->Args({1000, 500})->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Snapshot<double>)->Args({1000, 500})->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Snapshot<float>)->Args({2048, 2048})->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Snapshot<double>)->Args({2048, 2048})->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // A fixed mapping threshold: every large buffer is a fresh mapping, so
    // the peak of the resident set sees it (no reuse of freed heap memory).
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
