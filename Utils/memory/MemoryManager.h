// The full lattice layout of 1-D runs (and of the 2-D full-layout path): the
// populations and the fields each as one whole array with a second copy of the
// same size, described to the kernels by the small device record `Variables`.
// Buffers are placed by the settings' allocation mode; the population pair is
// exchanged after each step, the field pair only by the 2-D full-layout step.
#pragma once

#include <spdlog/spdlog.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Utils/lattice_layout.h"
#include "Utils/memory/MemoryBase.h"
#include "Utils/physics_typedefs.h"
#include "Utils/solver_typedefs.h"
#include "platform/device_support.h"

class SettingsConfig;

// Available host memory in bytes: the "MemAvailable:" figure of a meminfo file
// (triples of key, value in kB, unit), or 0 when the file has no such line.
std::uint64_t availableHostMemory(const std::string& meminfoPath = "/proc/meminfo");

// Plane counts per cell that a model's kernels index, and the model's name for
// the refusal message.
struct LatticePlanes {
    std::int64_t distributions;
    std::int64_t fields;
    const char* model;
};
inline constexpr LatticePlanes kLatticePlanes1D{Pipeline1D::kPopulationPlanes, plane1d::Count, "the 1-D model"};
inline constexpr LatticePlanes kLatticePlanes2DFull{Pipeline2D::kPopulationPlanes, planeFull::Count,
                                                    "the 2-D full-layout model"};

// The memory log of the full layout (the settings' memory_log), created on
// first use; the manager and a set-up that refuses a lattice before building
// one both write it. A file that cannot be opened is reported with its key.
std::shared_ptr<spdlog::logger> fullLayoutMemoryLog(const SettingsConfig& settings);

template <class T, class U>
class MemoryManager : public MemoryBase {
public:
    Buffer<U> HostFields{};
    Buffer<U> DeviceFields{};       // the array handed out as the device field data
    Buffer<U> DeviceFieldBuffer{};
    Buffer<U> HostDist{};
    Buffer<U> DeviceDist{};
    Buffer<U> DeviceDistBuffer{};
    Variables<U, U> hostPtr{};      // host image of the device record
    Variables<U, U>* devicePTR = nullptr;  // the device record, owned by table_
    std::shared_ptr<spdlog::logger> memLog;
    std::string separator;
    SolverParams* paramsBuffer = nullptr;  // not used by this class
    std::int32_t operatingSystem = linux_os;

    // Allocates by the settings' mode and logs to the settings' memory log.
    // Refuses modes without device buffers (Host, Experimental) and settings
    // plane counts (lattice -> distributions, lattice -> fields) below what the
    // model's kernels index. On failure everything allocated so far is released
    // before the exception leaves.
    MemoryManager(dim3 sim, std::shared_ptr<SettingsConfig>& conf, LatticePlanes planes = kLatticePlanes1D);

    // Device bytes the layout allocates for `sim` with these settings: both
    // field arrays, both population arrays and the device record in the modes
    // that allocate them (0 for settings the manager refuses). Saturates at the
    // largest 64-bit value.
    static std::uint64_t deviceBytes(dim3 sim, const SettingsConfig& conf, LatticePlanes planes = kLatticePlanes1D);
    // Host bytes the layout allocates likewise: the host field array, and the
    // host population array in the Shared mode. Saturates likewise.
    static std::uint64_t hostBytes(dim3 sim, const SettingsConfig& conf, LatticePlanes planes = kLatticePlanes1D);
    ~MemoryManager() override;

    void* getDevicePointer() override;    // devicePTR; exchanges nothing
    void swapBuffers() override;          // exchanges the population pair in the record, uploads it
    void* getDeviceFieldData() override;  // DeviceFields
    void* getHostFieldData() override;    // HostFields
    void swapDevicePointers() override;   // nothing in this layout
    // Exchanges the two field arrays (members and record) and uploads the
    // record, so that the next step reads what this one wrote and
    // getDeviceFieldData names the fields last written. Only the 2-D
    // full-layout step calls it. Throws "Swapping failed" when the upload fails.
    void swapFieldBuffers();

    void _load_config(std::shared_ptr<SettingsConfig>& conf);
    void _getStats(std::shared_ptr<SettingsConfig>& conf);
    void _initialize(std::shared_ptr<SettingsConfig>& conf);
    void _createDevPointers();
    void _getOS();
    std::uint64_t _getRAM();
    std::uint64_t _getDRAM();
    void _getMemInfo(Buffer<U>& buff, const std::string& name);

    // Element-count allocator with running totals; nothing in the system calls it.
    template <class V>
    void _alloc(unsigned long long size, Buffer<V>& buffer);
    void log_memory(memoryType& type, long size, const char* message, bool status);

private:
    void _validate(const SettingsConfig& conf);
    void _releaseAll() noexcept;

    LatticePlanes planes_;  // what the model's kernels index
    device::DeviceArray<Variables<U, U>> table_;
};
