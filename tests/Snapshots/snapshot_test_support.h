// Helpers of the snapshot and event tests: a run's case object in a fresh
// folder, a device field stack filled on the host, an HDF5 reader on the C
// API, the event log's lines, and a fake solver.
#pragma once

#include <gtest/gtest.h>
#include <hdf5.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/resource.h>

#include "Simulation/Solver/SolverBase.h"
#include "Utils/CommandBuffers/CommandBuffer.h"
#include "Utils/Configuration/Config.h"
#include "Utils/Configuration/SettingsConfig.h"
#include "Utils/Configuration/logging.h"
#include "platform/device_api.h"
#include "tests/scratch_dir.h"

namespace snaptest {

namespace fs = std::filesystem;

// Joins SOLVER_SOURCE_DIR with the fixture folder and does not check that the file exists.
inline std::string fixture(const std::string& name) {
    return std::string(SOLVER_SOURCE_DIR) + "/tests/fixtures/snapshots/" + name;
}

// Reads the whole file as raw bytes, so binary VTK data compares exactly; a file that cannot be
// opened gives an empty string.
inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Files in `dir` (names only), sorted.
inline std::vector<std::string> listDir(const fs::path& dir) {
    // Lists one level only and includes folders too, so the tests' expected lists contain "logs".
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // The directory iterator's order is unspecified, so sorting makes the lists comparable.
    std::sort(names.begin(), names.end());
    return names;
}

// A fresh folder per test with the case object of a 2-D wedge case and the
// event log "events.log"; loggers are per process, so each test starts with
// none registered.
class RunFixture : public ::testing::Test {
protected:
    // Ends with '/', so file names are appended with plain string concatenation.
    std::string dir;
    std::shared_ptr<spdlog::logger> startLog;
    std::shared_ptr<SettingsConfig> settings;
    std::shared_ptr<Config> config;
    std::shared_ptr<spdlog::logger> eventLog;
    // Carries the test's settings and config for solvers built from it.
    CommandBuffer com;

    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Parameterised test names contain '/', which would otherwise create nested folders.
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& c : name)
            if (c == '/') c = '_';
        const fs::path d = testscratch::root() / "solver_snapshots" / name;
        // Removes leftovers of an earlier run so that listDir sees only this test's files.
        fs::remove_all(d);
        fs::create_directories(d / "logs");
        dir = d.string() + "/";
        // Clears loggers left by the previous test before "rl" and "events" are created again
        // under the same names.
        logging::resetFileLoggers();
        startLog = logging::createFileLogger("rl", dir + "Runtime.log");
        // The captured output of loading settings and case is fetched and dropped, which keeps it
        // off the test log.
        testing::internal::CaptureStdout();
        settings = std::make_shared<SettingsConfig>(fixture("settings.yaml"), startLog);
        // Set after loading, so the run's logs go to this test's folder rather than the fixture's
        // path.
        settings->log_path = dir + "logs/";
        config = std::make_shared<Config>(settings, fixture("case2d.yaml"), startLog);
        testing::internal::GetCapturedStdout();
        // Snapshot files are then named with "snap_" inside the test folder.
        config->output_path = dir + "snap_";
        eventLog = logging::createFileLogger("events", dir + "events.log");
        com.settings = settings;
        com.config = config;
    }
    void TearDown() override {
        // Releases whatever device memory and state the test left behind.
        cudaDeviceReset();
        logging::resetFileLoggers();
    }

    // The event log's messages as "level: text", in order.
    std::vector<std::string> eventLines() {
        // The file logger may still hold buffered lines, so it is flushed before the file is read.
        eventLog->flush();
        std::vector<std::string> out;
        std::ifstream in(dir + "events.log");
        for (std::string line; std::getline(in, line);) {
            // "[time] [events] [level] text"
            const auto open = line.find("] [", line.find("] [") + 1);
            const auto close = line.find("] ", open + 3);
            // Lines without this shape, such as continuation lines of a multi-line message, are
            // skipped.
            if (open == std::string::npos || close == std::string::npos) continue;
            out.push_back(line.substr(open + 3, close - open - 3) + ": " + line.substr(close + 2));
        }
        return out;
    }
};

