// The memory-manager interface the controller talks to, and its shared state.
#pragma once

#include <cstdint>

#include "Utils/solver_typedefs.h"

class MemoryBase {
public:
    struct Params {
        std::int32_t x = 0;
        std::int32_t y = 0;
        std::int32_t n_fields = 0;
        std::int32_t n_dist = 0;
        bool buffered = false;
    };
    struct BufferTypes {
        memoryType fields = HostPinned;
        memoryType dist = HostPinned;
    };

    Params params;      // lattice size and plane counts (full layout)
    BufferTypes types;  // declared; written by no manager
    initMode mode = Device;
    std::int32_t logging_level = 0;
    std::uint64_t field_size = 0;  // plane lengths of the full layout, in vectors
    std::uint64_t dist_size = 0;
    std::uint64_t alloc_stack_device = 0;  // running byte totals
    std::uint64_t alloc_stack_host = 0;
    bool initialized = false;
    bool loaded = false;

    MemoryBase() = default;
    MemoryBase(const MemoryBase&) = delete;
    MemoryBase& operator=(const MemoryBase&) = delete;
    virtual ~MemoryBase() = default;

    virtual void* getDevicePointer() = 0;
    virtual void swapBuffers() = 0;
    virtual void* getDeviceFieldData() = 0;
    virtual void* getHostFieldData() = 0;
    virtual void swapDevicePointers() = 0;
};
