/*
 * Allocates, clears and frees typed buffers by their memoryType. Byte counts are checked for
 * 64-bit overflow, and failures become std::runtime_error messages that name the kind of memory.
 * allocateBuffer stores the byte count in buffer.size, which lets zeroBuffer clear the whole
 * array, and releaseBuffer picks the free call that matches the type and then empties the buffer.
 * Helpers turn runtime memory kinds and memory types into text, and unsupportedPlacement checks
 * the settings' four placements before anything is allocated.
 */
#include "Utils/memory/allocator.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include "Utils/Configuration/SettingsConfig.h"
#include "Utils/Console/escape.h"
#include "platform/device_support.h"

unsigned long long checkedProduct(unsigned long long a, unsigned long long b, const char* what) {
    unsigned long long r = 0;
    // __builtin_mul_overflow returns true when the product does not fit, so r is used only when it
    // is exact; 2^32 x 2^32 throws.
    if (__builtin_mul_overflow(a, b, &r))
        throw std::runtime_error(std::string("Size of ") + what + " overflows 64 bits (" + std::to_string(a) + " x " +
                                 std::to_string(b) + ")");
    return r;
}

// The same test as checkedProduct, under a name that marks a byte count.
unsigned long long checkedBytes(unsigned long long count, unsigned long long elementSize, const char* what) {
    return checkedProduct(count, elementSize, what);
}

const char* memoryKindName(int type) {
    switch (type) {
        // The values follow the runtime's cudaMemoryType numbering.
        case 0: return "Unregistered";
        case 1: return "Host";
        case 2: return "Device";
        case 3: return "Managed";
        default: return "Unknown";
    }
}

std::string unsupportedPlacement(const SettingsConfig& settings, const bool (&used)[4]) {
    static const char* const keys[4] = {"memory.buffers.host.fields", "memory.buffers.host.distributions",
                                        "memory.buffers.device.fields", "memory.buffers.device.distributions"};
    // Only the first unsupported placement is reported, in key order, and an array the mode does
    // not allocate is ignored even when set to DeviceAsync.
    for (int i = 0; i < 4; ++i) {
        if (used[i] && settings.buffer_types[i] == DeviceAsync) {
            return std::string("CudaMallocAsync not implemented: ") + keys[i] + " = \"DeviceAsync\" in settings file " +
                   text::quoted(settings.source_path) +
                   " (asynchronous allocation is not provided; use DevicePure for device buffers and HostPinned or "
                   "HostGeneric for host buffers)";
        }
    }
    return {};
}

const char* memoryTypeText(memoryType type) {
    switch (type) {
        case HostGeneric: return "host";
        case HostPinned: return "pinned host";
        case DevicePure: return "device";
        case DeviceAsync: return "device (asynchronous)";
    }
    return "unknown";
}

template <class T>
void allocateBuffer(unsigned long long size, Buffer<T>& buffer) {
    // DeviceAsync is refused before the buffer is touched, so its data and size stay as they were.
    if (buffer.type == DeviceAsync) throw std::runtime_error("CudaMallocAsync not implemented");
    unsigned long long bytes = 0;
    if (__builtin_mul_overflow(size, static_cast<unsigned long long>(sizeof(T)), &bytes))
        throw std::runtime_error(fmt::format("cudaErrorMemoryAllocation: {} elements of {} bytes of {} memory "
                                             "overflow 64 bits",
                                             size, sizeof(T), memoryTypeText(buffer.type)));

    void* p = nullptr;
    // status starts as a failure, so a type outside the three handled ones reaches the error below
    // without allocating.
    cudaError_t status = cudaErrorMemoryAllocation;
    switch (buffer.type) {
        case HostGeneric:
            p = std::malloc(bytes);
            status = p ? cudaSuccess : cudaErrorMemoryAllocation;
            break;
        case HostPinned:
            status = cudaHostAlloc(&p, bytes, 0);
            break;
        case DevicePure:
            status = cudaMalloc(&p, bytes);
            break;
        default:
            break;  // not a memory type: refused below
    }
    if (status != cudaSuccess) p = nullptr;  // never keep what a failed call left behind
    buffer.data = static_cast<T*>(p);
    // size records bytes, not elements: 1000 float4 elements store 16000.
    buffer.size = bytes;
    // The runtime keeps the failure as its last error; it is reported here.
    if (device::cleared(status) != cudaSuccess)
        throw std::runtime_error(fmt::format("cudaErrorMemoryAllocation: {} bytes of {} memory could not be "
                                             "allocated ({})",
                                             bytes, memoryTypeText(buffer.type), cudaGetErrorString(status)));
}

