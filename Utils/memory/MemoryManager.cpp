/*
 * Builds and owns the full lattice layout. It validates the settings, sizes each plane array in
 * whole vectors, and allocates the field and population arrays with their second copies in the
 * placements the settings name. It then uploads a device record that describes the device arrays.
 * The constructor runs _load_config, then _getStats when logging is verbose, then _initialize; the
 * later two reload the configuration only while loaded is still false. Swaps exchange array roles
 * in the host image hostPtr and upload it again to devicePTR. deviceBytes and hostBytes predict
 * the same sizes without allocating anything.
 */
#include "Utils/memory/MemoryManager.h"

#include <cstdlib>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "Utils/Configuration/SettingsConfig.h"
#include "Utils/Console/interrupt.h"
#include "Utils/memory/allocator.h"

std::uint64_t availableHostMemory(const std::string& meminfoPath) {
    std::ifstream in(meminfoPath);
    std::string key, unit;
    std::uint64_t value = 0;
    // Each read takes a key, a number and a unit, and the loop ends at the first read that fails,
    // so a missing file or one without the key yields 0. The value is in kB, hence the factor
    // 1024: 2048 kB gives 2,097,152 bytes.
    while (in >> key >> value >> unit) {
        if (key == "MemAvailable:") return value * 1024;
    }
    return 0;
}

namespace {

// Length in vectors of U of an array of P scalars of T: whole groups of
// 4 * sizeof(T) scalars (16 floats or 32 doubles), never fewer than P scalars.
// Counted in I (a wider type for sizes that may overflow 64 bits).
template <class T, class I = std::uint64_t>
I fullLayoutVectors(std::type_identity_t<I> P) {
    // Example: T = float gives groups of 16 scalars, and P = 100 is 6 whole groups plus 4 scalars,
    // so 7 groups times 4 gives 28 float4 vectors, or 112 floats. T = double gives groups of 32,
    // so P = 100 becomes 4 groups times 8, or 32 vectors.
    constexpr I group = 4 * sizeof(T);
    return sizeof(T) * (P / group + (P % group != 0));
}

// Names a memory mode for the refusal message; a value outside the four enumerators prints as
// "unknown".
const char* modeName(initMode m) {
    switch (m) {
        case Device: return "Device";
        case Host: return "Host";
        case Shared: return "Shared";
        case Experimental: return "Experimental";
    }
    return "unknown";
}

}  // namespace

namespace {
constexpr const char* kMemoryLogName = "MemoryLog";

// Creates the memory log on the settings' memory_log; a file that cannot be
// opened is reported with that key.
std::shared_ptr<spdlog::logger> createMemoryLog(const SettingsConfig& settings) {
    std::shared_ptr<spdlog::logger> log = createKeyedLogger(settings, kMemoryLogName, "memory_log");
    // The pattern %v writes only the message text, so the tables below appear without timestamp or
    // level.
    log->set_pattern("%v");
    return log;
}
}  // namespace

std::shared_ptr<spdlog::logger> fullLayoutMemoryLog(const SettingsConfig& settings) {
    // A logger already registered under the log's name is returned as it is, so repeated calls
    // share one log rather than creating another.
    if (std::shared_ptr<spdlog::logger> log = spdlog::get(kMemoryLogName)) return log;
    return createMemoryLog(settings);
}

template <class T, class U>
std::uint64_t MemoryManager<T, U>::deviceBytes(dim3 sim, const SettingsConfig& conf, LatticePlanes planes) {
    // These guards repeat the mode and plane-count checks of _validate, so settings the manager
    // would refuse report 0 instead of a size.
    if (conf.mode != Device && conf.mode != Shared) return 0;
    if (conf.n_dist < planes.distributions || conf.n_fields < planes.fields) return 0;
    // Products are taken in 128 bits, so a huge lattice saturates at the end instead of wrapping
    // around.
    const unsigned __int128 cells = static_cast<unsigned __int128>(sim.x) * sim.y;
    const unsigned __int128 fieldScalars = cells * static_cast<std::uint64_t>(conf.n_fields);
    const unsigned __int128 distScalars = cells * static_cast<std::uint64_t>(conf.n_dist);
    // Each plane array exists twice on the device, plus the record. Example: float, a 100 x 1
    // lattice, 3 fields and 3 populations give 300 scalars each, or 19 groups of 16, which is 76
    // vectors each. That makes 2 * (76 + 76) * 16 = 4864 bytes plus the record.
    const unsigned __int128 bytes = 2 * (fullLayoutVectors<T, unsigned __int128>(fieldScalars) +
                                         fullLayoutVectors<T, unsigned __int128>(distScalars)) *
                                        sizeof(U) +
                                    sizeof(Variables<U, U>);
    return bytes > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(bytes);
}

