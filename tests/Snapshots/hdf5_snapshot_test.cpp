// HDF5 snapshots written from a device field stack and read back with the
// HDF5 C API: attributes, dataset layout and filters, values in physical
// units in both dimensions (scaled, not-a-number as 0 and counted, pressure
// and density gradient), block independence and the failures that must leave
// no partial file.
#include <cmath>
#include <limits>

#include "Simulation/Solver/src/FieldWriters.h"
#include "Utils/lattice_layout.h"
#include "snapshot_test_support.h"

// HDF5 1.10 loses one buffer of the file when a file's close fails (the
// short-write test); leaks inside the library are not the writer's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libhdf5\n"; }

namespace {

using namespace snaptest;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class T>
class Snapshot : public RunFixture {
protected:
    // A 2-D stack: density linear in x and y (exact central differences),
    // the other planes distinct per cell, and a not-a-number cell.
    void fill2D(DeviceStack<T>& s) {
        s.fill(0, [](auto x, auto y) { return 1000.0 + x + 7 * y; });  // multiplier cache: not read
        s.fill(1, [](auto x, auto y) { return -1000.0 - x - y; });
        s.fill(2, [](auto x, auto y) { return 1.0 + 0.01 * x + 0.02 * y; });
        s.fill(3, [](auto x, auto y) { return 0.1 * x - 0.05 * y; });
        s.fill(4, [](auto x, auto y) { return -0.2 + 0.003 * x * y; });
        s.fill(5, [](auto x, auto y) { return 0.5 + 0.001 * (x + 2 * y); });
        s.fill(6, [](auto, auto) { return 77.0; });
        s.at(2, 4, 3) = static_cast<T>(kNaN);
        s.at(3, 1, 1) = static_cast<T>(kNaN);
        s.upload();
    }
    std::string write(const DeviceStack<T>& s, int dimension, std::uint64_t rows = 0, const std::string& file = "a.h5") {
        summary = fieldio::exportAsHDF5<T>(dir + file, s.device, s.nx, s.ny, s.planes, dimension, *config, kTime, rows);
        return dir + file;
    }
    static constexpr double kTime = 123.456;
    SnapshotSummary summary;
};

using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Snapshot, Precisions);

TYPED_TEST(Snapshot, AttributesHoldTheCaseValuesWithTheirTypes) {
    DeviceStack<TypeParam> s(40, 24, 7);
    this->fill2D(s);
    H5Reader r(this->write(s, 2));
    ASSERT_TRUE(r.ok());

    const std::vector<std::string> u64 = {"nx", "ny", "origin"};
    const std::vector<std::string> f64 = {"P0", "T0", "dx", "dy", "mx", "noseX", "noseY", "px", "res", "rho0", "time"};
    std::vector<std::string> all = u64;
    all.insert(all.end(), f64.begin(), f64.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(r.attributeNames(), all);
    for (const auto& n : u64) EXPECT_TRUE(r.attributeTypeIs(n, H5T_NATIVE_ULLONG)) << n;
    for (const auto& n : f64) EXPECT_TRUE(r.attributeTypeIs(n, H5T_NATIVE_DOUBLE)) << n;

    const Config& c = *this->config;
    EXPECT_EQ(r.template attribute<unsigned long long>("nx", H5T_NATIVE_ULLONG), 40u);
    EXPECT_EQ(r.template attribute<unsigned long long>("ny", H5T_NATIVE_ULLONG), 24u);
    EXPECT_EQ(r.template attribute<unsigned long long>("origin", H5T_NATIVE_ULLONG), 7u);  // shock location 7.9
    const auto d = [&](const char* n) { return r.template attribute<double>(n, H5T_NATIVE_DOUBLE); };
    EXPECT_DOUBLE_EQ(d("dx"), 1e-4);  // 0.001 * 20 / 200
    EXPECT_EQ(d("dx"), c.params.dx);
    EXPECT_EQ(d("dy"), c.params.dx);
    EXPECT_EQ(d("mx"), 3.0);
    EXPECT_EQ(d("px"), 4.0);
    EXPECT_EQ(d("res"), 200.0);
    EXPECT_EQ(d("noseX"), 0.25);
    EXPECT_EQ(d("noseY"), 0.5);
    EXPECT_EQ(d("P0"), 100000.0);
    EXPECT_EQ(d("T0"), 300.0);
    EXPECT_EQ(d("rho0"), 100000.0 / (300.0 * 287.0));
    EXPECT_EQ(d("time"), this->kTime);
}

TYPED_TEST(Snapshot, DatasetsAreChunkedShuffledDeflatedFloatPlanes) {
    struct Row {
        std::uint64_t nx, ny;
        hsize_t chunkY, chunkX;
    };
    for (const Row& row : {Row{40, 24, 24, 40}, Row{100, 50, 50, 100}, Row{300, 20, 20, 256}, Row{260, 300, 256, 256}}) {
        DeviceStack<TypeParam> s(row.nx, row.ny, 7);
        s.upload();
        H5Reader r(this->write(s, 2));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.datasetNames(), (std::vector<std::string>{"density", "density_gradient", "pressure", "temperature",
                                                              "vx", "vy"}));
        for (const auto& name : r.datasetNames()) {
            SCOPED_TRACE(name + " " + std::to_string(row.nx) + "x" + std::to_string(row.ny));
            const auto ds = r.dataset(name);
            EXPECT_TRUE(ds.float32);
            EXPECT_EQ(ds.dims, (std::vector<hsize_t>{row.ny, row.nx}));
            EXPECT_EQ(ds.chunk, (std::vector<hsize_t>{row.chunkY, row.chunkX}));
            ASSERT_EQ(ds.filters.size(), 2u);
            EXPECT_EQ(ds.filters[0].first, H5Z_FILTER_SHUFFLE);
            EXPECT_EQ(ds.filters[1].first, H5Z_FILTER_DEFLATE);
            ASSERT_FALSE(ds.filters[1].second.empty());
            EXPECT_EQ(ds.filters[1].second[0], 6u);
        }
    }
}

