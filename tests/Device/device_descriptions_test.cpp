// Device descriptions from small cpuinfo fixtures, their sample histories, the
// checked CUDA queries, and the encoder parameter blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Utils/Configuration/Log.h"
#include "Utils/Configuration/logging.h"
#include "Utils/Device/Device.h"
#include "Utils/NVENC/NVENCHandler.h"
#include "tests/scratch_dir.h"

namespace {

// Joins the compile-time SOLVER_TEST_FIXTURES root, the "device" folder and the name. A name with
// no file, such as "no_such_cpuinfo", still yields a path.
std::string fixture(const std::string& name) { return std::string(SOLVER_TEST_FIXTURES) + "/device/" + name; }

// Reads the whole file into one string. A path that cannot be opened gives an empty string, so
// later find or equality checks fail instead of the read throwing.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// True only when every one of the device's data.size memory and utilization samples is still zero,
// which is the state a fresh device starts in.
bool historyIsZero(const GenericDevice& d) {
    for (int i = 0; i < d.data.size; ++i)
        if (d.data.memory[i] != 0.0f || d.data.util[i] != 0.0f) return false;
    return true;
}

// One CUDA device (the host device layer's), then one description per distinct
// physical id in order of first appearance, named by its first model name.
TEST(DeviceList, CpuPackagesAreTheDistinctPhysicalIds) {
    // Each row gives a fixture's expected packages in listing order, plus the frequency and core
    // count that every listed package must carry. The last two rows cover a file with no
    // processors and a path that does not exist; both must still give the single CUDA device.
    struct Case {
        const char* file;
        std::vector<std::string> packages;
        float frequency;  // the first "cpu MHz" of the file
        int cores;        // the first "cpu cores"
    };
    const Case cases[] = {
        {"cpuinfo_one_socket", {"Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz"}, 2400.0f, 2},
        {"cpuinfo_two_grouped", {"Package Zero CPU", "Package One CPU"}, 1800.0f, 2},
        {"cpuinfo_two_interleaved", {"Package Three CPU", "Package One CPU"}, 1800.0f, 2},
        {"cpuinfo_none", {}, 0.0f, 0},
        {"no_such_cpuinfo", {}, 0.0f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // The listing reads CPU packages from the given cpuinfo path, so each fixture alone
        // decides which CPU entries follow the CUDA device.
        DeviceList list(fixture(c.file));
        ASSERT_EQ(list.cuda_devices, 1);
        // The count is the one CUDA device plus one per package. For example, both two-package
        // fixtures give 3.
        ASSERT_EQ(list.count, 1 + static_cast<int>(c.packages.size()));
        // dynamic_cast yields null if slot 0 holds another device type, and the ASSERT_NE then
        // stops this case before the pointer is used.
        const auto* gpu = dynamic_cast<const CUDADevice*>(list.devices[0]);
        ASSERT_NE(gpu, nullptr);
        EXPECT_EQ(gpu->id, 0);
        EXPECT_STREQ(gpu->name, "Host device layer (CPU)");
        for (std::size_t k = 0; k < c.packages.size(); ++k) {
            const auto* cpu = dynamic_cast<const INTELDevice*>(list.devices[1 + k]);
            ASSERT_NE(cpu, nullptr);
            // CPU ids continue after the CUDA device's 0, so package k gets id 1 + k.
            EXPECT_EQ(cpu->id, static_cast<int>(1 + k));
            EXPECT_EQ(cpu->name, c.packages[k]);
            EXPECT_EQ(cpu->prop.frequency, c.frequency);
            EXPECT_EQ(cpu->prop.cores, c.cores);
            // Threads are expected to stay 0 for every fixture, while memory must be positive.
            EXPECT_EQ(cpu->prop.threads, 0);
            EXPECT_GT(cpu->prop.memory, 0.0f);
            EXPECT_FALSE(cpu->performance_metrics);
            // The panel graphs every enabled device's 100-sample history.
            ASSERT_EQ(cpu->data.size, 100);
            ASSERT_NE(cpu->data.memory, nullptr);
            ASSERT_NE(cpu->data.util, nullptr);
            // Only the memory and utilization series are allocated; no x-axis buffer is expected.
            EXPECT_EQ(cpu->data.xaxis, nullptr);
            EXPECT_TRUE(historyIsZero(*cpu));
        }
        // The CUDA device gets the same zeroed 100-sample history as the CPUs.
        EXPECT_EQ(gpu->data.size, 100);
        EXPECT_TRUE(historyIsZero(*gpu));
    }
}

TEST(DeviceList, HistoryKeepsTheLastSamplesOldestFirst) {
    DeviceList list(fixture("cpuinfo_one_socket"));
    for (int i = 0; i < list.count; ++i) {
        GenericDevice& d = *list.devices[i];
        SCOPED_TRACE(d.name);
        // Pushes 150 samples into a 100-slot history. Sample s goes in as memory s and utilization
        // 1000 + s, so the oldest 50 must be dropped.
        for (int s = 1; s <= 150; ++s) d.update_buffer(static_cast<float>(s), static_cast<float>(1000 + s));
        // Once the history is full, index stays at the last slot, 99.
        EXPECT_EQ(d.data.index, 99);
        for (int k = 0; k < 100; ++k) {
            // Slot k must hold sample 51 + k. Slot 0 is sample 51, and slot 99 is sample 150, with
            // memory 150 and utilization 1150.
            ASSERT_EQ(d.data.memory[k], static_cast<float>(51 + k)) << k;
            ASSERT_EQ(d.data.util[k], static_cast<float>(1051 + k)) << k;
        }
    }
    // Before the history is full the first sample lands in slot 1.
    INTELDevice cpu(0, "x", fixture("cpuinfo_none"));
    cpu.update_buffer(5.0f, 6.0f);
    EXPECT_EQ(cpu.data.index, 1);
    EXPECT_EQ(cpu.data.memory[1], 5.0f);
    // Slot 0 keeps its initial zero, so before wrap-around index counts the samples taken.
    EXPECT_EQ(cpu.data.memory[0], 0.0f);
}

// A 300-character name must be cut to 255 characters and still be terminated. A null name must
// give an empty string rather than fail.
TEST(DeviceList, ModelNamesAreBoundedAndTerminated) {
    const std::string longName(300, 'm');
    INTELDevice cpu(2, longName.c_str(), fixture("cpuinfo_none"));
    EXPECT_EQ(std::strlen(cpu.name), 255u);
    EXPECT_EQ(cpu.id, 2);
    INTELDevice unnamed(3, nullptr, fixture("cpuinfo_none"));
    EXPECT_STREQ(unnamed.name, "");
}

TEST(CUDADevice, QueriesAreCheckedAndNameTheDevice) {
    try {
        // Device 3 is out of range. Construction must throw runtime_error whose text names the
        // failed query, the device number and the CUDA error string for cudaErrorInvalidDevice.
        CUDADevice missing(3);
        // Reached only if construction did not throw.
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("cudaGetDeviceProperties"), std::string::npos) << text;
        EXPECT_NE(text.find("CUDA device 3"), std::string::npos) << text;
        EXPECT_NE(text.find(cudaGetErrorString(cudaErrorInvalidDevice)), std::string::npos) << text;
    }
    // cudaGetLastError also resets the error state, so this check leaves later CUDA checks in the
    // suite unaffected.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // reported, not left pending
    CUDADevice gpu(0);
    EXPECT_EQ(gpu.fpratio, 2);  // the layer's own single-to-double ratio
    // Without a Log argument the device's log pointer stays null.
    EXPECT_EQ(gpu.log, nullptr);
}

TEST(CUDADevice, LogsItsPropertyTableAndRatio) {
    const testscratch::Folder scratch("solver_device");
    const std::string dir = scratch.path().string() + "/";
    // Called at both ends of the test, so the named file loggers created here start and finish
    // cleared.
    logging::resetFileLoggers();
    {
        Log log(dir + "device.log", "deviceLog");
        CUDADevice gpu(0, &log);
        EXPECT_EQ(gpu.log, &log);
        auto lines = logging::createFileLogger("devicePlain", dir + "plain.log");
        // The "%v" pattern writes only the message text, which lets plain.log be compared exactly.
        lines->set_pattern("%v");
        gpu.log_properties(lines);
        // Both loggers are flushed inside the scope, and the Log is destroyed before its file is
        // read, so the reads see every written line.
        log.logger->flush();
        lines->flush();
    }
    const std::string table = readFile(dir + "device.log");
    EXPECT_NE(table.find("Computed Parameters"), std::string::npos) << table;
    // The table row has a 20-wide left-aligned label, a 30-wide right-aligned value and an empty
    // 5-wide unit column.
    EXPECT_NE(table.find(fmt::format(" {:<20}  {:>30}  {:<5} ", "β", "Host device layer (CPU)", "")),
              std::string::npos)
        << table;
    // log_properties writes three lines to the logger it is given: two headings and the FP64:FP32
    // ratio, 2.
    EXPECT_EQ(readFile(dir + "plain.log"), "GPU properties:\nGPU memory utilization:\nFP64:FP32 2\n");
    logging::resetFileLoggers();
}

TEST(NVENCHandler, ParameterBlocksCarryTheFrameAndTheBuffer) {
    const NVENCHandler defaults;
    // A default handler has a 1×1×1 frame size.
    EXPECT_EQ(defaults.size.x, 1u);
    EXPECT_EQ(defaults.size.y, 1u);
    EXPECT_EQ(defaults.size.z, 1u);
    NVENCHandler handler(dim3(1920, 1080, 1));
    EXPECT_EQ(handler.size.x, 1920u);
    // Binding a null buffer only has to return.
    handler.bind(nullptr);

    // A static builder that needs only the frame size. It must give version 0, H.264, preset P4,
    // 60/1 frames per second and enablePTD 1.
    const NvencInitializeParams p = NVENCHandler::initializeParams(dim3(640, 480, 1));
    EXPECT_EQ(p.version, 0u);
    EXPECT_EQ(p.encodeCodec, NvencCodec::H264);
    EXPECT_EQ(p.preset, NvencPreset::P4);
    EXPECT_EQ(p.encodeWidth, 640u);
    EXPECT_EQ(p.encodeHeight, 480u);
    EXPECT_EQ(p.frameRateNum, 60u);
    EXPECT_EQ(p.frameRateDen, 1u);
    EXPECT_EQ(p.enablePTD, 1u);

    int buffer = 0;
    // Registers the given pointer as a CUDA device pointer at the frame's width and height, in
    // NV12 format.
    const NvencRegisterResource r = NVENCHandler::registerResource(dim3(640, 480, 1), &buffer);
    EXPECT_EQ(r.version, 0u);
    EXPECT_EQ(r.resourceType, NvencResourceType::CudaDevicePtr);
    EXPECT_EQ(r.resourceToRegister, &buffer);
    EXPECT_EQ(r.width, 640u);
    EXPECT_EQ(r.height, 480u);
    EXPECT_EQ(r.bufferFormat, NvencBufferFormat::NV12);
}

}  // namespace
