// Our own declarations of the GPU management library calls the system uses.
//
// cuda build: the library is loaded at run time ("libnvidia-ml.so.1"); when it
// cannot be loaded, nvmlInit_v2 reports NVML_ERROR_LIBRARY_NOT_FOUND and every
// other call NVML_ERROR_UNINITIALIZED.
// cpu build: the host answers as the one device. Its name says it is the host,
// its memory figures are the host's (from /proc/meminfo), and power, temperature
// and utilisation are reported as unsupported unless a test injects them.
//
// The functions are ordinary C++ functions (not extern "C"), so they never
// collide with the symbols of the real library.
#pragma once

#include <cstdint>

enum nvmlReturn_t : int {
    NVML_SUCCESS = 0,
    NVML_ERROR_UNINITIALIZED = 1,
    NVML_ERROR_INVALID_ARGUMENT = 2,
    NVML_ERROR_NOT_SUPPORTED = 3,
    NVML_ERROR_NO_PERMISSION = 4,
    NVML_ERROR_ALREADY_INITIALIZED = 5,
    NVML_ERROR_NOT_FOUND = 6,
    NVML_ERROR_INSUFFICIENT_SIZE = 7,
    NVML_ERROR_INSUFFICIENT_POWER = 8,
    NVML_ERROR_DRIVER_NOT_LOADED = 9,
    NVML_ERROR_TIMEOUT = 10,
    NVML_ERROR_IRQ_ISSUE = 11,
    NVML_ERROR_LIBRARY_NOT_FOUND = 12,
    NVML_ERROR_FUNCTION_NOT_FOUND = 13,
    NVML_ERROR_CORRUPTED_INFOROM = 14,
    NVML_ERROR_GPU_IS_LOST = 15,
    NVML_ERROR_UNKNOWN = 999,
};

enum nvmlTemperatureSensors_t : int { NVML_TEMPERATURE_GPU = 0 };

using nvmlDevice_t = struct nvmlDeviceOpaque*;

struct nvmlMemory_t {
    unsigned long long total;  // bytes
    unsigned long long free;
    unsigned long long used;
};

struct nvmlUtilization_t {
    unsigned int gpu;     // percent of the sample period the GPU was busy
    unsigned int memory;  // percent of the sample period memory was read or written
};

inline constexpr unsigned int NVML_DEVICE_NAME_BUFFER_SIZE = 64;

nvmlReturn_t nvmlInit_v2();
nvmlReturn_t nvmlShutdown();
const char* nvmlErrorString(nvmlReturn_t result);
nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int* deviceCount);
nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t* device);
nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char* name, unsigned int length);
nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device, nvmlMemory_t* memory);
nvmlReturn_t nvmlDeviceGetPowerUsage(nvmlDevice_t device, unsigned int* power);
nvmlReturn_t nvmlDeviceGetTemperature(nvmlDevice_t device, nvmlTemperatureSensors_t sensorType, unsigned int* temp);
nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t device, nvmlUtilization_t* utilization);

#if !defined(SOLVER_BACKEND_CUDA)
// Test hooks of the host stand-in (cpu build only).
namespace device::nvml {

enum class Reading { Power, Temperature, Utilization, Memory };

// Number of devices the host reports (default 1); handles exist for indices below it.
void setDeviceCount(unsigned int count);
// Status nvmlInit_v2 returns (default NVML_SUCCESS); a failing init does not count.
void setInitStatus(nvmlReturn_t status);
// Injects a reading: power in mW, temperature in degrees C, utilisation in percent.
void setReading(Reading reading, unsigned int value);
// Makes a reading fail with `status` (NVML_ERROR_NOT_SUPPORTED is the host default
// for power, temperature and utilisation).
void failReading(Reading reading, nvmlReturn_t status);
// Injects a memory figure instead of the host's /proc/meminfo figures.
void setMemory(const nvmlMemory_t& memory);
// Number of nvmlInit_v2 calls not yet matched by nvmlShutdown.
int initCount();
// Number of queries (power, temperature, utilisation) answered so far.
std::uint64_t sampleQueries();
// Back to the defaults above (the init count is kept).
void reset();

}  // namespace device::nvml
#endif