template <class T, class U>
std::uint64_t MemoryManager<T, U>::hostBytes(dim3 sim, const SettingsConfig& conf, LatticePlanes planes) {
    if (conf.mode != Device && conf.mode != Shared) return 0;
    if (conf.n_dist < planes.distributions || conf.n_fields < planes.fields) return 0;
    const unsigned __int128 cells = static_cast<unsigned __int128>(sim.x) * sim.y;
    // Both accepted modes keep a host field array, and only Shared adds host populations, matching
    // the arrays _initialize allocates.
    unsigned __int128 vectors =
        fullLayoutVectors<T, unsigned __int128>(cells * static_cast<std::uint64_t>(conf.n_fields));
    if (conf.mode == Shared)
        vectors += fullLayoutVectors<T, unsigned __int128>(cells * static_cast<std::uint64_t>(conf.n_dist));
    const unsigned __int128 bytes = vectors * sizeof(U);
    return bytes > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(bytes);
}

template <class T, class U>
MemoryManager<T, U>::MemoryManager(dim3 sim, std::shared_ptr<SettingsConfig>& conf, LatticePlanes planes)
    : planes_(planes) {
    // A null settings pointer is refused before memLog exists, so this failure is not logged.
    if (!conf) throw std::runtime_error("Memory manager: no settings");
    memLog = createMemoryLog(*conf);
    separator = std::string(total_width, '-');
    logging_level = conf->logging_level;
    params.x = static_cast<std::int32_t>(sim.x);
    params.y = static_cast<std::int32_t>(sim.y);
    // The order matters: _load_config sets field_size and dist_size, which _getStats reports and
    // _initialize allocates.
    try {
        if (!loaded) _load_config(conf);
        if (logging_level > 2) _getStats(conf);
        _initialize(conf);
    } catch (...) {
        _releaseAll();
        throw;
    }
}

template <class T, class U>
MemoryManager<T, U>::~MemoryManager() {
    _releaseAll();
}

template <class T, class U>
void MemoryManager<T, U>::_releaseAll() noexcept {
    releaseBuffer(HostFields);
    releaseBuffer(DeviceFields);
    releaseBuffer(DeviceFieldBuffer);
    releaseBuffer(HostDist);
    releaseBuffer(DeviceDist);
    releaseBuffer(DeviceDistBuffer);
    // The host image and devicePTR are cleared too, so neither keeps pointers to memory freed
    // above.
    hostPtr = Variables<U, U>{};
    table_.reset();
    devicePTR = nullptr;
}

template <class T, class U>
void MemoryManager<T, U>::_validate(const SettingsConfig& conf) {
    // At most one problem is reported, in this order: mode, then plane counts, then placements.
    // The int32 bounds exist because params stores the counts as 32-bit values.
    std::string problem;
    if (conf.mode != Device && conf.mode != Shared)
        problem = fmt::format("Memory mode {} allocates no device buffers; the full layout needs memory mode "
                              "Device or Shared (settings memory -> mode)",
                              modeName(conf.mode));
    else if (conf.n_dist < planes_.distributions || conf.n_dist > std::numeric_limits<std::int32_t>::max() ||
             conf.n_fields < planes_.fields || conf.n_fields > std::numeric_limits<std::int32_t>::max())
        problem = fmt::format("Lattice plane counts distributions = {}, fields = {} (settings lattice -> "
                              "distributions, lattice -> fields) are outside what {} indexes (at least {} "
                              "distributions and {} fields per cell)",
                              conf.n_dist, conf.n_fields, planes_.model, planes_.distributions, planes_.fields);
    // The flags follow the order of buffer_types: host fields, host populations, device fields,
    // device populations. A DeviceAsync setting is refused only for an array that the mode
    // allocates.
    if (problem.empty()) {
        // Placements of the arrays the mode allocates (Device: no host populations).
        const bool used[4] = {true, conf.mode == Shared, true, true};
        problem = unsupportedPlacement(conf, used);
    }
    if (problem.empty()) return;
    // The problem is logged and flushed before the throw, so the memory log keeps the reason even
    // when the exception ends the run.
    memLog->error("{}", problem);
    memLog->flush();
    throw std::runtime_error(problem);
}

