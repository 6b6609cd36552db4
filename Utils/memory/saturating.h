// Byte counts for memory checks: a product or total past the largest 64-bit
// count stays there (no device or host has that much free), so a check
// against what is free refuses it instead of seeing a wrapped small number.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>

inline std::uint64_t saturatingProduct(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

inline std::uint64_t saturatingSum(std::initializer_list<std::uint64_t> terms) {
    std::uint64_t sum = 0;
    for (const std::uint64_t t : terms)
        if (__builtin_add_overflow(sum, t, &sum)) return std::numeric_limits<std::uint64_t>::max();
    return sum;
}