TYPED_TEST(Snapshot, ValuesAreScaledPlanesWithNotANumberAsZero) {
    using T = TypeParam;
    DeviceStack<T> s(40, 24, 7);
    this->fill2D(s);
    s.at(5, 9, 9) = std::numeric_limits<T>::infinity();
    s.upload();
    H5Reader r(this->write(s, 2));
    ASSERT_TRUE(r.ok());

    const double* g = this->config->params.variables;
    const float rhoScale = static_cast<float>(4.0 * g[Density]);
    const float vRef = static_cast<float>(std::sqrt(1.4 * 287.0 * 300.0) / 0.9885016944851435);
    const float tScale = static_cast<float>(300.0 / 0.697954);
    const struct {
        const char* name;
        int plane;
        float scale;
    } plain[] = {{"density", 2, rhoScale}, {"vx", 3, vRef}, {"vy", 4, vRef}, {"temperature", 5, tScale}};
    for (const auto& p : plain) {
        SCOPED_TRACE(p.name);
        const auto ds = r.dataset(p.name);
        for (std::uint64_t y = 0; y < s.ny; ++y)
            for (std::uint64_t x = 0; x < s.nx; ++x) {
                const float v = static_cast<float>(s.at(p.plane, x, y)) * p.scale;
                ASSERT_EQ(ds.values[y * s.nx + x], std::isnan(v) ? 0.0f : v) << x << "," << y;
            }
    }
    EXPECT_EQ(r.dataset("density").values[3 * 40 + 4], 0.0f);
    EXPECT_EQ(r.dataset("vx").values[1 * 40 + 1], 0.0f);
    EXPECT_EQ(r.dataset("temperature").values[9 * 40 + 9], std::numeric_limits<float>::infinity());

    // Pressure: the ideal-gas pressure of the file's own density and
    // temperature, cell by cell (not-a-number in either gives 0 density or
    // temperature, so 0 pressure; infinite temperature times that 0 as well).
    const auto density = r.dataset("density"), temperature = r.dataset("temperature");
    const auto pressure = r.dataset("pressure");
    for (std::uint64_t i = 0; i < s.nx * s.ny; ++i) {
        const double expected = static_cast<double>(density.values[i]) * 287.0 * temperature.values[i];
        if (std::isinf(expected))
            ASSERT_EQ(pressure.values[i], expected) << i;
        else
            ASSERT_NEAR(pressure.values[i], expected, 1e-7 * std::abs(expected)) << i;
    }
    EXPECT_EQ(pressure.values[3 * 40 + 4], 0.0f);

    // Density gradient of rho = 1 + 0.01 x + 0.02 y (lattice units per cell):
    // |(0.01, 0.02)| in the density dataset's units (4 rho0) per metre (dx
    // 1e-4), 0 on the border and next to the not-a-number cell (4, 3).
    const auto grad = r.dataset("density_gradient");
    const double exact = std::hypot(0.01, 0.02) * 4.0 * g[Density] / 1e-4;
    const double tolerance = (std::is_same_v<T, float> ? 2e-4 : 1e-6) * exact;
    for (std::uint64_t y = 0; y < s.ny; ++y)
        for (std::uint64_t x = 0; x < s.nx; ++x) {
            const bool border = x == 0 || y == 0 || x == s.nx - 1 || y == s.ny - 1;
            const bool nearNaN = (x == 3 || x == 5) && y == 3 ? true : x == 4 && (y == 2 || y == 4);
            const float v = grad.values[y * s.nx + x];
            if (border || nearNaN)
                ASSERT_EQ(v, 0.0f) << x << "," << y;
            else
                ASSERT_NEAR(v, exact, tolerance) << x << "," << y;
        }

    // One not-a-number density cell; the one of the x velocity is not counted.
    EXPECT_EQ(this->summary.nanCells, 1u);
    EXPECT_EQ(this->summary.cells, 40u * 24u);
    EXPECT_EQ(this->summary.time, this->kTime);
}

