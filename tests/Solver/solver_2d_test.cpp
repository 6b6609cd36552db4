// The 2-D models through the solver: frames against the step test driver, the
// frame gates (runs_per_frame, execute), the launched instances, the timing
// line, the clock, CUDA errors during a frame, the precision table, and the
// field reads (single values, the request window, plane copies, writers).
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <tuple>
#include <vector>

#include "tests/Solver/solver_test_fixture.h"
#include "tests/Step/step_driver.h"

namespace solvertest {
namespace {

using Solver2DTest = SolverTest;

template <class T>
constexpr precisionMode storageMode() {
    return std::is_same_v<T, float> ? float32_4 : double64_4_32a;
}
template <class T>
constexpr precisionMode computeMode() {
    return std::is_same_v<T, float> ? float_32 : float_64;
}

// A 16 x 16 Riemann case in precision T.
template <class T>
void configure(SolverRun& run, bool dynamicWeights) {
    run.settings->precision_modes[DRAMType] = storageMode<T>();
    run.settings->precision_modes[ComputeType] = computeMode<T>();
    run.config->v_inf_x = 0.1;
    run.config->dynamicWeights = dynamicWeights;
}

template <class T>
using Solver2D = Solver<T, T, storage_vector_t<T>, 2, 8>;

template <class T>
struct Planes {
    std::vector<T> populations;  // 98 planes
    std::vector<T> fields;       // the field stack the last step wrote
};

template <class T>
Planes<T> planesOf(Solver2D<T>& s) {
    using Manager = CompressedMemoryManager<T, storage_vector_t<T>, 49, 8>;
    auto& memory = static_cast<Manager&>(*s.controller->memManager);
    const std::size_t cells = s.controller->cells();
    Planes<T> p;
    for (int q = 0; q < 98; ++q) {
        const std::vector<T> plane = download<T>(memory.deviceVariables.dist[q].data, cells);
        p.populations.insert(p.populations.end(), plane.begin(), plane.end());
    }
    p.fields = download<T>(memory.getDeviceFieldData(), 7 * cells);
    return p;
}

template <class T>
bool bitEqual(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

constexpr unsigned kDynamicWidth = 32;

// Two frames of two steps through the solver against four steps of the
// step test driver from the same case values.
template <class T>
void framesMatchTheDriver(const std::string& dir, bool dynamicWeights) {
    SCOPED_TRACE(::testing::Message() << (std::is_same_v<T, float> ? "float" : "double")
                                      << (dynamicWeights ? " dynamic" : " constant"));
    Planes<T> solved;
    steptest::CaseValues values;
    {
        SolverRun run(dir + "solver/", "riemann2d.yaml");
        configure<T>(run, dynamicWeights);
        if (dynamicWeights) {
            // The dynamic-weight step places the case's wedge, whose image
            // points need room: a 32 x 16 lattice with a wedge 6 long and 2
            // high, its nose at (8, 8), that fits it with their reach.
            run.config->dims.sim = dim3(kDynamicWidth, 16, 1);
            run.config->params.noseX = 8.0 / kDynamicWidth;
            run.config->params.noseY = 8.0 / 16;
            run.config->params.width = 6;
            run.config->params.height = 2;
        }
        run.settings->runs_per_frame = 2;
        run.initialize();
        auto& s = run.as<Solver2D<T>>();
        for (int frame = 0; frame < 2; ++frame) dynamicWeights ? s.update3() : s.update2();
        EXPECT_FALSE(run.cb.end.load());
        solved = planesOf(s);
        values.params = run.config->params;
        values.constants = constantsOf(*run.config);
    }
    steptest::StepRun<T> driver(dir + "driver/", dynamicWeights ? kDynamicWidth : 16, 16, values, dim3(16, 8, 1));
    const auto weights = dynamicWeights ? steptest::Weights::Dynamic : steptest::Weights::Constant;
    driver.initialise(weights);
    for (int step = 0; step < 4; ++step) driver.step(weights);
    ASSERT_TRUE(driver.errors().empty());
    EXPECT_TRUE(bitEqual(solved.populations, driver.allPopulations()));
    EXPECT_TRUE(bitEqual(solved.fields, driver.fieldsAll()));
}

TEST_F(Solver2DTest, FramesGiveTheDriversPlanesBitForBit) {
    const std::string dir = testDir();
    framesMatchTheDriver<float>(dir + "f_const/", false);
    framesMatchTheDriver<float>(dir + "f_dyn/", true);
    framesMatchTheDriver<double>(dir + "d_const/", false);
    framesMatchTheDriver<double>(dir + "d_dyn/", true);
}

TEST_F(Solver2DTest, RunsPerFrameAndExecuteGateTheSteps) {
    SolverRun run(testDir(), "riemann2d.yaml");
    configure<float>(run, false);
    run.initialize();
    auto& s = run.as<Solver2D32>();
    device::setLaunchLog(true);
    struct Case {
        bool execute;
        std::int64_t runs;
        bool end;
        const char* update2Prints;
    };
    const Case cases[] = {{true, 0, false, ""},         {true, -3, false, ""},
                          {true, 0, true, "offline\n"}, {false, 2, false, "offline\n"},
                          {false, 2, true, "offline\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "execute " << c.execute << " runs " << c.runs << " end " << c.end);
        run.cb.execute = c.execute;
        run.cb.runs_per_frame = c.runs;
        run.cb.end.store(c.end);
        ::testing::internal::CaptureStdout();
        s.update2();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.update2Prints);
        ::testing::internal::CaptureStdout();
        s.update3();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    }
    EXPECT_TRUE(device::launchLog().empty());
    EXPECT_EQ(s.getSolverTime(), 0.0);
    EXPECT_EQ(run.cb.step_id, 0);
}

TEST_F(Solver2DTest, DebugFlagChoosesTheInstanceAndTheClockSumsTheSteps) {
    SolverRun run(testDir(), "riemann2d.yaml");
    configure<float>(run, false);
    run.settings->runs_per_frame = 3;
    run.settings->verbose_output = true;
    run.settings->DEBUG_SYMBOLS = true;
    run.initialize();
    auto& s = run.as<Solver2D32>();
    device::setLaunchLog(true);

    ::testing::internal::CaptureStdout();
    s.update2();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind(" | kernel time: ", 0), 0u) << out;
    EXPECT_NE(out.find(" | MLUP theoretical "), std::string::npos);
    EXPECT_EQ(out.find('\n'), out.size() - 1);  // one timing line per frame

    auto count = [](const std::string& name) {
        int n = 0;
        for (const auto& r : device::launchLog()) n += r.kernel == name;
        return n;
    };
    const std::string debugStep = "Pipeline2D::main_kernel_dual<float, float, float4, 49, 8, true>";
    const std::string plainStep = "Pipeline2D::main_kernel_dual<float, float, float4, 49, 8, false>";
    const std::string passes = "Pipeline2D::stream_sync<float, float, float4, 49, 8, false>";
    EXPECT_EQ(count(debugStep), 3);
    EXPECT_EQ(count(plainStep), 0);
    EXPECT_EQ(count(passes), 15);
    EXPECT_EQ(run.cb.step_id, 3);

    device::clearLaunchLog();
    run.cb.DEBUG_SYMBOLS = false;
    run.cb.verbose_output.store(false);
    s.update2();
    EXPECT_EQ(count(plainStep), 3);
    EXPECT_EQ(count(debugStep), 0);
    EXPECT_EQ(run.cb.step_id, 6);

    device::clearLaunchLog();
    s.update3();  // the dynamic-weight step; its debug instance needs `mode`
    EXPECT_EQ(count("Pipeline2D::main_kernel_dynw_mb<float, float, float4, 49, 8, false>"), 3);
    EXPECT_EQ(run.cb.step_id, 6);  // update3 does not count steps

    double t = 0.0;
    for (int i = 0; i < 9; ++i) t += run.config->params.dt;
    EXPECT_EQ(s.getSolverTime(), 1e6 * t);
    EXPECT_FALSE(run.cb.end.load());
}

TEST_F(Solver2DTest, PersistentErrorRaisesEndAndIsReportedTwicePerStep) {
    SolverRun run(testDir(), "riemann2d.yaml");
    configure<double>(run, false);
    run.settings->DEBUG_SYMBOLS = true;  // the debug step asserts on a not-a-number population
    run.settings->runs_per_frame = 2;
    run.initialize();
    auto& s = run.as<Solver2D64>();
    using Manager = CompressedMemoryManager<double, double4_32a, 49, 8>;
    auto& memory = static_cast<Manager&>(*s.controller->memManager);
    const double nan = std::nan("");
    cudaMemcpy(static_cast<double*>(static_cast<void*>(memory.deviceVariables.dist[10].data)) + 8 * 16 + 8, &nan,
               sizeof(double), cudaMemcpyHostToDevice);
    ::testing::internal::CaptureStdout();
    EXPECT_NO_THROW(s.update2());
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string line = std::string("Cuda Error detected : ") + cudaGetErrorString(cudaErrorAssert) + "\n";
    int reports = 0;
    for (std::size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++reports;
    EXPECT_EQ(reports, 4) << out;
    EXPECT_TRUE(run.cb.end.load());
    EXPECT_EQ(out.substr(out.size() - 8), "offline\n");
    EXPECT_EQ(run.cb.step_id, 2);
    cudaDeviceReset();
}

TEST(TimingLine, PrintsBothTimesAndTheKernelRateInFixedTwoDecimals) {
    std::ostringstream out;
    printTimingLine(out, 2500.0f, 1200.0f, 1000000u);
    EXPECT_EQ(out.str(), " | kernel time: 2500.00 ms | sync time    1200.00 ms | MLUP theoretical   400.00|\n");
    out.str("");
    out << 0.5;  // the notation stays on the stream
    EXPECT_EQ(out.str(), "0.50");
}

std::vector<std::string> fileLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> v;
    for (std::string line; std::getline(in, line);) v.push_back(line);
    return v;
}

template <class T>
void precisionTable(const std::string& dir, const char* dram, const char* scalar) {
    SolverRun run(dir, "riemann2d.yaml");
    configure<T>(run, false);
    run.initialize();
    spdlog::get("solverLog11")->flush();
    const std::vector<std::string> log = fileLines(dir + "solver.log");
    ASSERT_GE(log.size(), 8u);
    EXPECT_EQ(log[0], "");
    EXPECT_EQ(log[1], fmt::format("{:^65}", "Floating Point Precisions"));
    EXPECT_EQ(log[2], std::string(65, '-'));
    const std::pair<const char*, const char*> rows[] = {{"DRAM", dram}, {"Register", scalar}, {"Compute", scalar}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(log[3 + i].size(), 72u);
        EXPECT_EQ(log[3 + i].rfind(std::string("| ") + rows[i].first + " ", 0), 0u) << log[3 + i];
        const std::string tail = std::string(" ") + rows[i].second + " |";
        EXPECT_EQ(log[3 + i].substr(log[3 + i].size() - tail.size()), tail);
    }
    EXPECT_EQ(log[6], std::string(65, '-'));
    EXPECT_EQ(log[7], "");
    EXPECT_TRUE(std::filesystem::exists(dir + "cuda.log"));
    EXPECT_EQ(std::filesystem::file_size(dir + "cuda.log"), 0u);
}

TEST_F(Solver2DTest, SolverLogOpensWithThePrecisionTable) {
    const std::string dir = testDir();
    precisionTable<float>(dir + "float/", "float4", "float");
    precisionTable<double>(dir + "double/", "double4_32a", "double");
}

// The state check counts the cells outside the body whose state is not
// finite, in any of its planes, and names the lowest of them as (x, y), also
// when one thread of the count meets several (each of its 128 threads covers
// cells n and n + 128 of this lattice, (x, y) and (x, y + 8)). The body is the
// geometric wedge, or in a mask run the mask's solid and band cells (not the
// geometric wedge, which the mask run does not use).
TEST_F(Solver2DTest, TheStateCheckCountsTheCellsOutsideTheBodyAndNamesTheFirst) {
    const std::string dir = testDir();
    // A mask with a solid cell at (3, 2) and a band cell at (14, 13), words
    // column by column; its band cell's normal.
    {
        std::ofstream mask(dir + "mask.txt");
        mask << "16 16 0\n";
        for (int x = 0; x < 16; ++x)
            for (int y = 0; y < 16; ++y)
                mask << (x == 3 && y == 2 ? 0xFFFFFF : x == 14 && y == 13 ? 1 << 29 : 0) << "\n";
        std::ofstream(dir + "normals.txt") << "1 0\n";
    }
    // (cell x, y, plane, value): (14, 13) is the mask's band cell, (5, 6) lies
    // outside both bodies, (3, 2) is the mask's solid cell, and (9, 8) lies
    // inside the wedge (nose at (4, 8), 6 long, 4 high). (5, 14) and (3, 10),
    // outside both bodies, share a thread of the count with (5, 6) and (3, 2),
    // and come after them.
    static_assert(fieldscan::kThreads == 128 && 256 <= fieldscan::kThreads * fieldscan::kCellsPerThread,
                  "one block of the count covers the lattice, each thread two cells");
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<std::tuple<int, int, int, float>> bad = {
        {14, 13, plane::Temperature, inf}, {5, 6, plane::Vy, nan}, {3, 2, plane::Density, -inf},
        {9, 8, plane::Vx, nan},           {5, 14, plane::Density, nan}, {3, 10, plane::Temperature, inf}};
    struct Case {
        const char* name;
        bool mask;
        const char* found;
    } cases[] = {
        {"geometric wedge", false, "5 of the 256 cells (the body's cells not counted), the first at cell (3, 2);"},
        {"boundary mask", true, "4 of the 256 cells (the body's cells not counted), the first at cell (5, 6);"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SolverRun run(dir + c.name + "/", "riemann2d.yaml");
        configure<float>(run, false);
        run.config->boundary_enable = true;
        run.config->default_boundary = !c.mask;
        if (c.mask) {
            run.config->boundary_path = dir + "mask.txt";
            run.config->normal_path = dir + "normals.txt";
        }
        run.initialize();
        auto& s = run.as<Solver2D<float>>();
        float* fields = static_cast<float*>(s.controller->memManager->getDeviceFieldData());
        for (const auto& [x, y, p, v] : bad)
            ASSERT_EQ(cudaMemcpy(fields + p * 256 + y * 16 + x, &v, sizeof v, cudaMemcpyHostToDevice), cudaSuccess);
        std::string what;
        try {
            s.controller->checkFiniteState(1.0);
        } catch (const std::runtime_error& e) {
            what = e.what();
        }
        EXPECT_NE(what.find(std::string("is not a finite number in ") + c.found), std::string::npos) << what;
    }
}

TEST_F(Solver2DTest, FieldReadsStayInsideTheirPlanesAndStacks) {
    const std::string dir = testDir();
    enterWorkFolder(dir);
    SolverRun run(dir, "riemann2d.yaml");
    configure<float>(run, false);
    run.config->dims.sim = dim3(8, 8, 1);
    run.initialize();
    auto& s = run.as<Solver2D32>();
    s.update2();
    ASSERT_EQ(s.controller->fieldPlanes(), 7u);
    const std::vector<float> stack = download<float>(s.controller->memManager->getDeviceFieldData(), 7 * 64);

    // The request window copies min(size, length, cells - address) values of plane 2.
    struct Window {
        std::uint64_t address, size, length, copied;
    };
    const Window windows[] = {{0, 10000, 100, 64}, {60, 10, 10, 4}, {10, 5, 3, 3},
                              {64, 10, 10, 0},     {1000, 10, 10, 0}, {0, 0, 10, 0}};
    for (const Window& w : windows) {
        SCOPED_TRACE(::testing::Message() << "address " << w.address << " size " << w.size << " length " << w.length);
        std::vector<float> buffer(100, -7.0f);
        run.cb.request.address = w.address;
        run.cb.request.size = w.size;
        run.cb.request.length = w.length;
        run.cb.request.buffer.data = buffer.data();
        s.updateRequest();
        for (std::uint64_t j = 0; j < buffer.size(); ++j) {
            if (j < w.copied)
                ASSERT_EQ(buffer[j], stack[2 * 64 + w.address + j]) << j;
            else
                ASSERT_EQ(buffer[j], -7.0f) << j;
        }
    }
    run.cb.request.address = 0;
    run.cb.request.size = run.cb.request.length = 10;
    run.cb.request.buffer.data = nullptr;
    EXPECT_THROW(s.updateRequest(), std::runtime_error);

    // Plane copies into the host stack.
    for (int id : {-1, 7}) EXPECT_THROW(s.controller->getField(id), std::runtime_error) << id;
    EXPECT_THROW(s.get_field_buffer(), std::runtime_error);  // 7 planes of 64 cells hold no debug window
    s.controller->getField(5);
    const std::vector<float> host = download<float>(s.controller->memManager->getHostFieldData(), 2 * 64);
    EXPECT_TRUE(bitEqual(host, std::vector<float>(stack.begin() + 5 * 64, stack.end())));

    // Single values: flat addresses inside the stack, not-a-number outside.
    auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
    EXPECT_TRUE(same(s.controller->getVoxelValue(3, 2, 5), stack[3 + 2 * 8 + 5 * 64]));
    EXPECT_TRUE(same(s.getVoxelValue(447), stack[447]));
    for (long long address : {-1LL, 448LL, 1LL << 62}) EXPECT_TRUE(std::isnan(s.getVoxelValue(address))) << address;
    EXPECT_TRUE(std::isnan(s.controller->getVoxelValue(0, 0, 7)));
    EXPECT_TRUE(std::isnan(s.controller->getVoxelValue(0, 0, 1LL << 62)));
    EXPECT_TRUE(same(s.requestDataAt(0.5, 0.5), stack[4 + 8 * 4]));
    for (auto [x, y] : {std::pair{0.0, 0.5}, {1.0, 0.5}, {0.5, 1.2}}) EXPECT_EQ(s.requestDataAt(x, y), 0.0);

    // The writers are reached with the stacks; a file that cannot be written is refused.
    auto refusedNaming = [](auto&& call, const std::string& name) {
        try {
            call();
        } catch (const std::runtime_error& e) {
            return std::string(e.what()).find(name) != std::string::npos;
        }
        return false;
    };
    EXPECT_TRUE(refusedNaming([&] { s.exportFields(dir + "no/such/folder/snap_150"); }, "snap_150"));
    EXPECT_TRUE(refusedNaming([&] { s.getField(0, dir + "no/such/folder/fields.vtk"); }, "fields.vtk"));
    EXPECT_TRUE(refusedNaming([&] { s.exportFields(); }, "outputhd"));  // ../Logs does not exist
    // From plane 2 on only five planes reach the host stack: no file with stale planes.
    EXPECT_TRUE(refusedNaming([&] { s.getField(2, dir + "fields2.vtk"); }, "fields2.vtk"));
    EXPECT_FALSE(std::filesystem::exists(dir + "fields2.vtk"));
    s.getField(1, dir + "fields1.vtk");
    EXPECT_TRUE(std::filesystem::exists(dir + "fields1.vtk"));
}

TEST_F(Solver2DTest, FullLayoutOperationsAreRefused) {
    SolverRun run(testDir(), "riemann2d.yaml");
    configure<float>(run, false);
    run.start();
    EXPECT_THROW(run.solver->update2(), std::logic_error);  // not initialised
    // The fixture's 14 distributions and 4 fields are too few for the full layout.
    EXPECT_THROW(run.solver->initialize(), std::runtime_error);
    logging::resetFileLoggers();  // the failed set-up registered the solver log
    run.solver->initialize_default();
    EXPECT_THROW(run.solver->update(), std::logic_error);
    EXPECT_THROW(run.solver->dispatchUpdate(), std::logic_error);
    EXPECT_THROW(run.solver->sync(), std::logic_error);
    run.solver->finalize();
    run.solver->finalize();
    EXPECT_TRUE(run.cb.end.load());
    EXPECT_EQ(run.solver->getCommandBufferPtr(), &run.cb);
}

}  // namespace
}  // namespace solvertest
