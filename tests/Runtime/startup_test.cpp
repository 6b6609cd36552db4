// Start-up, device constants, dispatchers and the case entry's teardown on
// the real components (the handshake itself: handshake_test.cpp).
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "Examples/Examples.h"
#include "NVML/nvmlMonitor.h"
#include "Rendering/Renderer/DirectRenderer.h"
#include "Runtime/dispatcher.h"
#include "Simulation/Physics/GPU/model/constants/constants.h"
#include "tests/Runtime/runtime_test_support.h"

namespace {

using rttest::fixture;

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the test in a fresh working folder with no loggers registered.
class StartUp : public ::testing::Test {
protected:
    void SetUp() override {
        logging::resetFileLoggers();
        dir_ = rttest::freshDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    void TearDown() override {
        std::filesystem::current_path(old_);
        logging::resetFileLoggers();
    }
    // A copy of a fixture with one text replaced, in the working folder.
    std::string variant(const std::string& name, const std::string& from, const std::string& to) {
        std::string text = readFile(fixture(name));
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        std::ofstream(dir_ + name) << text;
        return dir_ + name;
    }
    ControlSet start(const std::string& settings, const std::string& config) {
        std::string s = settings, c = config;
        return getInitialSettings(s.data(), c.data());
    }
    std::string dir_;
    std::filesystem::path old_;
};

TEST_F(StartUp, CopiesTheRunFlagsAndStartsOnDensity) {
    ControlSet set = start(fixture("settings.yaml"), fixture("case2d.yaml"));
    CommandBuffer& cb = *set.command_buffer;
    // The settings say field 4 and kernel_debug false.
    EXPECT_EQ(cb.selected_field.load(), 1);
    EXPECT_TRUE(cb.kernel_debug);
    EXPECT_EQ(cb.runs_per_frame, 7);
    EXPECT_TRUE(cb.autoset.load());
    EXPECT_TRUE(cb.execute);
    EXPECT_DOUBLE_EQ(cb.screen_limits.x, 0.25);
    EXPECT_DOUBLE_EQ(cb.screen_limits.y, -0.5);
    EXPECT_EQ(cb.settings, set.settings);
    ASSERT_NE(cb.config, nullptr);
    EXPECT_EQ(cb.renderConfig, set.render_config.get());
    EXPECT_EQ(cb.renderConfig->N_FRAMES, 5);
    EXPECT_EQ(cb.settings_path, fixture("settings.yaml"));
    EXPECT_EQ(cb.log, set.log);
    // The start-up log is in the working folder, whatever the logging folder.
    set.log->flush();
    EXPECT_NE(readFile(dir_ + "Runtime.log").find("Loading Settings"), std::string::npos);
}

TEST_F(StartUp, NegativeRunsPerFrameStaysNegative) {
    ControlSet set = start(variant("settings.yaml", "runs_per_frame: 7", "runs_per_frame: -3"), fixture("case2d.yaml"));
    EXPECT_EQ(set.command_buffer->runs_per_frame, -3);
}

TEST_F(StartUp, ASecondStartUpInOneProcessFails) {
    ControlSet set = start(fixture("settings.yaml"), fixture("case2d.yaml"));
    EXPECT_ANY_THROW(start(fixture("settings.yaml"), fixture("case2d.yaml")));
}

TEST_F(StartUp, LoaderErrorsPassThrough) {
    try {
        start(dir_ + "absent.yaml", fixture("case2d.yaml"));
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error loading settings. Check Runtime.log");
    }
}

TEST_F(StartUp, DeviceConstantsOverwriteTheirValues) {
    const std::uint8_t before = 1;
    cudaMemcpyToSymbol(boundary_enable, &before, 1);
    ControlSet set = start(fixture("settings.yaml"), fixture("case2d.yaml"));  // boundary_enable false, nozzle true
    load_const_conf(set);
    std::uint8_t enable = 7, nozzle = 7;
    double tmax = 0.0;
    ASSERT_EQ(cudaMemcpyFromSymbol(&enable, boundary_enable, 1), cudaSuccess);
    ASSERT_EQ(cudaMemcpyFromSymbol(&nozzle, nozzle_flow, 1), cudaSuccess);
    ASSERT_EQ(cudaMemcpyFromSymbol(&tmax, T_MAX, sizeof(double)), cudaSuccess);
    EXPECT_EQ(enable, 0);
    EXPECT_EQ(nozzle, 1);
    EXPECT_DOUBLE_EQ(tmax, 0.697954);
}

TEST_F(StartUp, GlfwProviderIsRefusedWithoutDone) {
    ControlSet set = start(variant("settings.yaml", "renderer: direct", "renderer: GLFW"), fixture("case2d.yaml"));
    testing::internal::CaptureStdout();
    EXPECT_THROW(
        {
            try {
                dispatchIO(set);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Incorrect render provider selected. Check Runtime.log");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Dispatching UI provider / renderer....");
    EXPECT_EQ(set.rend, nullptr);
}

TEST_F(StartUp, EglProviderLogsTheHeadlessContext) {
    ControlSet set = start(variant("settings.yaml", "renderer: direct", "renderer: egl"), fixture("case2d.yaml"));
    dispatchIO(set);
    set.log->flush();
    EXPECT_NE(readFile(dir_ + "Runtime.log").find("Defined Context is DIRECT / Headless with ffmpeg"),
              std::string::npos);
    EXPECT_NE(set.rend, nullptr);
}

TEST_F(StartUp, ProviderDispatchWithoutACaseThrows) {
    std::string s = fixture("settings.yaml");
    ControlSet set = getInitialSettings(s.data());
    EXPECT_THROW(dispatchIO(set), std::runtime_error);
}

TEST_F(StartUp, OneDimensionalCaseGetsBareRendererAndPostprocessor) {
    ControlSet set = start(variant("settings.yaml", "{DRAM: float4_32a, register: float, compute: float_32}",
                                   "{DRAM: double4_32a, register: double, compute: double}"),
                           fixture("pulse1d.yaml"));
    dispatchIO(set);
    dispatchRenderer(set);
    dispatchSolver(set);
    testing::internal::CaptureStdout();
    dispatchPostprocessor(set);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Dispatching Postprocessor....");
    EXPECT_EQ(set.renderer->get_graphics_resource(), nullptr);
    EXPECT_EQ(set.renderer->renderer, nullptr);
    EXPECT_NE(set.postprocessor, nullptr);
}

TEST_F(StartUp, MismatchedPrecisionsAreRefusedByTheSolverDispatch) {
    ControlSet set = start(variant("settings.yaml", "DRAM: float4_32a", "DRAM: double4_32a"), fixture("case2d.yaml"));
    try {
        dispatchSolver(set);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error dispatching solver. Check Runtime.log");
    }
    EXPECT_EQ(set.solver, nullptr);
}

// The teardown of a case entry when the caller's thread fails: the thread is
// joined, the monitor stopped, the encoders closed and waited for, the
// request buffer released, and the original error rethrown.
TEST_F(StartUp, TeardownOnAnErrorOfTheCallersThread) {
    ControlSet set = start(fixture("settings.yaml"), fixture("case2d.yaml"));
    CommandBuffer& cb = *set.command_buffer;
    set.log = logging::createFileLogger("gaussianLog", dir_ + "PreprocessPipeline.log");
    dispatchIO(set);
    dispatchRenderer(set);  // direct back end: three encoders "cat > /dev/null"
    rttest::Frames frames;
    frames.throwAtPostprocess = 1;
    set.solver = std::make_unique<rttest::FakeSolver>(&cb, frames);
    set.postprocessor = std::make_unique<rttest::RecordingPostprocessor>(frames);
    RequestBuffer request(cb, 256);
    nvmlMonitor monitor(cb, 0, std::chrono::milliseconds(200));
    Events events;
    EXPECT_THROW(runFrames(set, simulationThreadSlow, events, &monitor, &request), std::runtime_error);
    EXPECT_FALSE(monitor.running.load());
    EXPECT_FALSE(monitor.monitorThread.joinable());
    auto* direct = dynamic_cast<DirectRenderer*>(set.renderer->renderer.get());
    ASSERT_NE(direct, nullptr);
    ASSERT_EQ(direct->encoders.size(), 3u);
    for (const EncoderProcess& e : direct->encoders)
        EXPECT_TRUE(!e.accepting() && e.ending() == EncoderProcess::Ending::Exited);
    EXPECT_EQ(cb.request.buffer.data, nullptr);
}

TEST_F(StartUp, GaussianProbeCellsMustLieInTheLattice) {
    ControlSet set = start(variant("settings.yaml", "{DRAM: float4_32a, register: float, compute: float_32}",
                                   "{DRAM: double4_32a, register: double, compute: double}"),
                           variant("pulse1d.yaml", "Nx: 400", "Nx: 50000"));
    try {
        Examples::detail::checkProbeCells(set, 2, "pulse1d.yaml");
        FAIL();
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("cell 50600"), std::string::npos) << what;
        EXPECT_NE(what.find("Nx = 50000"), std::string::npos) << what;
    }
    set.command_buffer->config->dims.sim = dim3(56013, 1, 1);
    EXPECT_NO_THROW(Examples::detail::checkProbeCells(set, 2, "pulse1d.yaml"));
}

TEST_F(StartUp, AddProbeSetPlacesFiveProbes) {
    ControlSet set = start(fixture("settings.yaml"), fixture("case2d.yaml"));
    std::filesystem::create_directories(dir_ + "work");
    std::filesystem::current_path(dir_ + "work");
    std::filesystem::create_directories("../Results/res_2x");
    testing::internal::CaptureStdout();
    Examples::add_probe_set(set, 900, 3, 2);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("Probe location :", 0), 0u);
    const auto& probes = set.command_buffer->static_probes;
    ASSERT_EQ(probes.size(), 5u);
    EXPECT_EQ(probes[1].address, 51806);
    EXPECT_EQ(probes[1].path, "../Results/res_2x/probe_p_3_signal.txt");
    EXPECT_EQ(probes[4].address, 51788);
    std::cout.unsetf(std::ios::floatfield);
    std::cout << std::setprecision(6);
}

#if !defined(SOLVER_BACKEND_CUDA)
TEST(MemoryQueries, AFailedReadIsAnError) {
    device::nvml::failReading(device::nvml::Reading::Memory, NVML_ERROR_UNKNOWN);
    try {
        Builtins::getDeviceFreeMemory(0);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(nvmlErrorString(NVML_ERROR_UNKNOWN)), std::string::npos) << e.what();
    }
    device::nvml::reset();
    const std::uint64_t total = Builtins::getDeviceTotalMemory(0);
    EXPECT_GT(total, 0u);
    EXPECT_LE(Builtins::getDeviceUsedMemory(0) + Builtins::getDeviceFreeMemory(0), total + (64u << 20));
}
#endif

}  // namespace