template <class T>
void allocateBuffer(unsigned long long size, Buffer<T>& buffer, std::string_view what) {
    try {
        // Only std::runtime_error is wrapped again with the array's name; other exceptions pass
        // through.
        allocateBuffer(size, buffer);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(fmt::format("Allocating {} failed: {}", what, e.what()));
    }
}

template <class T>
BufferInfo getBufferInfo(Buffer<T>& buff) {
    BufferInfo info{};
    cudaError_t status = cudaPointerGetAttributes(&info.attributes, buff.data);
    if (status != cudaSuccess) throw std::runtime_error(cudaGetErrorString(status));
    info.name = memoryKindName(static_cast<int>(info.attributes.type));
    return info;
}

template <class T>
void releaseBuffer(Buffer<T>& buffer) noexcept {
    // Null data means the buffer was never allocated or was already released.
    if (!buffer.data) return;
    switch (buffer.type) {
        case HostGeneric: std::free(buffer.data); break;
        case HostPinned: cudaFreeHost(buffer.data); break;
        case DevicePure:
        case DeviceAsync: cudaFree(buffer.data); break;
    }
    // Emptying the buffer after the free makes a second call do nothing, which _releaseAll relies
    // on.
    buffer.data = nullptr;
    buffer.size = 0;
}

template <class T>
void zeroBuffer(Buffer<T>& buffer) {
    if (!buffer.data || buffer.size == 0) return;
    // Device types are cleared with cudaMemset, and the host types with memset.
    if (buffer.type == DevicePure || buffer.type == DeviceAsync) {
        cudaError_t s = cudaMemset(buffer.data, 0, buffer.size);
        if (s != cudaSuccess) throw std::runtime_error(cudaGetErrorString(s));
    } else {
        std::memset(static_cast<void*>(buffer.data), 0, buffer.size);
    }
}

// Only these element types link, and Vec2<float> has allocation and release but no clear.
template void allocateBuffer<double4_32a>(unsigned long long, Buffer<double4_32a>&);
template void allocateBuffer<double4_32a>(unsigned long long, Buffer<double4_32a>&, std::string_view);
template void allocateBuffer<float4>(unsigned long long, Buffer<float4>&);
template void allocateBuffer<float4>(unsigned long long, Buffer<float4>&, std::string_view);
template void allocateBuffer<int>(unsigned long long, Buffer<int>&);
template void allocateBuffer<int>(unsigned long long, Buffer<int>&, std::string_view);
template void allocateBuffer<Vec2<float>>(unsigned long long, Buffer<Vec2<float>>&);
template void allocateBuffer<Vec2<float>>(unsigned long long, Buffer<Vec2<float>>&, std::string_view);

template BufferInfo getBufferInfo<double4_32a>(Buffer<double4_32a>&);
template BufferInfo getBufferInfo<float4>(Buffer<float4>&);

template void releaseBuffer<double4_32a>(Buffer<double4_32a>&) noexcept;
template void releaseBuffer<float4>(Buffer<float4>&) noexcept;
template void releaseBuffer<int>(Buffer<int>&) noexcept;
template void releaseBuffer<Vec2<float>>(Buffer<Vec2<float>>&) noexcept;

template void zeroBuffer<double4_32a>(Buffer<double4_32a>&);
template void zeroBuffer<float4>(Buffer<float4>&);
template void zeroBuffer<int>(Buffer<int>&);