// A device field stack of `planes` planes of nx * ny values, filled on the host.
template <class T>
class DeviceStack {
public:
    // The host copy starts at zero, but device memory holds nothing defined until upload(); an
    // allocation failure is recorded and construction continues.
    DeviceStack(std::uint64_t nx, std::uint64_t ny, std::uint64_t planes)
        : nx(nx), ny(ny), planes(planes), host(nx * ny * planes, T(0)) {
        void* p = nullptr;
        EXPECT_EQ(cudaMalloc(&p, host.size() * sizeof(T)), cudaSuccess);
        device = static_cast<T*>(p);
    }
    // Copies are deleted because two copies would both free the same device pointer.
    ~DeviceStack() { cudaFree(device); }
    DeviceStack(const DeviceStack&) = delete;
    DeviceStack& operator=(const DeviceStack&) = delete;

    // Plane-major, then row-major with x fastest: for nx = 3 and ny = 2, at(1, 2, 1) is host[6 + 3
    // + 2] = host[11]; no bounds check.
    T& at(std::uint64_t plane, std::uint64_t x, std::uint64_t y) { return host[plane * nx * ny + y * nx + x]; }
    template <class F>
    void fill(std::uint64_t plane, F f) {
        for (std::uint64_t y = 0; y < ny; ++y)
            for (std::uint64_t x = 0; x < nx; ++x) at(plane, x, y) = static_cast<T>(f(x, y));
    }
    void upload() {
        // A fatal failure here ends only upload(), not the calling test.
        ASSERT_EQ(cudaMemcpy(device, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
    }

    std::uint64_t nx, ny, planes;
    std::vector<T> host;
    T* device = nullptr;
};

// Limits the size of the files this process writes while it lives: a write
// past the limit fails (EFBIG) instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    // Only the soft limit changes and the hard limit is kept; with SIGXFSZ ignored, a write past
    // the limit returns an error instead of ending the process.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit r = old_;
        r.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &r);
    }
    // Puts back the limit first and then the signal handler, undoing the constructor.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, oldHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    sighandler_t oldHandler_ = SIG_DFL;
};

// ---------------------------------------------------------------------------
// Reading HDF5 files back.

class H5Reader {
public:
    explicit H5Reader(const std::string& path) {
        // Switches off HDF5's automatic error printing for the whole process, so opening a missing
        // file prints nothing and only ok() shows it.
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
        file_ = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    }
    ~H5Reader() {
        if (file_ >= 0) H5Fclose(file_);
    }
    H5Reader(const H5Reader&) = delete;
    H5Reader& operator=(const H5Reader&) = delete;

    bool ok() const { return file_ >= 0; }

    // Names of the attributes on the file's root object, in increasing name order.
    std::vector<std::string> attributeNames() const {
        std::vector<std::string> names;
        hsize_t idx = 0;
        H5Aiterate2(
            file_, H5_INDEX_NAME, H5_ITER_INC, &idx,
            [](hid_t, const char* name, const H5A_info_t*, void* out) -> herr_t {
                static_cast<std::vector<std::string>*>(out)->push_back(name);
                return 0;
            },
            &names);
        return names;
    }
    // True when the attribute's stored type equals `type`.
    bool attributeTypeIs(const std::string& name, hid_t type) const {
        const hid_t a = H5Aopen(file_, name.c_str(), H5P_DEFAULT);
        const hid_t t = H5Aget_type(a);
        const hid_t s = H5Aget_space(a);
        const bool same = H5Tequal(t, type) > 0 && H5Sget_simple_extent_type(s) == H5S_SCALAR;
        H5Sclose(s);
        H5Tclose(t);
        H5Aclose(a);
        return same;
    }
    template <class V>
    V attribute(const std::string& name, hid_t memType) const {
        V v{};
        const hid_t a = H5Aopen(file_, name.c_str(), H5P_DEFAULT);
        EXPECT_GE(H5Aread(a, memType, &v), 0) << name;
        H5Aclose(a);
        return v;
    }

    // Every link in the root group, in name order, whether it is a dataset or not.
    std::vector<std::string> datasetNames() const {
        std::vector<std::string> names;
        H5Literate(
            file_, H5_INDEX_NAME, H5_ITER_INC, nullptr,
            [](hid_t, const char* name, const H5L_info_t*, void* out) -> herr_t {
                static_cast<std::vector<std::string>*>(out)->push_back(name);
                return 0;
            },
            &names);
        return names;
    }