// Uniform states given in each model's lattice units, with the physical
// values a reader must find: the gas at rest reads the case's reference state
// (rho0, 0 m/s, T0, P0), a 1-D cell of an acoustic pulse the pulse's density,
// velocity dp / (rho0 c0), pressure P0 + dp and temperature. One cell of the
// density plane is not a number: it is written as 0 and counted.
TYPED_TEST(Snapshot, DatasetsHoldPhysicalUnitsInBothDimensions) {
    using T = TypeParam;
    const double* g = this->config->params.variables;
    const double P0 = g[Pressure], T0 = g[Temperature], rho0 = g[Density], R = g[GasConstant];
    const double c0 = std::sqrt(1.4 * R * T0);
    // The 1-D pressure plane as the model forms it from lattice density and temperature.
    const auto pressurePlane = [](double rho, double theta) {
        return ((rho * static_cast<double>(1.188948f)) * static_cast<double>(287.058f)) * 293.0 * theta - 100000.0;
    };
    const double dp = 200.0;  // pulse amplitude (Pa)
    const double rhoPulse = rho0 + dp / (c0 * c0), vPulse = dp / (rho0 * c0);
    const double thetaPulse = (P0 + dp) / (T0 * (R * rhoPulse));

    struct Row {
        const char* what;
        int dimension;
        std::vector<double> planes;  // lattice values of planes 0, 1, ...
        double density, vx, vy, temperature, pressure;
    };
    const Row rows[] = {
        {"2-D at rest", 2, {7.0, 7.0, 1.0, 0.0, 0.0, 0.697954}, 4.0 * rho0, 0.0, 0.0, T0, 4.0 * rho0 * R * T0},
        {"2-D moving, hot", 2, {7.0, 7.0, 0.5, 0.2, -0.1, 1.0}, 2.0 * rho0, 0.2 * c0 / std::sqrt(1.4 * 0.697954),
         -0.1 * c0 / std::sqrt(1.4 * 0.697954), T0 / 0.697954, 2.0 * rho0 * R * T0 / 0.697954},
        {"1-D at rest", 1, {1.0, 0.0, 1.0, pressurePlane(1.0, 1.0)}, rho0, 0.0, 0.0, T0, P0},
        {"1-D pulse", 1,
         {rhoPulse / rho0, vPulse / c0 * std::sqrt(1.4), thetaPulse, pressurePlane(rhoPulse / rho0, thetaPulse)},
         rhoPulse, vPulse, 0.0, thetaPulse * T0, P0 + dp},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::uint64_t nx = 12, ny = row.dimension == 2 ? 8 : 1;
        DeviceStack<T> s(nx, ny, row.planes.size());
        for (std::uint64_t p = 0; p < row.planes.size(); ++p) s.fill(p, [&](auto, auto) { return row.planes[p]; });
        const std::uint64_t densityPlane = row.dimension == 2 ? 2 : 0;
        s.at(densityPlane, 5, ny - 1) = static_cast<T>(kNaN);
        s.upload();
        H5Reader r(this->write(s, row.dimension));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.template attribute<double>("time", H5T_NATIVE_DOUBLE), this->kTime);
        EXPECT_EQ(this->summary.nanCells, 1u);
        EXPECT_EQ(this->summary.cells, nx * ny);

        const struct {
            const char* name;
            double value;
        } expected[] = {{"density", row.density},
                        {"vx", row.vx},
                        {"vy", row.vy},
                        {"temperature", row.temperature},
                        {"pressure", row.pressure},
                        {"density_gradient", 0.0}};
        const std::uint64_t nanCell = (ny - 1) * nx + 5;
        for (const auto& e : expected) {
            const auto ds = r.dataset(e.name);
            ASSERT_EQ(ds.values.size(), nx * ny) << e.name;
            for (std::uint64_t i = 0; i < nx * ny; ++i) {
                // The 2-D pressure is formed from the stored density, the 1-D
                // pressure read from its own plane.
                const std::string name = e.name;
                if (i == nanCell && (name == "density" || (name == "pressure" && row.dimension == 2))) {
                    ASSERT_EQ(ds.values[i], 0.0f) << e.name;
                    continue;
                }
                // Gradient cells next to the not-a-number cell are 0 as well.
                ASSERT_NEAR(ds.values[i], e.value, 5e-7 * std::abs(e.value)) << e.name << " cell " << i;
            }
        }
    }
}

