// The frame handshake between the simulation thread and the render loop, with
// test doubles and random delays (also built under ThreadSanitizer): every
// frame is rendered exactly once, in order, never while the next one is
// computed; errors on either thread end the run in order and are rethrown.
#include <gtest/gtest.h>

#include <cmath>

#include "Utils/Console/interrupt.h"
#include "tests/Runtime/runtime_test_support.h"

namespace {

using rttest::oneTo;
using rttest::TestRun;

struct Body {
    const char* name;
    SimulationBody body;
};
const Body kBodies[] = {{"simulationThread", simulationThread}, {"simulationThreadSlow", simulationThreadSlow}};

class Handshake : public ::testing::TestWithParam<Body> {};

TEST_P(Handshake, EveryFrameOnceInOrderNeverDuringAComputation) {
    for (int delay : {0, 300}) {
        constexpr int kFrames = 150;
        TestRun run(std::string("stress_") + GetParam().name, "case2d.yaml", kFrames);
        run.singlePass();
        run.frames.maxDelayUs = delay;
        RequestBuffer request(run.cb(), 256);
        runFrames(run.set, GetParam().body, run.events, nullptr, &request);
        EXPECT_EQ(run.frames.rendered, oneTo(kFrames)) << "delay " << delay;
        EXPECT_EQ(run.frames.overlaps.load(), 0);
        // The budget ends the loop after an acknowledgement: the simulation
        // thread may have started one more frame, which it finished.
        EXPECT_GE(run.frames.computed, kFrames);
        EXPECT_LE(run.frames.computed, kFrames + 1);
        EXPECT_EQ(run.frames.renders, kFrames + 1);  // with the initial render
        EXPECT_TRUE(run.cb().end.load() && run.cb().exit_render_loop.load() && !run.cb().sim_running.load());
        EXPECT_EQ(run.cb().request.buffer.data, nullptr);
        EXPECT_FALSE(run.cb().simulation_error);
        // simulationThreadSlow refreshes the request on every frame once the
        // render loop has asked for it with an acknowledgement (frame 2's
        // request may still be on its way); simulationThread never does.
        if (GetParam().body == simulationThreadSlow) {
            EXPECT_GE(run.frames.refreshes, run.frames.computed - 2) << "delay " << delay;
            EXPECT_LE(run.frames.refreshes, run.frames.computed - 1) << "delay " << delay;
        } else {
            EXPECT_EQ(run.frames.refreshes, 0);
        }
    }
}

TEST_P(Handshake, EndRaisedInAFrameIsRenderedButNotAcknowledged) {
    TestRun run(std::string("end_") + GetParam().name, "case2d.yaml", 100);
    run.singlePass();
    run.frames.maxDelayUs = 100;
    run.events.push(rttest::endAtFrame(5));
    runFrames(run.set, GetParam().body, run.events, nullptr, nullptr);
    EXPECT_EQ(run.frames.rendered, oneTo(5));
    EXPECT_EQ(run.frames.computed, 5);
    EXPECT_EQ(run.cb().ui_frame_ready.load(), -1);
    EXPECT_EQ(run.cb().sim_frame_ready.load(), 5);
}

// Only the initial render: one render with the EGL provider, one per raster
// field in direct mode (three in the fixture), each of the initial state.
TEST_P(Handshake, ZeroOrNegativeBudgetRendersOnlyTheInitialFrameAndStops) {
    for (const bool direct : {false, true}) {
        for (int budget : {0, -1}) {
            SCOPED_TRACE(std::string(direct ? "direct" : "EGL") + ", budget " + std::to_string(budget));
            TestRun run(std::string("budget_") + GetParam().name, "case2d.yaml", budget);
            if (!direct) run.singlePass();
            run.frames.maxDelayUs = 100;
            runFrames(run.set, GetParam().body, run.events, nullptr, nullptr);
            EXPECT_EQ(run.frames.renders, direct ? 3 : 1);
            EXPECT_EQ(run.frames.rendered, direct ? std::vector<int>{0} : std::vector<int>{});
            for (const auto& pass : run.frames.passes) EXPECT_TRUE(pass.initial && pass.state == 0);
            // The stop flags may come before the thread's first test of sim_running;
            // a frame it has begun is finished.
            EXPECT_LE(run.frames.computed, 1);
        }
    }
}

TEST_P(Handshake, BudgetOfOneConsumesAndAcknowledgesOneFrame) {
    TestRun run(std::string("one_") + GetParam().name, "case2d.yaml", 1);
    run.singlePass();
    runFrames(run.set, GetParam().body, run.events, nullptr, nullptr);
    EXPECT_EQ(run.frames.rendered, oneTo(1));
    EXPECT_EQ(run.cb().ui_frame_ready.load() == 1 || run.frames.computed == 2, true);
}

TEST_P(Handshake, AnErrorOnTheSimulationThreadIsRethrownAfterTheJoin) {
    TestRun run(std::string("simerror_") + GetParam().name, "case2d.yaml", 100);
    run.singlePass();
    run.frames.throwAtUpdate = 4;
    RequestBuffer request(run.cb(), 100000);
    try {
        runFrames(run.set, GetParam().body, run.events, nullptr, &request);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed simulation step");
    }
    EXPECT_EQ(run.frames.rendered, oneTo(3));
    EXPECT_EQ(run.cb().request.buffer.data, nullptr);
    EXPECT_TRUE(run.cb().end.load() && run.cb().exit_render_loop.load());
}

TEST_P(Handshake, AnErrorOnTheCallersThreadStopsTheSimulationAndIsRethrown) {
    TestRun run(std::string("looperror_") + GetParam().name, "case2d.yaml", 100);
    run.singlePass();
    run.frames.maxDelayUs = 50;
    run.frames.throwAtPostprocess = 2;
    try {
        runFrames(run.set, GetParam().body, run.events, nullptr, nullptr);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "postproc failure");
    }
    // Joined: the thread saw the stop flags while waiting for frame 2's
    // acknowledgement and computed nothing further.
    EXPECT_EQ(run.frames.computed, 2);
    EXPECT_FALSE(run.cb().sim_running.load());
    EXPECT_EQ(run.set.solver, nullptr);
}