template <class T, class U>
void MemoryManager<T, U>::_load_config(std::shared_ptr<SettingsConfig>& conf) {
    _validate(*conf);
    params.n_dist = static_cast<std::int32_t>(conf->n_dist);
    params.n_fields = static_cast<std::int32_t>(conf->n_fields);
    mode = conf->mode;
    // Index 2 places both device field copies and index 3 both population copies, so each pair
    // shares one memory type.
    HostFields.type = conf->buffer_types[0];
    HostDist.type = conf->buffer_types[1];
    DeviceFields.type = conf->buffer_types[2];
    DeviceFieldBuffer.type = conf->buffer_types[2];
    DeviceDist.type = conf->buffer_types[3];
    DeviceDistBuffer.type = conf->buffer_types[3];
    // Every product is checked for 64-bit overflow, so an oversized lattice throws here rather
    // than giving a wrapped size.
    const std::uint64_t cells = checkedProduct(static_cast<std::uint32_t>(params.x),
                                               static_cast<std::uint32_t>(params.y), "the lattice");
    const std::uint64_t fieldScalars = checkedProduct(cells, static_cast<std::uint64_t>(params.n_fields), "the fields");
    const std::uint64_t distScalars = checkedProduct(cells, static_cast<std::uint64_t>(params.n_dist), "the populations");
    field_size = fullLayoutVectors<T>(fieldScalars);
    dist_size = fullLayoutVectors<T>(distScalars);
    // These calls only check that each array's byte size fits in 64 bits; their results are
    // discarded.
    checkedBytes(field_size, sizeof(U), "the field array");
    checkedBytes(dist_size, sizeof(U), "the population array");
    // Set last, so a refusal above leaves loaded false and a later call repeats the whole check.
    loaded = true;
}

template <class T, class U>
void MemoryManager<T, U>::_getOS() {
    operatingSystem = linux_os;
}

template <class T, class U>
std::uint64_t MemoryManager<T, U>::_getRAM() {
    _getOS();
    if (operatingSystem != linux_os) return 0;
    return availableHostMemory("/proc/meminfo");
}

template <class T, class U>
std::uint64_t MemoryManager<T, U>::_getDRAM() {
    std::size_t free = 0, total = 0;
    // Reports the free bytes of the current device, not its total.
    cudaMemGetInfo(&free, &total);
    return free;
}

template <class T, class U>
void MemoryManager<T, U>::_getStats(std::shared_ptr<SettingsConfig>& conf) {
    if (!loaded) _load_config(conf);
    // gib is 2^30 bytes, so the table prints binary gigabytes under the label GB.
    constexpr double gib = 1073741824.0;
    memLog->info("");
    memLog->info("{:^{}}", "Available memory", total_width);
    memLog->info("{}", separator);
    memLog->info("| {:<{}} | {:>{}.5f} GB|", "RAM", col1_width, static_cast<double>(_getRAM()) / gib, col2_width);
    memLog->info("| {:<{}} | {:>{}.5f} GB|", "DRAM", col1_width, static_cast<double>(_getDRAM()) / gib, col2_width);
    memLog->info("{}", separator);
    memLog->info("");
    memLog->info("");
    memLog->info("{:^{}}", "Requested memory", total_width);
    memLog->info("{}", separator);
    // The requested figure counts the field array once and the population array twice, in bytes of
    // U.
    const float requested = static_cast<float>(
        (static_cast<double>(field_size) + 2.0 * static_cast<double>(dist_size)) * sizeof(U) / gib);
    memLog->info("| {:<{}} | {:>{}.5f} GB|", "RAM", col1_width, requested, col2_width);
    memLog->info("| {:<{}} | {:>{}.5f} GB|", "DRAM", col1_width, requested, col2_width);
    memLog->info("{}", separator);
    memLog->info("");
    memLog->info("MemoryManager started");
    memLog->info("Utilizing {:f} Mb", static_cast<double>(alloc_stack_host) / 1048576.0);
    memLog->info("Utilizing {:f} Mb", static_cast<double>(alloc_stack_device) / 1048576.0);
    memLog->flush();
}