// A 1-D density ramp: the gradient in the density dataset's units (rho0) per
// metre, 0 at the two end cells. A 1-D stack needs four planes only.
TYPED_TEST(Snapshot, OneDimensionalGradientIsPerMetreOfTheDensityPlane) {
    DeviceStack<TypeParam> s(50, 1, plane1d::Count);
    s.fill(plane1d::Density, [](auto x, auto) { return 2.0 - 0.03 * x; });
    s.upload();
    H5Reader r(this->write(s, 1));
    ASSERT_TRUE(r.ok());
    const auto grad = r.dataset("density_gradient");
    EXPECT_EQ(grad.dims, (std::vector<hsize_t>{1, 50}));
    EXPECT_EQ(grad.chunk, (std::vector<hsize_t>{1, 50}));
    const double exact = 0.03 * this->config->params.variables[Density] / 1e-4;
    for (std::uint64_t x = 0; x < 50; ++x) {
        if (x == 0 || x == 49)
            EXPECT_EQ(grad.values[x], 0.0f);
        else
            EXPECT_NEAR(grad.values[x], exact, 1e-5 * exact);
    }
}

// Small blocks split the planes (and the gradient's neighbour rows) across
// several device copies and hyperslab writes; the file holds the same values.
// A plane of more than 65536 cells is staged in pieces that end mid-row.
TYPED_TEST(Snapshot, SeveralBlocksGiveTheSameContentsAsOne) {
    using T = TypeParam;
    struct Row {
        int dimension;
        std::uint64_t nx, ny;
        std::vector<std::uint64_t> rows;
    };
    for (const Row& row : {Row{2, 37, 23, {1, 2, 5, 22}}, Row{1, 37, 1, {1}}, Row{2, 300, 230, {7}}}) {
        DeviceStack<T> s(row.nx, row.ny, 7);
        for (int p = 0; p < 7; ++p)
            s.fill(p, [p](auto x, auto y) { return std::sin(0.3 * x + 0.7 * y + p) + 0.1 * ((x * 7 + y * 3) % 5); });
        s.at(2, 10, 10 % s.ny) = static_cast<T>(kNaN);
        s.upload();
        H5Reader whole(this->write(s, row.dimension, 0, "whole.h5"));
        for (std::uint64_t rows : row.rows) {
            SCOPED_TRACE(std::to_string(row.nx) + "x" + std::to_string(row.ny) + ", rows " + std::to_string(rows));
            H5Reader blocks(this->write(s, row.dimension, rows, "blocks.h5"));
            ASSERT_TRUE(blocks.ok());
            for (const auto& name : whole.datasetNames()) {
                const auto a = whole.dataset(name), b = blocks.dataset(name);
                EXPECT_EQ(a.dims, b.dims) << name;
                EXPECT_EQ(a.values, b.values) << name;
            }
        }
    }
}

