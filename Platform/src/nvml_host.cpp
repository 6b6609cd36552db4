// cpu build: the GPU management library answered for the host, the one device.
// Memory figures are the host's (/proc/meminfo); power, temperature and
// utilisation cannot be read on the host and are reported as unsupported,
// unless a test injects readings or failures through device::nvml.
#include "platform/nvml_api.h"

#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

namespace device::nvml {
namespace {

// Size of the handle slot array, so at most 64 device indices can have handles; setDeviceCount
// clamps larger counts to it.
constexpr unsigned int kMaxDevices = 64;

// One injectable scalar reading; the default NOT_SUPPORTED status makes reads fail until
// setReading stores a value or failReading sets another status.
struct ReadingState {
    nvmlReturn_t status = NVML_ERROR_NOT_SUPPORTED;
    unsigned int value = 0;
};

// Everything injected or counted, shared by the injection functions and the library entry points;
// each access to a field other than queries holds mutex.
struct State {
    std::mutex mutex;
    // Successful nvmlInit_v2 calls minus nvmlShutdown calls; every device query requires it above
    // zero.
    int initCount = 0;
    // When not NVML_SUCCESS, nvmlInit_v2 returns it and leaves initCount unchanged.
    nvmlReturn_t initStatus = NVML_SUCCESS;
    unsigned int deviceCount = 1;
    ReadingState power, temperature, utilization;
    // Once set, memory queries return memory instead of reading /proc/meminfo; a failing
    // memoryStatus takes precedence over both.
    bool memoryInjected = false;
    nvmlReturn_t memoryStatus = NVML_SUCCESS;
    nvmlMemory_t memory{};
    // Counts readScalar calls that passed the handle and pointer checks, whether the reading then
    // succeeds or fails; atomic so sampleQueries reads it without the mutex.
    std::atomic<std::uint64_t> queries{0};
};

State& state() {
    static State s;
    return s;
}

// One distinct address per device index; a handle is the address of its slot.
std::array<char, kMaxDevices>& handleSlots() {
    // Only the addresses are used: the handle for index i is slots.data() + i, so index 3 is the
    // address of the fourth byte.
    static std::array<char, kMaxDevices> slots{};
    return slots;
}

// Anything other than Power or Temperature, Memory included, maps to utilization, so callers
// meaning Memory must branch before calling.
ReadingState& readingOf(State& s, Reading r) {
    switch (r) {
        case Reading::Power: return s.power;
        case Reading::Temperature: return s.temperature;
        default: return s.utilization;
    }
}

// Validates the handle and the library state; the caller holds the mutex.
nvmlReturn_t check(State& s, nvmlDevice_t device) {
    // Checked before the handle, so a handle used after the last nvmlShutdown reports
    // NVML_ERROR_UNINITIALIZED.
    if (s.initCount <= 0) return NVML_ERROR_UNINITIALIZED;
    auto& slots = handleSlots();
    const char* p = reinterpret_cast<const char*>(device);
    // The pointer is only compared against the slot array's bounds, never dereferenced, so null
    // and foreign handles are rejected.
    if (!p || p < slots.data() || p >= slots.data() + slots.size()) return NVML_ERROR_INVALID_ARGUMENT;
    // The offset is the device index; a handle taken earlier becomes invalid once setDeviceCount
    // lowers the count below it, e.g. slot 2 with deviceCount 2.
    if (static_cast<unsigned int>(p - slots.data()) >= s.deviceCount) return NVML_ERROR_INVALID_ARGUMENT;
    return NVML_SUCCESS;
}

// Converts kB to bytes, e.g. MemTotal 8388608 kB gives total 8589934592; free comes from
// MemAvailable, not MemFree.
nvmlReturn_t readHostMemory(nvmlMemory_t* out) {
    std::ifstream in("/proc/meminfo");
    if (!in) return NVML_ERROR_NOT_SUPPORTED;
    std::string key, unit;
    unsigned long long value = 0, totalKb = 0, availableKb = 0;
    bool haveTotal = false, haveAvailable = false;
    // Scanning stops once both keys are seen; if either is missing the result is NOT_SUPPORTED and
    // out is left untouched.
    while (in >> key >> value >> unit) {
        if (key == "MemTotal:") { totalKb = value; haveTotal = true; }
        if (key == "MemAvailable:") { availableKb = value; haveAvailable = true; }
        if (haveTotal && haveAvailable) break;
    }
    if (!haveTotal || !haveAvailable) return NVML_ERROR_NOT_SUPPORTED;
    out->total = totalKb * 1024ull;
    out->free = availableKb * 1024ull;
    // Clamped at zero so the unsigned subtraction cannot wrap should free exceed total.
    out->used = out->total > out->free ? out->total - out->free : 0;
    return NVML_SUCCESS;
}

// Takes the text after the colon of the first "model name" line of /proc/cpuinfo, leading blanks
// stripped; without one the fixed prefix stands alone.
std::string hostName() {
    std::string model;
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                model = line.substr(colon + 1);
                model.erase(0, model.find_first_not_of(" \t"));
            }
            break;
        }
    }
    std::string name = model.empty() ? "Host CPU (no GPU)" : "Host CPU (no GPU): " + model;
    // Truncated so the name plus its terminator fits in NVML_DEVICE_NAME_BUFFER_SIZE bytes.
    if (name.size() > NVML_DEVICE_NAME_BUFFER_SIZE - 1) name.resize(NVML_DEVICE_NAME_BUFFER_SIZE - 1);
    return name;
}