template <class T, class U>
void MemoryManager<T, U>::_initialize(std::shared_ptr<SettingsConfig>& conf) {
    if (!loaded) _load_config(conf);
    try {
        if (logging_level > 2) {
            memLog->info("");
            memLog->info("{:^{}}", "Allocations", total_width);
            memLog->info("{}", separator);
        }
        // Each array is named by what it holds; the caller's interruption is
        // checked after each (a large lattice takes seconds to allocate).
        const std::string fields = fmt::format("the field array ({} x {} bytes)", field_size, sizeof(U));
        const std::string dist = fmt::format("the population array ({} x {} bytes)", dist_size, sizeof(U));
        // Interruption is checked after each allocation, so a stop request between two large
        // arrays ends construction, and the constructor's handler then frees whatever exists.
        const auto allocate = [](unsigned long long count, Buffer<U>& buffer, const std::string& what) {
            allocateBuffer(count, buffer, what);
            runtime::throwIfInterrupted();
        };
        // Device keeps the populations only on the device, while Shared also holds a host copy.
        // Both build the device record last, because the record needs every device array in place.
        switch (mode) {
            case Device:
                allocate(field_size, DeviceFields, fields);
                allocate(field_size, DeviceFieldBuffer, "the second copy of " + fields);
                allocate(field_size, HostFields, "the host copy of " + fields);
                allocate(dist_size, DeviceDist, dist);
                allocate(dist_size, DeviceDistBuffer, "the second copy of " + dist);
                _createDevPointers();
                break;
            case Shared:
                allocate(field_size, HostFields, "the host copy of " + fields);
                allocate(dist_size, HostDist, "the host copy of " + dist);
                allocate(field_size, DeviceFields, fields);
                allocate(field_size, DeviceFieldBuffer, "the second copy of " + fields);
                allocate(dist_size, DeviceDist, dist);
                allocate(dist_size, DeviceDistBuffer, "the second copy of " + dist);
                _createDevPointers();
                break;
            // Host and Experimental never get here, because _validate throws first.
            default:
                break;  // refused by _load_config
        }
        // Nothing is read before it is written: the field arrays start at zero.
        zeroBuffer(HostFields);
        // buffer.size holds bytes, as allocateBuffer stores it, so each clear covers the whole
        // array; the population arrays are not cleared.
        zeroBuffer(DeviceFields);
        zeroBuffer(DeviceFieldBuffer);
        runtime::throwIfInterrupted();
        if (logging_level > 2) {
            // Null buffers, such as HostDist in Device mode, print as not allocated instead of
            // being queried.
            _getMemInfo(DeviceFields, "DeviceFields");
            _getMemInfo(DeviceFieldBuffer, "DeviceFieldBuffer");
            _getMemInfo(DeviceDist, "DeviceDist");
            _getMemInfo(HostFields, "HostFields");
            _getMemInfo(HostDist, "HostDist");
        }
        initialized = true;
        memLog->flush();
    } catch (const runtime::RunInterrupted&) {
        throw;
    } catch (const std::exception& e) {
        memLog->error("{}", e.what());
        memLog->flush();
        throw std::runtime_error(std::string("memory allocation failed: ") + e.what());
    }
}

template <class T, class U>
void MemoryManager<T, U>::_getMemInfo(Buffer<U>& buff, const std::string& name) {
    if (!buff.data) {
        memLog->info("| {:<{}} | {:>{}} |", name, col1_width, "not allocated in this mode", col2_width);
        return;
    }
    cudaPointerAttributes attributes{};
    cudaError_t status = cudaPointerGetAttributes(&attributes, buff.data);
    // A failed query throws with the runtime's error string; attributes.type is turned into a name
    // by memoryKindName.
    if (status != cudaSuccess) throw std::runtime_error(cudaGetErrorString(status));
    memLog->info("| {:<{}} | {:>{}} |", name, col1_width, memoryKindName(static_cast<int>(attributes.type)),
                 col2_width);
}

template <class T, class U>
void MemoryManager<T, U>::_createDevPointers() {
    // The record is given only the four device arrays.
    hostPtr.dist = DeviceDist;
    hostPtr.fields = DeviceFields;
    hostPtr.distBuffer = DeviceDistBuffer;
    hostPtr.fieldBuffer = DeviceFieldBuffer;
    // A failure is reported here, so its error is not left pending.
    if (const cudaError_t e = device::cleared(device::allocate(table_, sizeof(Variables<U, U>))); e != cudaSuccess)
        throw std::runtime_error(fmt::format("Allocating the device record failed: cudaErrorMemoryAllocation: {} "
                                             "bytes of device memory could not be allocated ({})",
                                             sizeof(Variables<U, U>), cudaGetErrorString(e)));
    // devicePTR borrows table_'s pointer, and _releaseAll clears the two together.
    devicePTR = table_.get();
    // The record is uploaded once here, and every later change to hostPtr must be uploaded again,
    // as the swap methods do.
    if (!devicePTR ||
        device::cleared(cudaMemcpy(devicePTR, &hostPtr, sizeof(hostPtr), cudaMemcpyHostToDevice)) != cudaSuccess)
        throw std::runtime_error("Device Struct instantiation failed");
}

