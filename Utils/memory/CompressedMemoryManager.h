// The compressed lattice layout of 2-D runs: one population plane per velocity
// and population (2N planes), 2k staging planes into which the step kernel and
// the streaming passes write the populations that move, two stacks of seven
// field planes (read copy and write copy), the boundary mask and the boundary
// normals. Every plane has a host twin. Exchanges swap pointers, never data,
// and upload the device pointer table after each exchange.
#pragma once

#include <spdlog/spdlog.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Utils/memory/MemoryBase.h"
#include "Utils/solver_typedefs.h"
#include "platform/device_support.h"

class CommandBuffer;
class SettingsConfig;

// The memory log of the compressed layout ("memory.log" in the logging
// folder), created on first use; the manager and a set-up that refuses a
// lattice before building one both write it. A file that cannot be opened is
// reported with the logging folder's key.
std::shared_ptr<spdlog::logger> compressedMemoryLog(const SettingsConfig& settings);

template <class T, class U, int N, int k>
class CompressedMemoryManager : public MemoryBase {
    static_assert(k > 0 && (N - 1) % k == 0, "the staging width must divide the number of moving velocities");

public:
    std::int64_t texture_size = 0;   // lattice cells
    std::int64_t texture_size4 = 0;  // length of one plane in vectors of U
    CommandBuffer* command_buffer = nullptr;
    std::string separator;
    std::int32_t buffer_start = 1;  // first velocity of the next staging exchange
    std::shared_ptr<spdlog::logger> log;
    SystemVariables<U, N, k> deviceVariables{};  // host image of the device pointer table
    SystemVariables<U, N, k> hostVariables{};    // the host twins
    SystemVariables<U, N, k>* deviceVariablePointer = nullptr;  // the pointer table, owned by table_

    // Device bytes the layout allocates for a lattice of `cells` cells: the
    // pointer table, 2N population and 2k staging planes, two field stacks and
    // the boundary mask (the normals, 8 bytes per listed normal, are not
    // counted). Saturates at the largest 64-bit value.
    static std::uint64_t deviceBytes(std::uint64_t cells);
    // Host bytes of the host twins likewise (every plane but the pointer table).
    static std::uint64_t hostBytes(std::uint64_t cells);

    // Builds the whole layout from the settings and case in the command buffer:
    // allocates every plane, reads the boundary files, logs the buffer table to
    // "memory.log" in the logging folder. On failure everything allocated so far
    // is released before the exception leaves.
    explicit CompressedMemoryManager(CommandBuffer& command_buffer);
    ~CompressedMemoryManager() override;

    // Exchanges the field stacks (through the virtual slot), then returns the
    // GPU address of the pointer table.
    void* getDevicePointer() override;
    // One staging exchange: staging planes i <-> population planes buffer_start + i
    // (f and g), then buffer_start += k and the table is uploaded. A call that would
    // pass velocity N - 1 before swapDevicePointers resets the counter throws.
    void swapBuffers() override;
    void* getDeviceFieldData() override;
    void* getHostFieldData() override;
    // Exchanges the two field stacks, uploads the table, resets buffer_start to 1.
    void swapDevicePointers() override;

private:
    void _load_config();
    void _initialize();
    void _logBuffers();
    void _upload();
    void _releaseAll() noexcept;

    device::DeviceArray<SystemVariables<U, N, k>> table_;
};

// The per-plane length of the compressed layout in vectors of U for `cells`
// lattice cells: 4 * (cells / 16 + 1) float4 or 8 * (cells / 32 + 1) double4,
// so that a plane always holds at least cells + 1 scalars.
template <class T>
constexpr std::int64_t compressedPlaneVectors(std::int64_t cells) {
    return static_cast<std::int64_t>(sizeof(T)) * (cells / static_cast<std::int64_t>(4 * sizeof(T)) + 1);
}
