// The 2-D full layout through the solver (initialize, update): frames against
// the full-layout test driver, the plane counts the set-up requires, the
// validity probe of update, and the refusals between the two layouts.
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "tests/Solver/solver_test_fixture.h"
#include "tests/Step/full_layout_driver.h"

namespace solvertest {
namespace {

using SolverFullLayoutTest = SolverTest;

template <class T>
using Solver2D = Solver<T, T, storage_vector_t<T>, 2, 8>;
template <class T>
using FullMemory = MemoryManager<T, storage_vector_t<T>>;

// The riemann2d case in precision T with the full layout's plane counts.
template <class T>
void configure(SolverRun& run) {
    run.settings->precision_modes[DRAMType] = std::is_same_v<T, float> ? float32_4 : double64_4_32a;
    run.settings->precision_modes[ComputeType] = std::is_same_v<T, float> ? float_32 : float_64;
    run.settings->n_dist = 98;
    run.settings->n_fields = 8;
    run.config->v_inf_x = 0.1;
}

template <class T>
bool bitEqual(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

// Two frames of two steps through initialize() and update() against the
// driver's initialisation and four steps from the same case values; the
// eight field planes copied to the host stack.
template <class T>
void framesMatchTheDriver(const std::string& dir) {
    SCOPED_TRACE((std::is_same_v<T, float> ? "float" : "double"));
    std::vector<T> populations, fields;
    steptest::CaseValues values;
    {
        SolverRun run(dir + "solver/", "riemann2d.yaml");
        configure<T>(run);
        run.settings->runs_per_frame = 2;
        run.start();
        ::testing::internal::CaptureStdout();  // cells limited by positivity print their index
        run.solver->initialize();
        auto& s = run.as<Solver2D<T>>();
        ASSERT_TRUE(s.controller->fullLayout());
        EXPECT_EQ(s.controller->fieldPlanes(), 8u);
        EXPECT_EQ(run.cb.variables, static_cast<void*>(s.controller->device_pointer));
        for (int frame = 0; frame < 2; ++frame) s.update();
        ::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(run.cb.end.load());
        const std::size_t cells = s.controller->cells();
        auto& memory = static_cast<FullMemory<T>&>(*s.controller->memManager);
        populations = download<T>(memory.hostPtr.dist.data, 98 * cells);
        fields = download<T>(memory.getDeviceFieldData(), 8 * cells);
        // All eight planes reach the host field stack, the cache plane 7 included.
        s.controller->getField(0);
        EXPECT_TRUE(bitEqual(download<T>(memory.getHostFieldData(), 8 * cells), fields));
        EXPECT_EQ(s.controller->simulationTime, 4 * run.config->params.dt);
        values.params = run.config->params;
        values.constants = constantsOf(*run.config);
    }
    steptest::FullRun<T> driver(dir + "driver/", 16, 16, values, dim3(16, 8, 1));
    driver.initialise();
    ::testing::internal::CaptureStdout();
    for (int step = 0; step < 4; ++step) driver.step();
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(driver.errors().empty());
    EXPECT_TRUE(bitEqual(populations, driver.allPopulations()));
    EXPECT_TRUE(bitEqual(fields, driver.fieldsAll()));
}

TEST_F(SolverFullLayoutTest, FramesGiveTheDriversPlanesBitForBit) {
    const std::string dir = testDir();
    framesMatchTheDriver<float>(dir + "f/");
    framesMatchTheDriver<double>(dir + "d/");
}

// The full-layout kernels index 98 population planes and 8 field planes; fewer
// stop the set-up with the settings keys named, and nothing stays allocated.
TEST_F(SolverFullLayoutTest, PlaneCountsBelowWhatTheKernelsIndexStopTheSetUp) {
    SolverRun run(testDir(), "riemann2d.yaml");
    configure<double>(run);
    run.settings->n_fields = 7;
    run.start();
    const std::size_t before = device::liveAllocationCount();
    try {
        run.solver->initialize();
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        for (const char* part : {"lattice -> distributions", "lattice -> fields", "fields = 7"})
            EXPECT_NE(text.find(part), std::string::npos) << text;
    }
    EXPECT_EQ(device::liveAllocationCount(), before);
    EXPECT_EQ(run.as<Solver2D64>().controller, nullptr);
}

// update() probes field plane 2 left of the nose after every step: a
// not-a-number there raises end and prints the message; execute false steps nothing.
TEST_F(SolverFullLayoutTest, UpdateProbesTheDensityLeftOfTheNose) {
    SolverRun run(testDir(), "riemann2d.yaml");
    configure<double>(run);
    run.start();
    run.solver->initialize();
    auto& s = run.as<Solver2D64>();
    run.cb.execute = false;
    s.update();
    EXPECT_EQ(s.controller->simulationTime, 0.0);
    run.cb.execute = true;

    // noseX 0.25 on 16 columns: column 3, row 8. Its populations made
    // not-a-number give not-a-number density after the step; the probe cell
    // streams them on, so it is the only cell poisoned before the step.
    auto& memory = static_cast<FullMemory<double>&>(*s.controller->memManager);
    const std::size_t cells = s.controller->cells();
    std::vector<double> dist = download<double>(memory.hostPtr.dist.data, 98 * cells);
    const std::size_t probe = 8 * 16 + 3;
    for (int q = 0; q < 98; ++q) dist[q * cells + probe] = std::numeric_limits<double>::quiet_NaN();
    cudaMemcpy(memory.hostPtr.dist.data, dist.data(), dist.size() * sizeof(double), cudaMemcpyDefault);
    ::testing::internal::CaptureStdout();
    s.update();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(run.cb.end.load());
    EXPECT_NE(out.find("Invalid value encounterd \n"), std::string::npos) << out;
}

// Each layout's operations refuse a controller of the other layout.
TEST_F(SolverFullLayoutTest, OperationsOfTheOtherLayoutAreRefused) {
    {
        SolverRun run(testDir() + "full/", "riemann2d.yaml");
        configure<float>(run);
        run.start();
        ::testing::internal::CaptureStdout();
        run.solver->initialize();
        ::testing::internal::GetCapturedStdout();
        auto& s = run.as<Solver2D32>();
        try {
            s.update2();
            ADD_FAILURE() << "stepped";
        } catch (const std::logic_error& e) {
            EXPECT_NE(std::string(e.what()).find("step_async2: this controller has the full layout"),
                      std::string::npos)
                << e.what();
        }
        EXPECT_THROW(s.controller->_initializeSimulation2(), std::logic_error);
    }
    {
        SolverRun run(testDir() + "compressed/", "riemann2d.yaml");
        configure<float>(run);
        run.initialize();
        auto& s = run.as<Solver2D32>();
        EXPECT_THROW(s.update(), std::logic_error);
        try {
            s.controller->step_async();
            ADD_FAILURE() << "stepped";
        } catch (const std::logic_error& e) {
            EXPECT_NE(std::string(e.what()).find("step_async: this controller has the compressed layout"),
                      std::string::npos)
                << e.what();
        }
        EXPECT_THROW(s.controller->_initializeSimulation(), std::logic_error);
    }
}

// The 1-D model has no compressed layout: a 1-D controller built with that
// constructor holds no lattice and refuses every lattice operation.
TEST(ControllerWithoutLattice, OneDimensionalCompressedConstructorRefusesTheLatticeOperations) {
    using Controller1D = Solver1D64::ControllerType;
    Controller1D c(nullptr, std::make_shared<spdlog::logger>("controller without lattice"));
    EXPECT_EQ(c.memManager, nullptr);
    EXPECT_FALSE(c.fullLayout());
    const std::pair<const char*, void (Controller1D::*)()> operations[] = {
        {"_initializeSimulation2", &Controller1D::_initializeSimulation2},
        {"_initializeSimulation", &Controller1D::_initializeSimulation},
        {"step_async2", &Controller1D::step_async2},
        {"step_async3", &Controller1D::step_async3},
        {"step_synchronize2", &Controller1D::step_synchronize2},
        {"step_async", &Controller1D::step_async},
        {"step_synchronize", &Controller1D::step_synchronize},
    };
    for (const auto& [name, operation] : operations) {
        try {
            (c.*operation)();
            ADD_FAILURE() << name << " ran";
        } catch (const std::logic_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string(name) + ": this controller has no lattice (the 1-D model has no compressed layout)");
        }
    }
    EXPECT_EQ(c.simulationTime, 0.0);
}

}  // namespace
}  // namespace solvertest
