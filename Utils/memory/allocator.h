// Buffer allocation by memory type, the pointer query behind the buffer tables,
// and the release rule every owner of an allocated buffer follows.
#pragma once

#include <string>
#include <string_view>

#include "Utils/solver_typedefs.h"

class SettingsConfig;

struct BufferInfo {
    cudaPointerAttributes attributes;  // memory kind, device ordinal, device and host pointer
    std::string name;                  // "Unregistered", "Host", "Device", "Managed" or "Unknown"
};

// Allocates `size` ELEMENTS of T in the memory `buffer.type` names; stores the
// pointer in `buffer.data` and the BYTE count in `buffer.size`. Throws
// std::runtime_error "cudaErrorMemoryAllocation: " followed by the byte count
// and the kind of memory on failure (also when the byte count does not fit 64
// bits) and "CudaMallocAsync not implemented" for DeviceAsync, before touching
// the buffer. The memory is not cleared.
template <class T>
void allocateBuffer(unsigned long long size, Buffer<T>& buffer);
// The same; a failure's text starts with "Allocating <what> failed: ".
template <class T>
void allocateBuffer(unsigned long long size, Buffer<T>& buffer, std::string_view what);

// "host", "pinned host", "device" or "device (asynchronous)".
const char* memoryTypeText(memoryType type);

// Pointer attributes and kind name of `buff.data`; throws the runtime's error
// string when the query fails.
template <class T>
BufferInfo getBufferInfo(Buffer<T>& buff);

// Name of a runtime memory kind: 0 "Unregistered", 1 "Host", 2 "Device",
// 3 "Managed", anything else "Unknown".
const char* memoryKindName(int type);

// Release rule: HostGeneric with free, HostPinned with cudaFreeHost,
// DevicePure (and DeviceAsync) with cudaFree. Releases `buffer.data` once and
// leaves the buffer empty (null data, size 0); an empty buffer is skipped.
template <class T>
void releaseBuffer(Buffer<T>& buffer) noexcept;

// Clears an allocated buffer in whatever memory its type names (cudaMemset for
// device memory); throws the runtime's error string when the clear fails.
template <class T>
void zeroBuffer(Buffer<T>& buffer);

// Element count times element size, or throws std::runtime_error naming `what`
// when the product does not fit 64 bits.
unsigned long long checkedBytes(unsigned long long count, unsigned long long elementSize, const char* what);
// a * b, or throws std::runtime_error naming `what` on overflow.
unsigned long long checkedProduct(unsigned long long a, unsigned long long b, const char* what);

// The first of the settings' buffer placements (host fields, host
// distributions, device fields, device distributions, as in
// `SettingsConfig::buffer_types`) among those marked `used` that no allocator
// provides (DeviceAsync), as "CudaMallocAsync not implemented: " followed by
// its memory.buffers key, its value and the settings file; empty when there is
// none.
std::string unsupportedPlacement(const SettingsConfig& settings, const bool (&used)[4]);