// Shared by power, temperature and utilisation: state check, then output pointer, then the
// injected reading, all under the mutex so a concurrent setReading is seen whole.
nvmlReturn_t readScalar(nvmlDevice_t device, Reading r, unsigned int* out) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (nvmlReturn_t e = check(s, device); e != NVML_SUCCESS) return e;
    if (!out) return NVML_ERROR_INVALID_ARGUMENT;
    s.queries.fetch_add(1);
    const ReadingState& rs = readingOf(s, r);
    if (rs.status != NVML_SUCCESS) return rs.status;
    *out = rs.value;
    return NVML_SUCCESS;
}

}  // namespace

void setDeviceCount(unsigned int count) {
    std::lock_guard<std::mutex> lock(state().mutex);
    // Zero is kept and leaves no valid index; counts above kMaxDevices become kMaxDevices.
    state().deviceCount = count < kMaxDevices ? count : kMaxDevices;
}

void setInitStatus(nvmlReturn_t status) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().initStatus = status;
}

void setReading(Reading reading, unsigned int value) {
    std::lock_guard<std::mutex> lock(state().mutex);
    if (reading == Reading::Memory) return;  // memory figures are injected with setMemory
    readingOf(state(), reading) = ReadingState{NVML_SUCCESS, value};
}

void failReading(Reading reading, nvmlReturn_t status) {
    std::lock_guard<std::mutex> lock(state().mutex);
    if (reading == Reading::Memory) {
        state().memoryStatus = status;
        return;
    }
    // Only the status changes; a stored value is kept but not returned while the status is a
    // failure, and readable again if NVML_SUCCESS is passed.
    readingOf(state(), reading).status = status;
}

void setMemory(const nvmlMemory_t& memory) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().memoryInjected = true;
    state().memoryStatus = NVML_SUCCESS;
    state().memory = memory;
}

int initCount() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().initCount;
}

std::uint64_t sampleQueries() { return state().queries.load(); }

// initCount and queries are not touched, so init/shutdown nesting and the query total carry across
// a reset.
void reset() {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.initStatus = NVML_SUCCESS;
    s.deviceCount = 1;
    s.power = s.temperature = s.utilization = ReadingState{};
    s.memoryInjected = false;
    s.memoryStatus = NVML_SUCCESS;
    s.memory = nvmlMemory_t{};
}

}  // namespace device::nvml

using namespace device::nvml;

nvmlReturn_t nvmlInit_v2() {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A failed initialisation is not counted, so a following nvmlShutdown returns
    // NVML_ERROR_UNINITIALIZED.
    if (s.initStatus != NVML_SUCCESS) return s.initStatus;
    ++s.initCount;
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlShutdown() {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.initCount <= 0) return NVML_ERROR_UNINITIALIZED;
    --s.initCount;
    return NVML_SUCCESS;
}

