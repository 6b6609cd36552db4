// The simulation thread's per-frame statistics line against a fake clock.
//
// The thread bodies read the system clock directly. This test program links
// its own std::chrono::system_clock::now, which hands scripted readings to
// every thread but the one that armed the script (the simulation thread, in a
// run whose render loop runs on the arming thread) and passes every other
// reading through to the real clock.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <initializer_list>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <thread>

#include "tests/Runtime/runtime_test_support.h"

namespace fakeclock {

std::mutex mutex;
long long readings[8];  // milliseconds since the epoch
int count = 0, next = 0;
std::thread::id owner;

void arm(std::initializer_list<long long> ms) {
    std::lock_guard<std::mutex> lock(mutex);
    owner = std::this_thread::get_id();
    count = next = 0;
    for (long long v : ms) readings[count++] = v;
}

void disarm() {
    std::lock_guard<std::mutex> lock(mutex);
    count = next = 0;
}

}  // namespace fakeclock

std::chrono::system_clock::time_point std::chrono::system_clock::now() noexcept {
    {
        std::lock_guard<std::mutex> lock(fakeclock::mutex);
        if (fakeclock::next < fakeclock::count && std::this_thread::get_id() != fakeclock::owner)
            return time_point(std::chrono::milliseconds(fakeclock::readings[fakeclock::next++]));
    }
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return time_point(std::chrono::duration_cast<duration>(std::chrono::seconds(ts.tv_sec) +
                                                           std::chrono::nanoseconds(ts.tv_nsec)));
}

namespace {

// Frame 2 of a run with 10 steps per frame on a 1000 x 500 domain: 250 ms of
// wall time per frame (a rate of 20 million cell updates per second) and
// 90 s since the thread started (1.50 min); the solver time of frame 2 is 20 us.
TEST(StatisticsLine, RateUpTimeAndLabelsOfBothBodies) {
    struct Row {
        const char* name;
        SimulationBody body;
        const char* line;
    };
    const Row rows[] = {
        {"simulationThread", simulationThread,
         " | Frame:      2 | Solver Time      20.00 us | Up time     1.50 min | | MLUP    20.00|\n"},
        {"simulationThreadSlow", simulationThreadSlow, " | Frame:      2 | Solver Time      20.00 us | MLP    20.00|\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        rttest::TestRun run(std::string("statistics_") + row.name, "case2d.yaml", 2);
        run.singlePass();
        run.cb().verbose_output.store(true);
        run.cb().runs_per_frame = 10;
        run.cb().config->dims.sim = dim3(1000, 500, 1);
        // Thread start; frame 1 from 1.000 s to 1.250 s; frame 2 from 89.750 s to 90.000 s.
        fakeclock::arm({0, 1000, 1250, 89750, 90000});
        ::testing::internal::CaptureStdout();
        runFrames(run.set, row.body, run.events, nullptr, nullptr);
        const std::string out = ::testing::internal::GetCapturedStdout();
        fakeclock::disarm();
        EXPECT_NE(out.find(row.line), std::string::npos) << out;
        EXPECT_EQ(out.find(" | Frame:      1"), out.find(" | Frame: "));  // frames counted from 1
    }
    std::cout.unsetf(std::ios::floatfield);
    std::cout << std::setprecision(6);
}

}  // namespace