template <class T, class U>
void* MemoryManager<T, U>::getDevicePointer() {
    return devicePTR;
}

template <class T, class U>
void MemoryManager<T, U>::swapBuffers() {
    // Only the record's population roles change; DeviceDist and DeviceDistBuffer keep their own
    // allocations, so releasing them does not depend on how many swaps occurred.
    std::swap(hostPtr.dist, hostPtr.distBuffer);
    if (!devicePTR ||
        device::cleared(cudaMemcpy(devicePTR, &hostPtr, sizeof(hostPtr), cudaMemcpyHostToDevice)) != cudaSuccess)
        throw std::runtime_error("Swapping failed");
}

template <class T, class U>
void MemoryManager<T, U>::swapFieldBuffers() {
    // Members and record are exchanged together, so they stay paired, and each Buffer still
    // carries its own type for release.
    std::swap(DeviceFields, DeviceFieldBuffer);
    std::swap(hostPtr.fields, hostPtr.fieldBuffer);
    if (!devicePTR ||
        device::cleared(cudaMemcpy(devicePTR, &hostPtr, sizeof(hostPtr), cudaMemcpyHostToDevice)) != cudaSuccess)
        throw std::runtime_error("Swapping failed");
}

template <class T, class U>
void* MemoryManager<T, U>::getDeviceFieldData() {
    return DeviceFields.data;
}

template <class T, class U>
void* MemoryManager<T, U>::getHostFieldData() {
    return HostFields.data;
}

template <class T, class U>
void MemoryManager<T, U>::swapDevicePointers() {}

template <class T, class U>
template <class V>
void MemoryManager<T, U>::_alloc(unsigned long long size, Buffer<V>& buffer) {
    if (buffer.type == DeviceAsync) throw std::runtime_error("CudaMallocAsync not implemented");
    // The byte count is checked for overflow before any allocation is attempted.
    const unsigned long long bytes = checkedBytes(size, sizeof(V), "an allocation");
    void* p = nullptr;
    cudaError_t status = cudaSuccess;
    // Any type other than the two host kinds is allocated as device memory.
    switch (buffer.type) {
        case HostGeneric:
            p = std::malloc(bytes);
            status = p ? cudaSuccess : cudaErrorMemoryAllocation;
            break;
        case HostPinned: status = cudaHostAlloc(&p, bytes, 0); break;
        default: status = cudaMalloc(&p, bytes); break;
    }
    if (status != cudaSuccess) p = nullptr;
    buffer.data = static_cast<V*>(p);
    buffer.size = size;  // element count, unlike allocateBuffer
    // Only DevicePure counts toward the device total; both host kinds count as host.
    if (buffer.type == DevicePure)
        alloc_stack_device += bytes;
    else
        alloc_stack_host += bytes;
    log_memory(buffer.type, static_cast<long>(size), cudaGetErrorString(status), status == cudaSuccess);
    if (status != cudaSuccess) throw std::runtime_error("allocating memory failed.");
}

template <class T, class U>
void MemoryManager<T, U>::log_memory(memoryType&, long size, const char* message, bool) {
    // Below level 3 nothing is logged. bytes >> 30 gives whole GiB, so small arrays print 0:
    // 1,000,000 float4 elements are 16,000,000 bytes, which shift down to 0.
    if (logging_level <= 2) return;
    const unsigned long long bytes = static_cast<unsigned long long>(size) * sizeof(U);
    memLog->info("| {:<{}} | {:>{}d} GB|", message, col1_width, bytes >> 30, col2_width);
}

// Only these scalar and vector pairs are compiled: a group is 4 float4 vectors of 16 floats or 8
// double4_32a vectors of 32 doubles.
template class MemoryManager<float, float4>;
template class MemoryManager<double, double4_32a>;
template void MemoryManager<float, float4>::_alloc<float4>(unsigned long long, Buffer<float4>&);
template void MemoryManager<double, double4_32a>::_alloc<double4_32a>(unsigned long long, Buffer<double4_32a>&);
