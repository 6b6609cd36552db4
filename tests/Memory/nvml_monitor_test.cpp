// The GPU monitor on the host stand-in of the management library: the sample
// line, failing readings, stopping, bad devices, balanced initialisation, the
// shared log file and the memory queries.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "Utils/NVML/nvmlMonitor.h"
#include "memory_test_support.h"
#include "platform/nvml_api.h"

namespace {

using namespace std::chrono_literals;
using device::nvml::Reading;
using memtest::RunSetup;

struct Monitor : ::testing::Test {
    void SetUp() override {
        device::nvml::reset();
        baseline = device::nvml::initCount();
    }
    void TearDown() override {
        EXPECT_EQ(device::nvml::initCount(), baseline);  // every path shuts NVML down again
        device::nvml::reset();
    }
    int baseline = 0;
};

// Runs f and returns the message of a std::runtime_error it throws, or an empty string if f
// returns normally; other exception types pass through and fail the test.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Waits until the monitor has taken at least `n` more samples.
void waitForSamples(std::uint64_t n) {
    const std::uint64_t target = device::nvml::sampleQueries() + 3 * n;
    for (int i = 0; i < 2000 && device::nvml::sampleQueries() < target; ++i) std::this_thread::sleep_for(1ms);
}

// Readings set before construction must show in the sample lines; after power fails with GPU lost,
// powerMw keeps 61234 while temperature still moves to 48, so a failed reading keeps its last
// value.
TEST_F(Monitor, SampleLinesCarryTheReadingsAndAFailedReadingKeepsTheLastValue) {
    RunSetup run;
    device::nvml::setReading(Reading::Power, 61234);
    device::nvml::setReading(Reading::Temperature, 47);
    device::nvml::setReading(Reading::Utilization, 93);
    {
        // A 1 ms interval lets several samples happen within each waitForSamples call.
        nvmlMonitor monitor(run.cb, 0, 1ms);
        EXPECT_TRUE(monitor.monitorThread.joinable());
        waitForSamples(2);
        device::nvml::failReading(Reading::Power, NVML_ERROR_GPU_IS_LOST);
        device::nvml::setReading(Reading::Temperature, 48);
        waitForSamples(3);
        // Stopping first keeps the sampled fields from changing while they are compared.
        monitor.stop();
        EXPECT_EQ(monitor.powerMw, 61234u);
        EXPECT_EQ(monitor.tempC, 48u);
        EXPECT_EQ(monitor.gpuUtil, 93u);
    }
    const std::string log = run.log("PreprocessPipeline.log");
    EXPECT_NE(log.find("[nvmlLOG] [info] Monitoring device 0: Host CPU"), std::string::npos) << log;
    // 61234 mW is printed as watts with one decimal, 61.2 W.
    EXPECT_NE(log.find("[nvmlLOG] [info] Power: 61.2 W  Temp: 47 \xC2\xB0" "C  Util: 93 %\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Power: 61.2 W  Temp: 48 \xC2\xB0" "C  Util: 93 %\n"), std::string::npos) << log;
    const std::string warning = "[nvmlLOG] [warning] Power reading not available on this device: GPU is lost";
    ASSERT_NE(log.find(warning), std::string::npos) << log;
    // find equal to rfind means the warning occurs exactly once although several samples follow
    // the failure.
    EXPECT_EQ(log.find(warning), log.rfind(warning)) << "the failure is logged once, not per sample";
}

TEST_F(Monitor, HostReportsUnsupportedReadingsOnceAndZeroFigures) {
    RunSetup run;
    {
        nvmlMonitor monitor(run.cb, 0, 1ms);
        waitForSamples(3);
    }
    const std::string log = run.log("PreprocessPipeline.log");
    EXPECT_NE(log.find("Power: 0.0 W  Temp: 0 \xC2\xB0" "C  Util: 0 %"), std::string::npos) << log;
    for (const char* q : {"Power", "Temperature", "Utilization"}) {
        const std::string w = std::string(q) + " reading not available on this device: Not Supported";
        EXPECT_NE(log.find(w), std::string::npos) << log;
        EXPECT_EQ(log.find(w), log.rfind(w));
    }
}

// With a 10 s interval, stop must not wait out the sleep; the 5 s bound leaves room for slow
// machines but catches a full-interval wait, and the second stop and the destructor after it must
// also return at once.
TEST_F(Monitor, StopTwiceAndDestructionAfterStopReturnAtOnce) {
    RunSetup run;
    nvmlMonitor monitor(run.cb, 0, 10s);
    const auto t0 = std::chrono::steady_clock::now();
    monitor.stop();
    monitor.stop();
    EXPECT_FALSE(monitor.monitorThread.joinable());
    EXPECT_FALSE(monitor.running);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// Each case goes through three entry points: a run monitor with a command buffer, a query-only
// monitor and the total-memory query; all must throw the same message.
TEST_F(Monitor, ConstructionFailuresStartNothingAndStayBalanced) {
    struct Case {
        const char* what;
        int index;
        nvmlReturn_t init;
        const char* error;
    };
    const Case cases[] = {
        {"index past the devices", 1, NVML_SUCCESS, "Failed to get NVML device handle"},
        {"negative index", -1, NVML_SUCCESS, "Failed to get NVML device handle"},
        {"no library", 0, NVML_ERROR_LIBRARY_NOT_FOUND, "Failed to initialize NVML"},
        {"no driver", 0, NVML_ERROR_DRIVER_NOT_LOADED, "Failed to initialize NVML"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunSetup run;
        device::nvml::setInitStatus(c.init);
        const std::uint64_t queries = device::nvml::sampleQueries();
        EXPECT_EQ(errorOf([&] { nvmlMonitor m(run.cb, c.index, 1ms); }), c.error);
        EXPECT_EQ(errorOf([&] { nvmlMonitor m(c.index, 200ms); }), c.error);
        EXPECT_EQ(errorOf([&] { Builtins::getDeviceTotalMemory(c.index); }), c.error);
        // The 5 ms pause gives a wrongly started sampling thread time to query, so an unchanged
        // counter shows that none ran.
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(device::nvml::sampleQueries(), queries) << "no sampling thread ran";
        // A failed construction must also leave NVML shut down again, keeping the init count
        // balanced.
        EXPECT_EQ(device::nvml::initCount(), baseline);
        // Restores a working init status before the next case builds its RunSetup.
        device::nvml::setInitStatus(NVML_SUCCESS);
    }
}

// Init counts nest: each live monitor adds one, and the query-only monitor starts no thread; with
// the device count set to 2, index 1 is valid and index 2 is not.
TEST_F(Monitor, NestedMonitorsAndTheDeviceCountHook) {
    RunSetup run;
    device::nvml::setDeviceCount(2);
    nvmlMonitor running(run.cb, 1, 5ms);
    EXPECT_EQ(device::nvml::initCount(), baseline + 1);
    {
        nvmlMonitor query(0, 200ms);  // a memory query during a run
        EXPECT_EQ(device::nvml::initCount(), baseline + 2);
        EXPECT_FALSE(query.monitorThread.joinable());
        query.stop();
    }
    EXPECT_EQ(device::nvml::initCount(), baseline + 1);
    EXPECT_EQ(errorOf([] { nvmlMonitor m(2, 200ms); }), "Failed to get NVML device handle");
}

// The total is 48 << 30 = 51539607552 bytes, above the 4294967295 a 32-bit field holds, so a
// narrowing copy on any path would fail the equality checks.
TEST_F(Monitor, MemoryFiguresBeyondFourGigabytesAreKeptWhole) {
    const nvmlMemory_t big{48ull << 30, (48ull << 30) - 123456789012ull, 123456789012ull};
    device::nvml::setMemory(big);
    nvmlMonitor m(0, 200ms);
    EXPECT_EQ(m.memInfo.total, big.total);
    EXPECT_EQ(m.total_mem, big.total);
    EXPECT_EQ(m.used_mem, big.used);
    EXPECT_EQ(m.free_mem, big.free);
    EXPECT_EQ(Builtins::getDeviceTotalMemory(0), big.total);
    EXPECT_EQ(Builtins::getDeviceUsedMemory(0), big.used);
    EXPECT_EQ(Builtins::getDeviceFreeMemory(0), big.free);
}

TEST_F(Monitor, HostMemoryFiguresComeFromMeminfo) {
    std::ifstream in("/proc/meminfo");
    std::string key, unit;
    unsigned long long value = 0, totalKb = 0;
    while (in >> key >> value >> unit)
        if (key == "MemTotal:") totalKb = value;
    ASSERT_GT(totalKb, 0u);
    EXPECT_EQ(Builtins::getDeviceTotalMemory(0), totalKb * 1024);
    // Used and free come from separate calls, so the sum gets 64 MiB of slack over the total.
    const std::uint64_t used = Builtins::getDeviceUsedMemory(0);
    const std::uint64_t free = Builtins::getDeviceFreeMemory(0);
    EXPECT_GT(free, 0u);
    EXPECT_LE(used + free, totalKb * 1024 + (64ull << 20));  // read close together
    char name[NVML_DEVICE_NAME_BUFFER_SIZE];
    nvmlDevice_t d = nullptr;
    ASSERT_EQ(nvmlInit_v2(), NVML_SUCCESS);
    ASSERT_EQ(nvmlDeviceGetHandleByIndex_v2(0, &d), NVML_SUCCESS);
    ASSERT_EQ(nvmlDeviceGetName(d, name, sizeof(name)), NVML_SUCCESS);
    // rfind with position 0 only matches at the start, so this checks that the name begins with
    // Host CPU.
    EXPECT_EQ(std::string(name).rfind("Host CPU", 0), 0u) << name;
    // A 4-byte buffer is too short for the name, so the call must report insufficient size.
    EXPECT_EQ(nvmlDeviceGetName(d, name, 4), NVML_ERROR_INSUFFICIENT_SIZE);
    EXPECT_EQ(nvmlShutdown(), NVML_SUCCESS);
    // After nvmlShutdown, which balances the init above, queries on the old handle must report
    // uninitialised.
    EXPECT_EQ(nvmlDeviceGetName(d, name, sizeof(name)), NVML_ERROR_UNINITIALIZED);
}

// The monitor logs into a file that another logger already holds; the three lines in order show
// that it appended instead of truncating.
TEST_F(Monitor, SharesTheCaseEntryLogFileWithoutTruncatingIt) {
    RunSetup run;
    auto caseLog = logging::createFileLogger("gaussianLog", run.dir + "PreprocessPipeline.log");
    caseLog->info("dispatched the solver");
    // Flushing puts the first line on disk before the monitor opens the same file.
    caseLog->flush();
    {
        nvmlMonitor monitor(run.cb, 0, 1ms);
        waitForSamples(1);
    }
    caseLog->info("run finished");
    const std::string log = run.log("PreprocessPipeline.log");
    const auto first = log.find("[gaussianLog] [info] dispatched the solver");
    const auto monitoring = log.find("[nvmlLOG] [info] Monitoring device 0");
    const auto last = log.find("[gaussianLog] [info] run finished");
    ASSERT_NE(first, std::string::npos) << log;
    ASSERT_NE(monitoring, std::string::npos) << log;
    ASSERT_NE(last, std::string::npos) << log;
    EXPECT_LT(first, monitoring);
    EXPECT_LT(monitoring, last);
}

}  // namespace
