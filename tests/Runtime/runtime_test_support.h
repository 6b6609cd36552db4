// Test doubles for the frame handshake: a solver that writes a small "field"
// during each frame, a post-processor that reads it, a renderer that records
// what it draws, and a control set loaded from the runtime fixtures.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Runtime/multithreading.h"
#include "Utils/Configuration/Config.h"
#include "Utils/Configuration/SettingsConfig.h"
#include "Utils/Configuration/logging.h"
#include "tests/scratch_dir.h"

namespace rttest {

inline std::string fixture(const std::string& name) {
    return std::string(SOLVER_SOURCE_DIR) + "/tests/fixtures/runtime/" + name;
}

inline std::string freshDir(const std::string& name) {
    const std::filesystem::path dir = testscratch::root() / "solver_runtime_tests" / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string() + "/";
}

// Random pauses of up to `maxUs` microseconds, one generator per thread.
inline void randomPause(int maxUs, unsigned seed) {
    if (maxUs <= 0) return;
    thread_local std::mt19937 gen(seed);
    std::uniform_int_distribution<int> d(0, maxUs);
    std::this_thread::sleep_for(std::chrono::microseconds(d(gen)));
}

// What the doubles share. `field` is plain memory: a read while the solver
// writes it is a data race (reported by ThreadSanitizer) and shows as a
// torn frame or as `computing` set.
struct Frames {
    std::vector<int> field = std::vector<int>(64, 0);
    std::atomic<bool> computing{false};
    std::atomic<int> overlaps{0};
    int computed = 0;                // simulation thread; read after the join
    int refreshes = 0;               // simulation thread: request refreshes (updateRequest calls)
    std::vector<int> rendered;       // caller's thread
    int renders = 0;                 // caller's thread: render calls
    int throwAtUpdate = 0;           // frame whose update throws (0: none)
    int throwAtPostprocess = 0;      // consumed frame whose post-processing throws (0: none)
    int deviceErrorAtUpdate = 0;     // frame whose update finds a device error (0: none)
    int deviceErrorAtPostprocess = 0;  // consumed frame whose post-processing finds one (0: none)
    int maxDelayUs = 0;
    struct Pass {
        int encoder, field;
        double first, second;
        bool autoset;
        bool initial;  // the initial render's pass
        int state;     // the frame whose field the pass read (0: the initial state)
    };
    std::vector<Pass> passes;        // direct mode: what each post-processing pass saw
};

class FakeSolver : public SolverBase {
public:
    FakeSolver(CommandBuffer* cb, Frames& frames) : SolverBase(cb), cb_(cb), f_(frames) {}
    void update2() override { frame(); }
    void update3() override { frame(); }
    void updateRequest() override { ++f_.refreshes; }
    double getSolverTime() override { return *solverTime; }
    CommandBuffer* getCommandBufferPtr() override { return cb_; }
    void update() override {}
    void finalize() override { cb_->end.store(true); }
    void exportFields() override {}
    void exportFields(std::string) override {}
    void dispatchUpdate() override {}
    void sync() override {}
    void get_field_buffer() override {}
    void getField(int, std::string) override {}
    void getFieldPlot(int) override {}
    double getVoxelValue(long long) override { return 0.0; }
    void initialize() override {}
    void initialize_default() override {}
    double requestDataAt(double, double) override { return 0.0; }
    void serveStaticProbes() override {}

private:
    void frame() {
        const int n = ++f_.computed;
        if (n == f_.throwAtUpdate) throw std::runtime_error("Failed simulation step");
        if (n == f_.deviceErrorAtUpdate) {  // as the step checks report one
            cb_->device_error.record("the 2-D step kernel", cudaErrorLaunchFailure);
            cb_->end.store(true);
        }
        f_.computing.store(true);
        randomPause(f_.maxDelayUs, 1);
        for (int& v : f_.field) v = n;
        storeSolverTime(*cb_, 10.0 * n);
        f_.computing.store(false);
    }
    CommandBuffer* cb_;
    Frames& f_;
};

class RecordingPostprocessor : public PostprocessorBase {
public:
    explicit RecordingPostprocessor(Frames& frames) : f_(frames) {}
    void postprocess(CommandBuffer* cb) override {
        if (f_.computing.load()) f_.overlaps.fetch_add(1);
        const int n = f_.field[0];
        for (int v : f_.field)
            if (v != n) f_.overlaps.fetch_add(1);
        if (f_.computing.load()) f_.overlaps.fetch_add(1);
        if (cb->selected_encoder == 0) f_.rendered.push_back(n);
        f_.passes.push_back({cb->selected_encoder, cb->selected_field.load(), cb->screen_limits.x, cb->screen_limits.y,
                             cb->autoset.load(), initial_, n});
        if (static_cast<int>(f_.rendered.size()) == f_.throwAtPostprocess) throw std::runtime_error("postproc failure");
        if (static_cast<int>(f_.rendered.size()) == f_.deviceErrorAtPostprocess) {
            cb->device_error.record("post-processing", cudaErrorIllegalAddress);
            cb->end.store(true);
        }
        randomPause(f_.maxDelayUs, 2);
    }
    void postprocessInitial(CommandBuffer* cb) override {
        initial_ = true;
        postprocess(cb);
        initial_ = false;
    }

private:
    Frames& f_;
    bool initial_ = false;
};

class RecordingRenderer : public RendererBase {
public:
    RecordingRenderer(CommandBuffer* cb, Frames& frames) : f_(frames) { com = cb; }
    void render() override {
        ++f_.renders;
        lastTime = loadSolverTime(*com);  // as the direct back end's overlay does
    }
    double lastTime = 0.0;

private:
    Frames& f_;
};

// A control set as start-up leaves it, loaded from the runtime fixtures, with
// the logs in a fresh folder and the doubles in place of the working parts.
struct TestRun {
    std::string dir;
    Frames frames;
    ControlSet set;
    Events events;

