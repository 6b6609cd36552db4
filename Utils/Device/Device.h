// Descriptions of the machine's compute devices for the interactive panel's
// device tables and graphs: one per CUDA device and one per CPU package, behind
// `GenericDevice`, collected by `DeviceList`. Each description keeps a history
// of 100 memory and utilisation samples (zero until sampled).
#pragma once

#include <spdlog/spdlog.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/device_api.h"

struct Log;

// History of one device: the last `size` samples, oldest first.
struct device_plot {
    float* memory = nullptr;
    float* util = nullptr;
    float* xaxis = nullptr;  // never allocated
    std::int32_t size = 0;
    std::int32_t index = 0;  // last written slot
};

class GenericDevice {
public:
    std::int32_t id = 0;
    char name[256] = {};
    bool performance_metrics = false;
    device_plot data;

    GenericDevice(const GenericDevice&) = delete;
    GenericDevice& operator=(const GenericDevice&) = delete;
    virtual void refresh() = 0;
    virtual ~GenericDevice() = default;

    // Appends one sample: advances `index` until the history is full, then
    // shifts both histories one slot towards the start and writes the last slot.
    void update_buffer(float memory, float util);

protected:
    GenericDevice() = default;
    // Allocates both histories of `samples` zero values.
    void allocateHistory(std::int32_t samples);
    // Copies a name of at most 255 characters and terminates it.
    void setName(const char* text);

private:
    std::unique_ptr<float[]> memoryHistory_;
    std::unique_ptr<float[]> utilHistory_;
};

class CUDADevice : public GenericDevice {
public:
    cudaDeviceProp prop{};
    Log* log = nullptr;
    std::int32_t fpratio = 0;  // single- to double-precision performance ratio

    // Describes CUDA device `id`. Throws std::runtime_error naming the call,
    // the device and the runtime's error text when a query fails.
    explicit CUDADevice(int id);
    // The same, and writes the "Computed Parameters" table through `log`.
    CUDADevice(int id, Log* log);

    void log_properties();
    void log_properties(std::shared_ptr<spdlog::logger>& logger);
    void refresh() override {}
};

struct cpuDeviceProp {
    std::int32_t cores = 0;
    std::int32_t threads = 0;
    float frequency = 0.0f;  // MHz
    float memory = 0.0f;     // GiB
    char name[256] = {};
};

class INTELDevice : public GenericDevice {
public:
    std::uint64_t prevTotal = 0;
    std::uint64_t prevIdle = 0;
    cpuDeviceProp prop;

    // Describes one CPU package: the model name (at most 255 characters), the
    // first "cpu MHz" and "cpu cores" values of `cpuinfoPath` and the total RAM.
    // A file that does not open leaves the figures at 0.
    INTELDevice(int id, const char* model, const std::string& cpuinfoPath = "/proc/cpuinfo");
    void refresh() override {}
};

class DeviceList {
public:
    GenericDevice** devices = nullptr;
    std::int32_t count = 0;         // entries filled
    std::int32_t cuda_devices = 0;  // the first entries

    // Every CUDA device (none when the runtime reports no device), then one
    // description per CPU package: the processors of `cpuinfoPath` grouped by
    // their distinct "physical id", in order of first appearance, each named by
    // the model name of its first processor.
    explicit DeviceList(const std::string& cpuinfoPath = "/proc/cpuinfo");
    ~DeviceList();
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;
};