// The caller's interruption (Ctrl-C in Python) is checked on every pass of the
// render loop: the run ends as an error ends it, and RunInterrupted leaves.
TEST_P(Handshake, AnInterruptionEndsTheRunInOrderAndLeaves) {
    TestRun run(std::string("interrupt_") + GetParam().name, "case2d.yaml", 1000);
    run.singlePass();
    run.frames.maxDelayUs = 50;
    RequestBuffer request(run.cb(), 256);
    auto afterThreeFrames = [](void* frames) { return static_cast<rttest::Frames*>(frames)->rendered.size() >= 3; };
    {
        runtime::InterruptScope scope(afterThreeFrames, &run.frames);
        EXPECT_THROW(runFrames(run.set, GetParam().body, run.events, nullptr, &request), runtime::RunInterrupted);
    }
    EXPECT_EQ(run.frames.rendered, oneTo(3)) << "stopped on the pass after the third frame";
    EXPECT_LE(run.frames.computed, 4);
    EXPECT_TRUE(run.cb().end.load() && run.cb().exit_render_loop.load() && !run.cb().sim_running.load());
    EXPECT_EQ(run.cb().request.buffer.data, nullptr);
    // Without a scope nothing is checked.
    EXPECT_NO_THROW(runtime::throwIfInterrupted());
}

// A device error only raises `end` where it is found; the run still ends in
// order, and then reports the first one (stage and runtime text).
TEST_P(Handshake, TheFirstDeviceErrorIsRaisedAfterTheTeardown) {
    TestRun run(std::string("device_") + GetParam().name, "case2d.yaml", 100);
    run.singlePass();
    run.frames.maxDelayUs = 50;
    run.frames.deviceErrorAtUpdate = 3;
    run.frames.deviceErrorAtPostprocess = 3;  // found later, on the other thread
    RequestBuffer request(run.cb(), 256);
    try {
        runFrames(run.set, GetParam().body, run.events, nullptr, &request);
        FAIL() << "reported as a good run";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "A device error in the 2-D step kernel ended the run: unspecified launch failure "
                     "(cudaErrorLaunchFailure)");
    }
    EXPECT_EQ(run.frames.rendered, oneTo(3));
    EXPECT_EQ(run.frames.computed, 3);
    EXPECT_EQ(run.cb().request.buffer.data, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Bodies, Handshake, ::testing::ValuesIn(kBodies),
                         [](const ::testing::TestParamInfo<Body>& info) { return std::string(info.param.name); });

