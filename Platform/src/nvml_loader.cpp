// cuda build: the GPU management library, loaded at run time. Nothing links
// against it, so a machine without the driver's library still runs everything
// else; there nvmlInit_v2 reports NVML_ERROR_LIBRARY_NOT_FOUND.
#include "platform/nvml_api.h"

#include <dlfcn.h>

namespace {

// The C entry points of the library, with the signatures we declare.
struct Api {
    // Null when dlopen failed; the wrappers then find every function pointer null as well.
    void* handle = nullptr;
    nvmlReturn_t (*init)() = nullptr;
    nvmlReturn_t (*shutdown)() = nullptr;
    const char* (*errorString)(nvmlReturn_t) = nullptr;
    nvmlReturn_t (*getCount)(unsigned int*) = nullptr;
    nvmlReturn_t (*getHandleByIndex)(unsigned int, nvmlDevice_t*) = nullptr;
    nvmlReturn_t (*getName)(nvmlDevice_t, char*, unsigned int) = nullptr;
    nvmlReturn_t (*getMemoryInfo)(nvmlDevice_t, nvmlMemory_t*) = nullptr;
    nvmlReturn_t (*getPowerUsage)(nvmlDevice_t, unsigned int*) = nullptr;
    nvmlReturn_t (*getTemperature)(nvmlDevice_t, nvmlTemperatureSensors_t, unsigned int*) = nullptr;
    nvmlReturn_t (*getUtilizationRates)(nvmlDevice_t, nvmlUtilization_t*) = nullptr;
    // Set only when init, shutdown and getHandleByIndex all resolved; the remaining pointers may
    // each still be null.
    bool complete = false;
};

// A symbol dlsym cannot find leaves fn null.
template <class F>
void bind(void* lib, const char* name, F& fn) {
    fn = reinterpret_cast<F>(dlsym(lib, name));
}

// Loaded once per process (thread-safe static initialisation); never unloaded.
const Api& api() {
    // The lambda runs once; when dlopen fails it returns with every pointer null.
    static const Api a = [] {
        Api r;
        // RTLD_NOW resolves the library's own references at load, so failures show here rather
        // than on a later call; RTLD_LOCAL keeps its symbols from resolving objects loaded later.
        r.handle = dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!r.handle) return r;
        // dlsym on the library's handle finds the library's functions, not the same-named wrappers
        // in this file.
        bind(r.handle, "nvmlInit_v2", r.init);
        bind(r.handle, "nvmlShutdown", r.shutdown);
        bind(r.handle, "nvmlErrorString", r.errorString);
        bind(r.handle, "nvmlDeviceGetCount_v2", r.getCount);
        bind(r.handle, "nvmlDeviceGetHandleByIndex_v2", r.getHandleByIndex);
        bind(r.handle, "nvmlDeviceGetName", r.getName);
        bind(r.handle, "nvmlDeviceGetMemoryInfo", r.getMemoryInfo);
        bind(r.handle, "nvmlDeviceGetPowerUsage", r.getPowerUsage);
        bind(r.handle, "nvmlDeviceGetTemperature", r.getTemperature);
        bind(r.handle, "nvmlDeviceGetUtilizationRates", r.getUtilizationRates);
        r.complete = r.init && r.shutdown && r.getHandleByIndex;
        return r;
    }();
    return a;
}

}  // namespace

nvmlReturn_t nvmlInit_v2() {
    const Api& a = api();
    if (!a.handle) return NVML_ERROR_LIBRARY_NOT_FOUND;
    // A library lacking a required entry point is reported apart from no library at all.
    if (!a.complete) return NVML_ERROR_FUNCTION_NOT_FOUND;
    return a.init();
}

nvmlReturn_t nvmlShutdown() {
    const Api& a = api();
    // This and the wrappers below forward unchanged when their pointer is set and report
    // NVML_ERROR_UNINITIALIZED when it is not, including when no library loaded.
    return a.shutdown ? a.shutdown() : NVML_ERROR_UNINITIALIZED;
}

const char* nvmlErrorString(nvmlReturn_t result) {
    const Api& a = api();
    if (a.errorString) return a.errorString(result);
    // Without the library's strings only the not-found status gets text, so a failed nvmlInit_v2
    // still has a readable message.
    return result == NVML_ERROR_LIBRARY_NOT_FOUND ? "NVML Shared Library Not Found" : "Unknown Error";
}

nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int* deviceCount) {
    const Api& a = api();
    return a.getCount ? a.getCount(deviceCount) : NVML_ERROR_UNINITIALIZED;
}

nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t* device) {
    const Api& a = api();
    return a.getHandleByIndex ? a.getHandleByIndex(index, device) : NVML_ERROR_UNINITIALIZED;
}

nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char* name, unsigned int length) {
    const Api& a = api();
    return a.getName ? a.getName(device, name, length) : NVML_ERROR_UNINITIALIZED;
}

nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device, nvmlMemory_t* memory) {
    const Api& a = api();
    return a.getMemoryInfo ? a.getMemoryInfo(device, memory) : NVML_ERROR_UNINITIALIZED;
}

nvmlReturn_t nvmlDeviceGetPowerUsage(nvmlDevice_t device, unsigned int* power) {
    const Api& a = api();
    return a.getPowerUsage ? a.getPowerUsage(device, power) : NVML_ERROR_UNINITIALIZED;
}

nvmlReturn_t nvmlDeviceGetTemperature(nvmlDevice_t device, nvmlTemperatureSensors_t sensorType, unsigned int* temp) {
    const Api& a = api();
    return a.getTemperature ? a.getTemperature(device, sensorType, temp) : NVML_ERROR_UNINITIALIZED;
}

nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t device, nvmlUtilization_t* utilization) {
    const Api& a = api();
    return a.getUtilizationRates ? a.getUtilizationRates(device, utilization) : NVML_ERROR_UNINITIALIZED;
}
