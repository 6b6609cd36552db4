/*
 * Opens NVML for one device index, then either reads memory once (one-shot constructor) or runs a
 * polling thread that samples power, temperature and utilisation into atomics and logs them each
 * pass. stop and the thread share running, wakeMutex_ and wake_, so stop can cut a wait short.
 * nvmlOpen_ records that a matching nvmlShutdown is still owed, paid by the destructor or by the
 * failing constructor.
 */
#include "Utils/NVML/nvmlMonitor.h"

#include <iostream>
#include <stdexcept>
#include <string>

#include "Utils/CommandBuffers/CommandBuffer.h"
#include "Utils/Configuration/SettingsConfig.h"
#include "Utils/Configuration/logging.h"

namespace {
// Passed to the one-shot monitor, which never starts the polling thread, so it is only stored.
constexpr std::chrono::milliseconds kOneShotPeriod{200};
}

void nvmlMonitor::openDevice(int deviceIndex) {
    if (nvmlInit_v2() != NVML_SUCCESS) throw std::runtime_error("Failed to initialize NVML");
    nvmlOpen_ = true;
    if (nvmlDeviceGetHandleByIndex_v2(static_cast<unsigned int>(deviceIndex), &device) != NVML_SUCCESS) {
        // Keep NVML's initialisation count balanced: no destructor runs for us.
        nvmlShutdown();
        nvmlOpen_ = false;
        throw std::runtime_error("Failed to get NVML device handle");
    }
}

void nvmlMonitor::readMemory() {
    memStatus = nvmlDeviceGetMemoryInfo(device, &memInfo);
    total_mem = memInfo.total;
    used_mem = memInfo.used;
    free_mem = memInfo.free;
}

nvmlMonitor::nvmlMonitor(CommandBuffer& commandBuffer, int deviceIndex, std::chrono::milliseconds interval)
    : pollInterval(interval) {
    if (!commandBuffer.settings) throw std::runtime_error("GPU monitor: the command buffer holds no settings");
    log = createFolderLogger(*commandBuffer.settings, "nvmlLOG", "PreprocessPipeline.log");
    openDevice(deviceIndex);
    try {
        char name[NVML_DEVICE_NAME_BUFFER_SIZE] = {};
        nvmlDeviceGetName(device, name, sizeof(name));
        // Terminated by hand in case NVML fills the whole buffer.
        name[sizeof(name) - 1] = '\0';
        log->info("Monitoring device {}: {}", deviceIndex, name);
        std::cout << "start" << std::endl;
        start();
    } catch (...) {
        stop();
        nvmlShutdown();
        nvmlOpen_ = false;
        throw;
    }
}

nvmlMonitor::nvmlMonitor(int deviceIndex, std::chrono::milliseconds interval) : pollInterval(interval) {
    openDevice(deviceIndex);
    char name[NVML_DEVICE_NAME_BUFFER_SIZE] = {};
    nvmlDeviceGetName(device, name, sizeof(name));
    readMemory();
}

nvmlMonitor::~nvmlMonitor() {
    stop();
    if (nvmlOpen_) nvmlShutdown();
}

void nvmlMonitor::start() {
    if (monitorThread.joinable()) return;
    // Set before the thread exists so that its first loop test sees true.
    running = true;
    readMemory();
    try {
        monitorThread = std::thread(&nvmlMonitor::poll, this);
    } catch (...) {
        running = false;
        throw;
    }
}

void nvmlMonitor::stop() {
    {
        std::lock_guard<std::mutex> lock(wakeMutex_);
        // Cleared under wakeMutex_ so that the thread cannot test the predicate, miss this change
        // and then sleep through the notification.
        running = false;
    }
    wake_.notify_all();
    if (monitorThread.joinable()) monitorThread.join();
}

void nvmlMonitor::noteFailure(int quantity, const char* name, nvmlReturn_t status) {
    // A reading that cannot be taken is logged once per change of its status,
    // not at every sample.
    if (status == reported_[quantity]) return;
    reported_[quantity] = status;
    // reported_ starts at success, so successes are silent; a recovery is stored without a
    // message, and a later failure is logged again. Power failing on every pass logs one warning.
    if (status != NVML_SUCCESS && log)
        log->warn("{} reading not available on this device: {}", name, nvmlErrorString(status));
}

void nvmlMonitor::poll() {
    while (running) {
        unsigned int p = 0, t = 0;
        nvmlUtilization_t u{};
        nvmlReturn_t s = nvmlDeviceGetPowerUsage(device, &p);
        // On a failed read the previous value (0 before any success) stays and is what the log
        // line shows.
        if (s == NVML_SUCCESS) powerMw = p;
        noteFailure(0, "Power", s);
        s = nvmlDeviceGetTemperature(device, NVML_TEMPERATURE_GPU, &t);
        if (s == NVML_SUCCESS) tempC = t;
        noteFailure(1, "Temperature", s);
        s = nvmlDeviceGetUtilizationRates(device, &u);
        if (s == NVML_SUCCESS) gpuUtil = u.gpu;
        noteFailure(2, "Utilization", s);
        if (log) {
            log->info("Power: {:.1f} W  Temp: {} \xC2\xB0"
                      "C  Util: {} %",
                      static_cast<float>(powerMw.load()) / 1000.0f, tempC.load(), gpuUtil.load());
            log->flush();
        }
        std::unique_lock<std::mutex> lock(wakeMutex_);
        // Sleeps pollInterval, or less when stop clears running and notifies.
        wake_.wait_for(lock, pollInterval, [this] { return !running.load(); });
    }
}

namespace Builtins {
namespace {
nvmlMemory_t readDeviceMemory(int device_id) {
    // The monitor's destructor shuts NVML down again on return, so each getter below opens and
    // closes NVML on its own and reads at a different moment.
    nvmlMonitor monitor(device_id, kOneShotPeriod);
    if (monitor.memStatus != NVML_SUCCESS) {
        throw std::runtime_error("Failed to read the memory of NVML device " + std::to_string(device_id) + ": " +
                                 nvmlErrorString(monitor.memStatus));
    }
    return monitor.memInfo;
}
}  // namespace

std::uint64_t getDeviceFreeMemory(int device_id) { return readDeviceMemory(device_id).free; }
std::uint64_t getDeviceTotalMemory(int device_id) { return readDeviceMemory(device_id).total; }
std::uint64_t getDeviceUsedMemory(int device_id) { return readDeviceMemory(device_id).used; }
}  // namespace Builtins