    struct Dataset {
        // True only when the stored type equals native float; `values` are read as float either
        // way.
        bool float32 = false;
        std::vector<hsize_t> dims, chunk;
        std::vector<std::pair<H5Z_filter_t, std::vector<unsigned>>> filters;  // id and client values
        std::vector<float> values;
    };
    Dataset dataset(const std::string& name) const {
        Dataset d;
        const hid_t ds = H5Dopen2(file_, name.c_str(), H5P_DEFAULT);
        if (ds < 0) {
            ADD_FAILURE() << "no dataset " << name;
            return d;
        }
        const hid_t t = H5Dget_type(ds);
        d.float32 = H5Tequal(t, H5T_NATIVE_FLOAT) > 0;
        H5Tclose(t);
        const hid_t s = H5Dget_space(ds);
        d.dims.resize(H5Sget_simple_extent_ndims(s));
        H5Sget_simple_extent_dims(s, d.dims.data(), nullptr);
        H5Sclose(s);
        const hid_t p = H5Dget_create_plist(ds);
        // `chunk` stays empty for contiguous or compact layouts.
        if (H5Pget_layout(p) == H5D_CHUNKED) {
            d.chunk.resize(d.dims.size());
            H5Pget_chunk(p, static_cast<int>(d.chunk.size()), d.chunk.data());
        }
        for (int i = 0; i < H5Pget_nfilters(p); ++i) {
            unsigned flags = 0;
            // n is the buffer size on input and the filter's real count on output, so the result
            // is capped at the 8 slots that were allocated.
            std::size_t n = 8;
            std::vector<unsigned> cd(n);
            const H5Z_filter_t id = H5Pget_filter2(p, i, &flags, &n, cd.data(), 0, nullptr, nullptr);
            cd.resize(std::min<std::size_t>(n, 8));
            d.filters.emplace_back(id, cd);
        }
        H5Pclose(p);
        // A scalar dataspace has rank 0, so total stays 1 and one value is read.
        hsize_t total = 1;
        for (hsize_t e : d.dims) total *= e;
        d.values.resize(total);
        // HDF5 converts the stored type to native float while reading.
        EXPECT_GE(H5Dread(ds, H5T_NATIVE_FLOAT, H5S_ALL, H5S_ALL, H5P_DEFAULT, d.values.data()), 0) << name;
        H5Dclose(ds);
        return d;
    }

private:
    hid_t file_ = -1;
};

// ---------------------------------------------------------------------------
// A solver stand-in for the events: settable time and field values, records
// what the events asked of it; its snapshot does what `onExport` says.
class FakeSolver : public SolverBase {
public:
    explicit FakeSolver(CommandBuffer* cb) : SolverBase(cb), cb_(cb) {}

    // Writes through SolverBase's solverTime, which getSolverTime reads back.
    void setTime(double us) { *solverTime = us; }

    std::map<long long, double> voxels;  // values by flat address (0 elsewhere)
    // Every address asked for, in order, including those absent from voxels.
    std::vector<long long> voxelReads;
    std::vector<std::string> exports;
    // Lets a test write a file, throw, or check state when a snapshot is requested.
    std::function<void(const std::string&)> onExport;
    int finalizeCalls = 0;

    void finalize() override {
        // Counts the call and raises the command buffer's end flag.
        ++finalizeCalls;
        cb_->end.store(true);
    }
    void exportFields(std::string name) override {
        exports.push_back(name);
        if (onExport) onExport(name);
    }
    // What exportSnapshot reports after exportFields (nothing: a solver that cannot tell).
    std::optional<SnapshotSummary> summary;
    // Goes through exportFields so `exports` and onExport apply here too; if onExport throws, the
    // exception leaves before summary is returned.
    std::optional<SnapshotSummary> exportSnapshot(std::string name) override {
        exportFields(std::move(name));
        return summary;
    }
    double getVoxelValue(long long address) override {
        voxelReads.push_back(address);
        const auto it = voxels.find(address);
        return it == voxels.end() ? 0.0 : it->second;
    }
    double getSolverTime() override { return *solverTime; }
    CommandBuffer* getCommandBufferPtr() override { return cb_; }

    // The remaining overrides do nothing and return zero where a value is needed.
    void update() override {}
    void update2() override {}
    void update3() override {}
    void exportFields() override {}
    void dispatchUpdate() override {}
    void sync() override {}
    void get_field_buffer() override {}
    void getField(int, std::string) override {}
    void getFieldPlot(int) override {}
    void updateRequest() override {}
    void initialize() override {}
    void initialize_default() override {}
    double requestDataAt(double, double) override { return 0.0; }
    void serveStaticProbes() override {}

private:
    CommandBuffer* cb_;
};

}  // namespace snaptest