// Every video holds the same frames: the initial state, then one per frame,
// each field with its own settings.
TEST(RenderLoop, DirectModeDrawsEveryRasterFieldWithItsSettings) {
    TestRun run("direct_fields", "case2d.yaml", 2);
    run.frames.maxDelayUs = 100;
    runFrames(run.set, simulationThread, run.events, nullptr, nullptr);
    ASSERT_EQ(run.frames.passes.size(), 9u);
    for (int frame = 0; frame <= 2; ++frame) {
        const auto* p = &run.frames.passes[static_cast<std::size_t>(3 * frame)];
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(p[i].initial, frame == 0);
            EXPECT_EQ(p[i].state, frame) << "field " << i << " of frame " << frame;
        }
        EXPECT_EQ(p[0].encoder, 0);
        EXPECT_EQ(p[0].field, 1);
        EXPECT_EQ(p[0].first, 0.5);
        EXPECT_EQ(p[0].second, 1.0);
        EXPECT_FALSE(p[0].autoset);
        EXPECT_EQ(p[1].encoder, 1);
        EXPECT_EQ(p[1].field, 2);
        EXPECT_FLOAT_EQ(static_cast<float>(p[1].first), 0.1f);
        EXPECT_TRUE(p[1].autoset);
        EXPECT_EQ(p[2].encoder, 2);
        EXPECT_EQ(p[2].field, 4);
        EXPECT_EQ(p[2].second, 3.0);
    }
    EXPECT_EQ(run.frames.renders, 3 + 6);
    EXPECT_EQ(run.frames.overlaps.load(), 0);
}

TEST(RenderLoop, EtaOfTheDocumentedExample) {
    // 250 ms per frame, 6000 us of simulated time left, 1e-5 s per frame.
    const float eta = runtime_detail::etaSeconds(250.0, 10000, 4000.0, 1e-7, 100);
    EXPECT_NEAR(eta, 150.0f, 1e-3f);
    EXPECT_LT(runtime_detail::etaSeconds(250.0, -1, 4000.0, 1e-7, 100), 0.0f);
}

TEST(RenderLoop, TheEtaLineShowsNoNegativeMinutes) {
    const struct {
        const char* what;
        float seconds;
        float minutes;
    } cases[] = {
        {"the documented example", runtime_detail::etaSeconds(250.0, 10000, 4000.0, 1e-7, 100), 2.5f},
        {"a last frame past the end time", runtime_detail::etaSeconds(250.0, 10000, 10001.0, 1e-7, 100), 0.0f},
        {"no \"EXT\" event", runtime_detail::etaSeconds(250.0, -1, 4000.0, 1e-7, 100), 0.0f},
        // A frame timed at 0 ms past the end time: 0 times a negative time.
        {"a negative zero", runtime_detail::etaSeconds(0.0, 10000, 10001.0, 1e-7, 100), 0.0f},
    };
    for (const auto& c : cases) {
        const float shown = runtime_detail::etaMinutes(c.seconds);
        EXPECT_NEAR(shown, c.minutes, 1e-5f) << c.what;
        EXPECT_FALSE(std::signbit(shown)) << c.what;
    }
}

TEST(RequestBuffer, WindowFitsTheLatticeAndIsReleasedOnce) {
    CommandBuffer cb;
    {
        RequestBuffer small(cb, 256);
        EXPECT_EQ(cb.request.size, 256u);
        EXPECT_EQ(cb.request.length, 256u);
        EXPECT_NE(cb.request.buffer.data, nullptr);
        small.release();
        EXPECT_EQ(cb.request.buffer.data, nullptr);
        small.release();
    }
    RequestBuffer large(cb, 1u << 20);
    EXPECT_EQ(cb.request.size, 10000u);
    EXPECT_GE(cb.request.buffer.size, 10000u * sizeof(double4_32a));
}

}  // namespace
