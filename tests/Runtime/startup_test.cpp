// Start-up, device constants, dispatchers and the case entry's teardown on
// the real components (the handshake itself: handshake_test.cpp).
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <utility>
#include <vector>

#include "Examples/Examples.h"
#include "Examples/GaussianPulse/gaussianPulse.h"
#include "Rendering/Renderer/DirectRenderer.h"
#include "Runtime/dispatcher.h"
#include "Runtime/setup_memory.h"
#include "Simulation/Physics/GPU/model/constants/constants.h"
#include "Utils/Console/interrupt.h"
#include "Utils/NVML/nvmlMonitor.h"
#include "platform/host_runtime.h"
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
    // A copy of a fixture with texts replaced, in the working folder.
    std::string variant(const std::string& name, const std::vector<std::pair<std::string, std::string>>& edits) {
        std::string text = readFile(fixture(name));
        for (const auto& [from, to] : edits) {
            const auto at = text.find(from);
            EXPECT_NE(at, std::string::npos) << from;
            if (at != std::string::npos) text.replace(at, from.size(), to);
        }
        std::ofstream(dir_ + name) << text;
        return dir_ + name;
    }
    std::string variant(const std::string& name, const std::string& from, const std::string& to) {
        return variant(name, {{from, to}});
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

// Frame counts of zero start, with a warning on the start-up log that says
// what the run will do.
TEST_F(StartUp, ZeroFrameCountsStartWithAWarning) {
    testing::internal::CaptureStdout();
    ControlSet set = start(variant("settings.yaml", "runs_per_frame: 7", "runs_per_frame: 0"), fixture("case2d.yaml"));
    EXPECT_EQ(set.command_buffer->runs_per_frame, 0);
    logging::resetFileLoggers();
    ControlSet none = start(variant("settings.yaml", "N_FRAMES: 5", "N_FRAMES: 0"), fixture("case2d.yaml"));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(none.render_config->N_FRAMES, 0);
    none.log->flush();
    const std::string log = readFile(dir_ + "Runtime.log");
    EXPECT_NE(log.find("[warning] Settings file \"" + dir_ +
                       "settings.yaml\": runtime.encoding.N_FRAMES = 0: the run will end without rendering a frame"),
              std::string::npos)
        << log;
}

TEST_F(StartUp, ASecondStartUpInOneProcessFails) {
    ControlSet set = start(fixture("settings.yaml"), fixture("case2d.yaml"));
    EXPECT_ANY_THROW(start(fixture("settings.yaml"), fixture("case2d.yaml")));
}

// Every start-up error is the loaders' fixed error followed by its cause, which
// the start-up log holds; the cause names the file (and the key).
TEST_F(StartUp, LoaderErrorsCarryTheirCause) {
    struct Case {
        const char* what;
        std::string from, to;  // a change of the settings fixture ("" for none)
        std::string settings;  // the settings file, when there is no change
        std::string cause;     // the text after the fixed error's ": " (a prefix when it ends in "...")
        std::string caseFrom, caseTo;  // a change of the case fixture ("" for none)
    };
    const std::string absent = dir_ + "absent.yaml";
    const std::string edited = dir_ + "settings.yaml";
    const Case cases[] = {
        {"missing settings file", "", "", absent,
         "Settings file (path: " + dir_.substr(0, dir_.size() - 1) + ", given: " + absent +
             ") could not be loaded. Reason: \"" + absent + "\" could not be opened: No such file or directory"},
        {"render configuration without its encoder command", "args: ", "argv: ", "",
         "Settings file \"" + edited + "\": runtime.encoding.args is missing"},
        {"render windows that differ", "render_window: {x: 16, y: 16}\n    renderer",
         "render_window: {x: 64, y: 16}\n    renderer", "",
         "Render windows differ: case file \"" + fixture("case2d.yaml") + "\"..."},
        {"negative steps per frame", "runs_per_frame: 7", "runs_per_frame: -3", "",
         "Settings file \"" + edited + "\": commands.runs_per_frame = -3 must not be negative"},
        {"negative frame budget", "N_FRAMES: 5", "N_FRAMES: -1", "",
         "Settings file \"" + edited + "\": runtime.encoding.N_FRAMES = -1 must not be negative"},
        // Refused by the case loader itself: its fixed error is not given twice.
        {"case value refused by the case loader", "", "", fixture("settings.yaml"),
         "Case file \"" + dir_ + "case2d.yaml\": simulation.domain.Ny = 4 is too small for a 2-D domain (at least 8)",
         "Ny: 16", "Ny: 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        logging::resetFileLoggers();
        const std::string settings = c.from.empty() ? c.settings : variant("settings.yaml", c.from, c.to);
        testing::internal::CaptureStdout();
        std::string message;
        try {
            start(settings, c.caseFrom.empty() ? fixture("case2d.yaml") : variant("case2d.yaml", c.caseFrom, c.caseTo));
            ADD_FAILURE() << "started";
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
        testing::internal::GetCapturedStdout();
        const std::string prefix = "Error loading settings. Check Runtime.log: ";
        ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
        const std::string cause = message.substr(prefix.size());
        if (c.cause.size() > 3 && c.cause.compare(c.cause.size() - 3, 3, "...") == 0) {
            EXPECT_EQ(cause.rfind(c.cause.substr(0, c.cause.size() - 3), 0), 0u) << cause;
        } else {
            EXPECT_EQ(cause, c.cause);
        }
        spdlog::get("rl")->flush();
        EXPECT_NE(readFile(dir_ + "Runtime.log").find("[error] " + cause + "\n"), std::string::npos);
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
                // The fixed text, followed by the cause the log holds, which names the key and the file.
                const std::string what = e.what();
                const std::string fixedText = "Incorrect render provider selected. Check Runtime.log: ";
                EXPECT_EQ(what.rfind(fixedText + "Chosen render provider is GLFW", 0), 0u) << what;
                EXPECT_NE(what.find("runtime.rendering.renderer in settings file \"" + dir_ + "settings.yaml\""),
                          std::string::npos)
                    << what;
                set.log->flush();
                EXPECT_NE(readFile(dir_ + "Runtime.log").find("[error] " + what.substr(fixedText.size())),
                          std::string::npos);
                throw;
            }
        },
        std::runtime_error);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Dispatching UI provider / renderer....");
    EXPECT_EQ(set.rend, nullptr);
}

// The egl back end draws off screen and writes no file; its log line says so.
TEST_F(StartUp, EglProviderLogsTheHeadlessContext) {
    ControlSet set = start(variant("settings.yaml", "renderer: direct", "renderer: egl"), fixture("case2d.yaml"));
    dispatchIO(set);
    set.log->flush();
    const std::string log = readFile(dir_ + "Runtime.log");
    EXPECT_NE(log.find("Defined Context is EGL / Headless OpenGL: frames are drawn off screen, no video file is "
                       "written"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("ffmpeg"), std::string::npos) << log;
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
        const std::string what = e.what();
        EXPECT_EQ(what.rfind("Error dispatching solver. Check Runtime.log: No matching solver was dispatched for "
                             "type=1 computeMode=4 storageMode=2: a 2-D case",
                             0),
                  0u)
            << what;
        // The settings keys and the file, not the build, are what to change.
        EXPECT_NE(what.find("runtime.precision.compute selecting float_32 and runtime.precision.DRAM selecting "
                            "double64_4_32a in settings file \"" + dir_ + "settings.yaml\""),
                  std::string::npos)
            << what;
        EXPECT_EQ(what.find("macro"), std::string::npos) << what;
    }
    EXPECT_EQ(set.solver, nullptr);
}

// A window whose frame and device planes do not fit the free device memory is
// refused before the renderer allocates anything or starts an encoder; the
// cause names the window, both keys and the bytes, and is logged.
TEST_F(StartUp, RendererDispatchRefusesAWindowThatDoesNotFit) {
    ControlSet set = start(fixture("settings.yaml"), fixture("case2d.yaml"));  // direct, 16 x 16
    set.log = logging::createFileLogger("gaussianLog", dir_ + "PreprocessPipeline.log");
    dispatchIO(set);
    const std::size_t before = device::liveAllocationCount();
    device::setMemoryBudget(1000);  // below the 16 x 16 x 7 bytes the direct back end needs
    testing::internal::CaptureStdout();
    std::string message;
    try {
        dispatchRenderer(set);
        ADD_FAILURE() << "dispatched";
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    device::setMemoryBudget(0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Dispatching Renderer....");
    const std::string cause =
        "render_window 16 x 16 (render_window of the case file; runtime.rendering.render_window of settings file \"" +
        fixture("settings.yaml") +
        "\") needs 768 bytes per frame (width x height x 3), 768 bytes of host memory and 1792 bytes of device memory "
        "for the direct back end, but ";
    EXPECT_EQ(message.rfind("Dispatching failed: " + cause, 0), 0u) << message;
    EXPECT_NE(message.find(" bytes of device memory are free"), std::string::npos) << message;
    EXPECT_EQ(set.renderer, nullptr);
    EXPECT_EQ(device::liveAllocationCount(), before);
    set.log->flush();
    EXPECT_NE(readFile(dir_ + "PreprocessPipeline.log").find("[error] Dispatching the renderer failed: " + cause),
              std::string::npos);
}

// The teardown of a case entry when the caller's thread fails: the thread is
// joined, the monitor stopped, the encoders closed and waited for, the
// request buffer released, and the original error rethrown.
TEST_F(StartUp, TeardownOnAnErrorOfTheCallersThread) {
    ControlSet set = start(fixture("settings.yaml"), fixture("case2d.yaml"));
    CommandBuffer& cb = *set.command_buffer;
    set.log = logging::createFileLogger("gaussianLog", dir_ + "PreprocessPipeline.log");
    dispatchIO(set);
    dispatchRenderer(set);  // direct back end: three encoders "cat > encoder_sink"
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

// A renderer back end whose finaliser fails.
class FailingBackEnd : public GenericRenderer {
public:
    FailingBackEnd(CommandBuffer* cb, std::shared_ptr<spdlog::logger>& log) : GenericRenderer(dim3(8, 8, 1), cb, log) {}
    void renderToTexture() override {}
    void renderToScreen() override {}
    void finalize() override {
        ++finalised;
        throw std::runtime_error("finaliser failure");
    }
    int finalised = 0;
};

// Two stages fail: what ended the run (a post-processing error on the render
// loop, a failed step on the simulation thread, a device error found by a
// step) and then the back end's finaliser in the teardown. The teardown still
// runs to its end, and the error reported is the first one.
TEST(Teardown, ReportsTheFirstOfTwoErrors) {
    struct Case {
        const char* name;
        int rttest::Frames::*trigger;
        const char* reported;  // start of the message raised
    };
    const Case cases[] = {
        {"post-processing", &rttest::Frames::throwAtPostprocess, "postproc failure"},
        {"simulation step", &rttest::Frames::throwAtUpdate, "Failed simulation step"},
        {"device error", &rttest::Frames::deviceErrorAtUpdate, "A device error in the 2-D step kernel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rttest::TestRun run("teardown_two_errors_" + std::to_string(&c - cases), "case2d.yaml", 100);
        run.singlePass();
        run.frames.*c.trigger = 2;
        auto backEnd = std::make_unique<FailingBackEnd>(&run.cb(), run.set.log);
        FailingBackEnd* finaliser = backEnd.get();
        run.set.renderer->renderer = std::move(backEnd);
        RequestBuffer request(run.cb(), 256);
        try {
            runFrames(run.set, simulationThreadSlow, run.events, nullptr, &request);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.reported, 0), 0u) << e.what();
        }
        EXPECT_EQ(finaliser->finalised, 1);
        EXPECT_EQ(run.cb().request.buffer.data, nullptr);
    }
}

// A back end that records how the teardown ended it.
class RecordingBackEnd : public GenericRenderer {
public:
    RecordingBackEnd(CommandBuffer* cb, std::shared_ptr<spdlog::logger>& log)
        : GenericRenderer(dim3(8, 8, 1), cb, log) {}
    void renderToTexture() override {}
    void renderToScreen() override {}
    void finalize() override { ++kept; }
    void finalizeFailedRun() override { ++failed; }
    int kept = 0, failed = 0;
};

// Videos replace earlier ones only after a run that simulated and was not
// failed: an interruption once the simulation ran keeps the interrupted
// videos, one in the set-up (after the initial frame, before the simulation
// thread started) and an error keep the earlier ones.
TEST(Teardown, OnlyARunThatSimulatedAndDidNotFailKeepsItsVideos) {
    struct Case {
        const char* name;
        int interruptAfterRenders;  // renders before the interruption (0: none)
        int throwAtUpdate;
        bool failed;
    };
    const Case cases[] = {
        {"interrupted after the initial frame", 1, 0, true},
        {"interrupted after three frames", 4, 0, false},
        {"failed step", 0, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rttest::TestRun run("teardown_videos_" + std::to_string(&c - cases), "case2d.yaml", 1000);
        run.singlePass();
        run.frames.throwAtUpdate = c.throwAtUpdate;
        auto backEnd = std::make_unique<RecordingBackEnd>(&run.cb(), run.set.log);
        RecordingBackEnd* ended = backEnd.get();
        run.set.renderer->renderer = std::move(backEnd);
        struct Stop {
            rttest::Frames* frames;
            int after;
        } stop{&run.frames, c.interruptAfterRenders};
        auto check = [](void* p) {
            const Stop* s = static_cast<const Stop*>(p);
            return s->after > 0 && s->frames->renders >= s->after;
        };
        runtime::InterruptScope scope(check, &stop);
        EXPECT_ANY_THROW(runFrames(run.set, simulationThreadSlow, run.events, nullptr, nullptr));
        EXPECT_EQ(ended->failed, c.failed ? 1 : 0);
        EXPECT_EQ(ended->kept, c.failed ? 0 : 1);
    }
}

// An allocation that fails once the set-up's memory check has passed names
// what it was allocating and its size, through the dispatch to the caller,
// and goes to the memory log too.
TEST_F(StartUp, AnAllocationFailureAfterTheMemoryCheckNamesItsBufferAndReachesTheMemoryLog) {
    ControlSet set = start(fixture("settings.yaml"), fixture("case2d.yaml"));
    set.settings->log_path = dir_;
    set.settings->memory_log = dir_ + "memory.log";
    set.resource = nullptr;
    device::setMemoryBudget(1);
    std::string what;
    try {
        dispatchPostprocessor(set);
    } catch (const device::AllocationError& e) {
        what = e.what();
    }
    device::setMemoryBudget(0);
    ASSERT_NE(what.find("allocating the colormap ("), std::string::npos) << what;
    EXPECT_NE(what.find(" bytes) on the device failed"), std::string::npos) << what;
    logAllocationFailure(set, what);
    logging::flushAll();
    EXPECT_NE(readFile(dir_ + "memory.log").find(what), std::string::npos);
}

// The same through the case entry: an allocation that fails after its memory
// check passed (the memory taken meanwhile, here at the entry's first check
// for an interruption once the renderer has allocated) reaches the caller
// with what failed, and the run's memory log holds it.
TEST_F(StartUp, TheCaseEntryWritesAnAllocationFailureAfterTheMemoryCheckToTheMemoryLog) {
    std::string settings = fixture("settings.yaml"), config = fixture("case2d.yaml");
    struct Taker {
        std::size_t before;
        bool taken = false;
    } taker{device::liveAllocationCount()};
    std::string what;
    {
        runtime::InterruptScope takeTheMemory(
            [](void* p) {
                auto& t = *static_cast<Taker*>(p);
                if (!t.taken && device::liveAllocationCount() > t.before) {
                    device::setMemoryBudget(1);
                    t.taken = true;
                }
                return false;
            },
            &taker);
        try {
            Examples::custom_example(settings.data(), config.data());
        } catch (const device::AllocationError& e) {
            what = e.what();
        }
    }
    device::setMemoryBudget(0);
    ASSERT_TRUE(taker.taken);
    ASSERT_NE(what.find(" bytes) on the device failed"), std::string::npos) << what;
    EXPECT_NE(readFile(dir_ + "logs/memory.log").find(what), std::string::npos) << readFile(dir_ + "logs/memory.log");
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
    // The largest probe cell is 600 * 10 + 50012: a row of that many cells is one short.
    set.command_buffer->config->dims.sim = dim3(56012, 1, 1);
    try {
        Examples::detail::checkProbeCells(set, 2, "pulse1d.yaml");
        FAIL();
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("cell 56012"), std::string::npos) << what;
        EXPECT_NE(what.find("pulse1d.yaml"), std::string::npos) << what;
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
__global__ void abortingKernel() { __trap(); }

// The end of a run leaves the device as a fresh process has it, whatever
// device errors the run left: the last error of the caller's thread, an error
// that sticks to the device (a kernel that aborted), and the sticky error of
// the run's own step, which the case entry clears on its way out (a 1-D pulse
// of 1e5 Pa on 64 cells stops at the equilibrium solve's assertion after some
// 150 steps).
TEST_F(StartUp, TheEndOfARunClearsTheDeviceErrorsItLeft) {
    const std::string settings = variant(
        "settings.yaml", {{"{DRAM: float4_32a, register: float, compute: float_32}",
                           "{DRAM: double4_32a, register: double, compute: double}"},
                          {"N_FRAMES: 5", "N_FRAMES: 1000"}});
    const std::string pulse =
        variant("pulse1d.yaml", {{"{Nx: 400, Ny: 1, Nz: 1, dx: 0.001}", "{Nx: 64, Ny: 1, Nz: 1, dx: 0.005}"},
                                 {"pulse: {offset: -0.1}", "pulse: {offset: 0.0}"},
                                 {"viscosity: 0.01", "viscosity: 1.8e-5"},
                                 {"{amplitude: 50.0, dt: 1.0e-6, sigma: 0.008}",
                                  "{amplitude: 1.0e5, dt: 1.0e-5, sigma: 0.025}"}});
    struct Case {
        const char* name;
        std::function<void()> leaveAndEnd;
    } cases[] = {
        {"a last error on the caller's thread",
         [] {
             void* p = nullptr;
             ASSERT_EQ(cudaMalloc(&p, std::size_t{1} << 62), cudaErrorMemoryAllocation);
             endRun(true);
         }},
        {"a kernel that aborted",
         [] {
             ASSERT_EQ(device::launch<abortingKernel>(dim3(1), dim3(1)), cudaErrorLaunchFailure);
             ASSERT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);  // it sticks
             endRun(true);
         }},
        {"a run whose step stopped at a device assertion",
         [&] {
             std::string s = settings, c = pulse, what;
             try {
                 Examples::custom_example(s.data(), c.data());
             } catch (const std::runtime_error& e) {
                 what = e.what();
             }
             EXPECT_EQ(what.rfind("Failed simulation step: the 1-D step from the state at ", 0), 0u) << what;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.leaveAndEnd();
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(device::stickyFailureText(), "");
        cudaDeviceReset();
    }
}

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
