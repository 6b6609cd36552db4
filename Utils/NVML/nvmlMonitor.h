// Watches one GPU through the GPU management library (NVML): in its monitoring
// form a background thread samples power, temperature and utilisation into the
// log; in its one-shot form it reads the device's memory figures once.
#pragma once

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/nvml_api.h"

class CommandBuffer;

class nvmlMonitor {
public:
    nvmlDevice_t device = nullptr;
    std::atomic<std::uint32_t> powerMw{0};  // milliwatts
    std::atomic<std::uint32_t> tempC{0};    // degrees Celsius
    std::atomic<std::uint32_t> gpuUtil{0};  // percent
    std::atomic<std::uint64_t> total_mem{0};
    std::atomic<std::uint64_t> used_mem{0};
    std::atomic<std::uint64_t> free_mem{0};
    std::shared_ptr<spdlog::logger> log;  // monitoring form only
    std::thread monitorThread;
    std::atomic<bool> running{false};
    std::chrono::milliseconds pollInterval;
    nvmlMemory_t memInfo{};
    nvmlReturn_t memStatus = NVML_SUCCESS;  // status of the last memory read

    // Monitoring form: logs to "PreprocessPipeline.log" in the settings' logging
    // folder (shared with the case entry's logger) and starts the polling thread.
    // Throws "Failed to initialize NVML" or "Failed to get NVML device handle";
    // NVML is shut down again when the constructor fails after initialising it.
    nvmlMonitor(CommandBuffer& commandBuffer, int deviceIndex, std::chrono::milliseconds interval);
    // One-shot form: reads the memory figures into memInfo and the memory fields.
    nvmlMonitor(int deviceIndex, std::chrono::milliseconds interval);
    ~nvmlMonitor();

    nvmlMonitor(const nvmlMonitor&) = delete;
    nvmlMonitor& operator=(const nvmlMonitor&) = delete;

    // Sets running, reads the memory figures once, launches poll on the thread.
    // Does nothing while the thread already runs.
    void start();
    // Clears running and joins the thread; further calls do nothing.
    void stop();
    // The thread body: one sample and one log line per pass while running.
    void poll();

private:
    void openDevice(int deviceIndex);
    void readMemory();
    void noteFailure(int quantity, const char* name, nvmlReturn_t status);

    bool nvmlOpen_ = false;
    std::mutex wakeMutex_;
    std::condition_variable wake_;
    nvmlReturn_t reported_[3] = {NVML_SUCCESS, NVML_SUCCESS, NVML_SUCCESS};  // polling thread only
};

namespace Builtins {
// Memory of the GPU with the given NVML index, in bytes, read through a
// one-shot monitor. Throw the monitor's errors, and std::runtime_error with
// NVML's text when the memory read fails.
std::uint64_t getDeviceFreeMemory(int device_id);
std::uint64_t getDeviceTotalMemory(int device_id);
std::uint64_t getDeviceUsedMemory(int device_id);
}  // namespace Builtins