TYPED_TEST(Snapshot, RefusalsLeaveNoFileAndKeepAnEarlierOne) {
    using T = TypeParam;
    DeviceStack<T> good(16, 12, 7);
    this->fill2D(good);
    const std::string target = this->write(good, 2, 0, "keep.h5");
    const std::string before = readFile(target);

    // Three planes allocated, six claimed: the copy of plane 3 fails mid-file.
    DeviceStack<T> shortStack(16, 12, 3);
    shortStack.upload();
    DeviceStack<T> threePlanes(16, 1, 3);
    threePlanes.upload();
    struct Row {
        const char* what;
        std::function<void()> write;
        const char* cause;
    };
    const std::string d = this->dir;
    const Config& c = *this->config;
    const Row rows[] = {
        {"failed device copy", [&] { fieldio::exportAsHDF5<T>(target, shortStack.device, 16, 12, 6, 2, c, 0.0); },
         "device copy"},
        {"2-D: five planes", [&] { fieldio::exportAsHDF5<T>(target, good.device, 16, 12, 5, 2, c, 0.0); },
         "holds 5 planes, 6 are needed"},
        {"1-D: three planes", [&] { fieldio::exportAsHDF5<T>(target, threePlanes.device, 16, 1, 3, 1, c, 0.0); },
         "holds 3 planes, 4 are needed"},
        {"no device stack", [&] { fieldio::exportAsHDF5<T>(target, nullptr, 16, 12, 7, 2, c, 0.0); },
         "no field stack"},
        {"dimension 3", [&] { fieldio::exportAsHDF5<T>(target, good.device, 16, 12, 7, 3, c, 0.0); }, "dimension 3"},
        {"missing folder", [&] { fieldio::exportAsHDF5<T>(d + "nowhere/x.h5", good.device, 16, 12, 7, 2, c, 0.0); },
         "does not exist"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        try {
            row.write();
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("HDF5 snapshot \""), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(row.cause), std::string::npos) << e.what();
        }
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // the writer's own copy error is cleared
        EXPECT_EQ(readFile(target), before);
        EXPECT_EQ(listDir(d), (std::vector<std::string>{"Runtime.log", "events.log", "keep.h5", "logs"}));
    }
}

// A file system that refuses the writes (here a file size limit; in a run, a
// full disk), from the first byte (the library fails to create the file it
// made) or part way: the failure is reported, the earlier file kept and no
// temporary left.
TYPED_TEST(Snapshot, ShortWriteIsReportedAndRemoved) {
    DeviceStack<TypeParam> s(64, 64, 7);
    this->fill2D(s);
    const std::string target = this->write(s, 2, 0, "keep.h5");
    const std::string before = readFile(target);
    for (const rlim_t bytes : {rlim_t{0}, rlim_t{4096}}) {
        SCOPED_TRACE(bytes);
        {
            FileSizeLimit limit(bytes);
            EXPECT_THROW(this->write(s, 2, 0, "keep.h5"), std::runtime_error);
        }
        EXPECT_EQ(readFile(target), before);
        EXPECT_EQ(listDir(this->dir), (std::vector<std::string>{"Runtime.log", "events.log", "keep.h5", "logs"}));
    }

    // The failed close leaves the library usable, and the process exits cleanly
    // (each test runs in a process of its own under CTest).
    H5Reader r(this->write(s, 2, 0, "next.h5"));
    EXPECT_TRUE(r.ok());
}

// The writer clears the error of its own failed device copy, but not an error
// that was pending before it started.
TYPED_TEST(Snapshot, AnErrorPendingBeforeTheWriteStaysPending) {
    DeviceStack<TypeParam> shortStack(16, 12, 3);
    shortStack.upload();
    void* host = nullptr;
    ASSERT_NE(cudaMemcpy(&host, nullptr, 8, cudaMemcpyDeviceToHost), cudaSuccess);  // leaves an error pending
    // Three planes allocated, six claimed: the write reaches the device copy of plane 3, which fails.
    try {
        fieldio::exportAsHDF5<TypeParam>(this->dir + "a.h5", shortStack.device, 16, 12, 6, 2, *this->config, 0.0);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("device copy"), std::string::npos) << e.what();
    }
    EXPECT_NE(cudaGetLastError(), cudaSuccess);
}

// A temporary file left by an earlier, interrupted write does not block a
// snapshot of the same name, and is not touched by it.
TYPED_TEST(Snapshot, AStaleTemporaryFileDoesNotBlockTheSnapshot) {
    const std::string stale = this->dir + "a.h5.part";
    std::ofstream(stale) << "left by an interrupted write";
    DeviceStack<TypeParam> s(16, 12, 7);
    this->fill2D(s);
    H5Reader r(this->write(s, 2));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.dataset("density").values.size(), 16u * 12u);
    EXPECT_EQ(readFile(stale), "left by an interrupted write");
}

TYPED_TEST(Snapshot, AnExistingFileIsReplaced) {
    std::ofstream(this->dir + "a.h5") << "not an HDF5 file";
    DeviceStack<TypeParam> s(16, 12, 7);
    this->fill2D(s);
    H5Reader r(this->write(s, 2));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.dataset("density").values.size(), 16u * 12u);
}

}  // namespace