    TestRun(const std::string& name, const std::string& caseFile, int nFrames) : dir(freshDir(name)) {
        logging::resetFileLoggers();
        set.log = logging::createFileLogger("rl", dir + "Runtime.log");
        set.settings = std::make_shared<SettingsConfig>(fixture("settings.yaml"), set.log);
        set.settings->log_path = dir;
        auto config = std::make_shared<Config>(set.settings, fixture(caseFile), set.log);
        set.render_config = std::make_unique<RenderConfig>(fixture("settings.yaml"));
        set.render_config->N_FRAMES = nFrames;
        set.command_buffer = std::make_shared<CommandBuffer>();
        CommandBuffer& cb = *set.command_buffer;
        cb.settings = set.settings;
        cb.config = config;
        cb.renderConfig = set.render_config.get();
        cb.execute = true;
        set.solver = std::make_unique<FakeSolver>(&cb, frames);
        set.postprocessor = std::make_unique<RecordingPostprocessor>(frames);
        set.renderer = std::make_unique<RecordingRenderer>(&cb, frames);
        set.rend = std::make_unique<InteractiveRendererBase>();
    }
    ~TestRun() { logging::resetFileLoggers(); }
    CommandBuffer& cb() { return *set.command_buffer; }
    // EGL mode: one post-processing pass per frame.
    void singlePass() { set.settings->contextProvider = EGL; }
};

// An event that raises `end` once the solver time reaches frame `n`.
inline std::unique_ptr<Event> endAtFrame(int n) {
    using E = TypedEvent<int>;
    return std::make_unique<E>(
        n, [](const std::unique_ptr<SolverBase>& s, const int& frame) { return s->getSolverTime() >= 10.0 * frame; },
        [](std::unique_ptr<SolverBase>& s, const int&, Events&) { s->finalize(); });
}

inline std::vector<int> oneTo(int n) {
    std::vector<int> v;
    for (int i = 1; i <= n; ++i) v.push_back(i);
    return v;
}

}  // namespace rttest