const char* nvmlErrorString(nvmlReturn_t result) {
    switch (result) {
        case NVML_SUCCESS: return "Success";
        case NVML_ERROR_UNINITIALIZED: return "Uninitialized";
        case NVML_ERROR_INVALID_ARGUMENT: return "Invalid Argument";
        case NVML_ERROR_NOT_SUPPORTED: return "Not Supported";
        case NVML_ERROR_NO_PERMISSION: return "Insufficient Permissions";
        case NVML_ERROR_ALREADY_INITIALIZED: return "Already Initialized";
        case NVML_ERROR_NOT_FOUND: return "Not Found";
        case NVML_ERROR_INSUFFICIENT_SIZE: return "Insufficient Size";
        case NVML_ERROR_INSUFFICIENT_POWER: return "Insufficient External Power";
        case NVML_ERROR_DRIVER_NOT_LOADED: return "Driver Not Loaded";
        case NVML_ERROR_TIMEOUT: return "Timeout";
        case NVML_ERROR_IRQ_ISSUE: return "Interrupt Request Issue";
        case NVML_ERROR_LIBRARY_NOT_FOUND: return "NVML Shared Library Not Found";
        case NVML_ERROR_FUNCTION_NOT_FOUND: return "Function Not Found";
        case NVML_ERROR_CORRUPTED_INFOROM: return "Corrupted infoROM";
        case NVML_ERROR_GPU_IS_LOST: return "GPU is lost";
        default: return "Unknown Error";
    }
}

nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int* deviceCount) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.initCount <= 0) return NVML_ERROR_UNINITIALIZED;
    if (!deviceCount) return NVML_ERROR_INVALID_ARGUMENT;
    *deviceCount = s.deviceCount;
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t* device) {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.initCount <= 0) return NVML_ERROR_UNINITIALIZED;
    // With the default count of 1 only index 0 gets a handle.
    if (!device || index >= s.deviceCount) return NVML_ERROR_INVALID_ARGUMENT;
    *device = reinterpret_cast<nvmlDevice_t>(handleSlots().data() + index);
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char* name, unsigned int length) {
    {
        auto& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (nvmlReturn_t e = check(s, device); e != NVML_SUCCESS) return e;
    }
    if (!name) return NVML_ERROR_INVALID_ARGUMENT;
    // Built once per process on first use and reused, even after reset.
    static const std::string host = hostName();
    // length must hold the name plus its terminator; a too short buffer is left untouched.
    if (host.size() + 1 > length) return NVML_ERROR_INSUFFICIENT_SIZE;
    std::memcpy(name, host.c_str(), host.size() + 1);
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device, nvmlMemory_t* memory) {
    auto& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (nvmlReturn_t e = check(s, device); e != NVML_SUCCESS) return e;
        if (!memory) return NVML_ERROR_INVALID_ARGUMENT;
        if (s.memoryStatus != NVML_SUCCESS) return s.memoryStatus;
        if (s.memoryInjected) {
            *memory = s.memory;
            return NVML_SUCCESS;
        }
    }
    // /proc/meminfo is read after the lock is released, so a slow read blocks no other call.
    return readHostMemory(memory);
}

nvmlReturn_t nvmlDeviceGetPowerUsage(nvmlDevice_t device, unsigned int* power) {
    return readScalar(device, Reading::Power, power);
}

nvmlReturn_t nvmlDeviceGetTemperature(nvmlDevice_t device, nvmlTemperatureSensors_t sensorType, unsigned int* temp) {
    // The sensor is checked first, so a wrong sensor reports INVALID_ARGUMENT even before
    // initialisation.
    if (sensorType != NVML_TEMPERATURE_GPU) return NVML_ERROR_INVALID_ARGUMENT;
    return readScalar(device, Reading::Temperature, temp);
}

nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t device, nvmlUtilization_t* utilization) {
    if (!utilization) return NVML_ERROR_INVALID_ARGUMENT;
    unsigned int gpu = 0;
    nvmlReturn_t r = readScalar(device, Reading::Utilization, &gpu);
    // Only the gpu figure is injected; the memory figure is always 0, and the output is written
    // only on success.
    if (r == NVML_SUCCESS) *utilization = nvmlUtilization_t{gpu, 0};
    return r;
}
