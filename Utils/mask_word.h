// The boundary mask word, one per cell, as the mask file's reader and the
// kernels read it: bits 31-29 the cell kind, bits 23-0 the index of the cell's
// normal in the normals list, kMaskNoNormal meaning no normal; bits 28-24 are
// not read. The file holds the words as signed 32-bit integers.
#pragma once

#include <cstdint>

#include "platform/device_api.h"

inline constexpr std::uint32_t kMaskNoNormal = 0xFFFFFFu;

__host__ __device__ constexpr std::uint32_t maskKind(std::int32_t word) {
    return static_cast<std::uint32_t>(word) >> 29;
}

__host__ __device__ constexpr std::uint32_t maskNormalIndex(std::int32_t word) {
    return static_cast<std::uint32_t>(word) & kMaskNoNormal;
}
