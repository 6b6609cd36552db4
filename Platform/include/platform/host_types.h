// Vector types, qualifiers and half precision of the host device layer (cpu build).
// Kernel sources written for the GPU compile against these names unchanged.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <math.h>

#define __host__
#define __device__
#define __global__
#define __constant__
// Adds the GCC/Clang always_inline attribute on top of inline, so helpers marked with it are
// inlined on the host build too.
#define __forceinline__ inline __attribute__((always_inline))
// Variadic and expands to nothing, so any bounds a kernel gives are dropped unchecked.
#define __launch_bounds__(...)
// Block shared storage: one block runs on a worker thread at a time and all of
// its threads (plain loop or fibers) run on that worker, so per-worker static
// storage is per-block storage.
#define __shared__ static thread_local

struct uint3 {
    unsigned int x, y, z;
};

struct dim3 {
    unsigned int x, y, z;
    // Every default is 1, so dim3(256) means 256 x 1 x 1 and dim3() a single thread or block.
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
    // Both conversions are implicit, so a uint3 index and a dim3 shape pass for each other.
    constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
    constexpr operator uint3() const { return uint3{x, y, z}; }
};

struct int2 { int x, y; };
struct int4 { int x, y, z, w; };
struct uint2 { unsigned int x, y; };
struct alignas(8) float2 { float x, y; };
struct alignas(16) float4 { float x, y, z, w; };
struct alignas(16) double2 { double x, y; };
// The one 4-double storage type of both builds (32-byte aligned).
struct alignas(32) double4_32a { double x, y, z, w; };

inline constexpr int2 make_int2(int x, int y) { return {x, y}; }
inline constexpr float2 make_float2(float x, float y) { return {x, y}; }
inline constexpr float4 make_float4(float x, float y, float z, float w) { return {x, y, z, w}; }
inline constexpr double2 make_double2(double x, double y) { return {x, y}; }
inline constexpr double4_32a make_double4_32a(double x, double y, double z, double w) { return {x, y, z, w}; }
inline constexpr uint3 make_uint3(unsigned x, unsigned y, unsigned z) { return {x, y, z}; }

// ---------------------------------------------------------------------------
// IEEE binary16 with exact round-to-nearest-even conversions.
struct __half {
    // Raw binary16 bits: sign in bit 15, biased exponent (bias 15) in bits 10 to 14, mantissa in
    // bits 0 to 9.
    std::uint16_t __x;
    __half() = default;
    __half(float f);
    __half(double d);
    operator float() const;
};

namespace device_detail {
inline std::uint32_t floatBits(float f) { std::uint32_t u; std::memcpy(&u, &f, 4); return u; }
inline float bitsFloat(std::uint32_t u) { float f; std::memcpy(&f, &u, 4); return f; }

// float -> binary16, round to nearest even, overflow to infinity, subnormals kept.
inline std::uint16_t floatToHalfBits(float f) {
    const std::uint32_t u = floatBits(f);
    // Moves the float sign from bit 31 to bit 15; it is ORed into every result, so zeros,
    // infinities and NaNs keep their sign.
    const std::uint32_t sign = (u >> 16) & 0x8000u;
    const std::uint32_t absu = u & 0x7FFFFFFFu;
    if (absu >= 0x7F800000u) {                          // inf or NaN
        if (absu == 0x7F800000u) return static_cast<std::uint16_t>(sign | 0x7C00u);
        // A NaN keeps its top ten payload bits and gets the quiet bit 0x200, so it never comes out
        // as the infinity pattern.
        return static_cast<std::uint16_t>(sign | 0x7E00u | ((absu >> 13) & 0x3FFu));
    }
    const int exp = static_cast<int>(absu >> 23) - 127;  // unbiased exponent
    // Magnitudes of 2^16 and up overflow at once; values from 65520 up to 2^16 overflow later
    // through rounding.
    if (exp > 15) return static_cast<std::uint16_t>(sign | 0x7C00u);
    // Example: 1.0f gives exp 0 and mant 0x800000; shift 13 leaves q 0x400 with no remainder, and
    // the normal path yields (15 << 10) + 0 = 0x3C00.
    std::uint32_t mant = (absu & 0x7FFFFFu) | 0x800000u; // 24-bit significand
    int shift;                                          // bits dropped from the 24-bit significand
    std::uint32_t expField;
    if (exp >= -14) {                                   // normal half
        shift = 13;
        expField = static_cast<std::uint32_t>(exp + 15);
    } else {                                            // subnormal half (or zero)
        if (absu == 0) return static_cast<std::uint16_t>(sign);
        // Each step of exponent below -14 drops one more bit. Example: 2^-24 has exp -24, shift 23
        // and q 1, the smallest subnormal 0x0001.
        shift = 13 + (-14 - exp);
        // Such values are below 2^-25 and round to zero; this also keeps 1u << shift within 32
        // bits. Exactly 2^-25 (shift 24) is a tie and rounds to the even q 0.
        if (shift > 25) return static_cast<std::uint16_t>(sign);  // below half the smallest subnormal
        expField = 0;
        if (exp < -126) mant &= 0x7FFFFFu;               // float subnormal: no hidden bit
    }
    std::uint32_t q = mant >> shift;
    const std::uint32_t rem = mant & ((1u << shift) - 1u);
    const std::uint32_t halfway = 1u << (shift - 1);
    if (rem > halfway || (rem == halfway && (q & 1u))) ++q;
    std::uint32_t result;
    if (expField == 0) {
        result = q;                                      // may carry into the smallest normal: still correct
    } else {
        // q still holds the hidden bit 0x400, subtracted here; a rounding carry to 0x800 raises
        // the exponent. Example: 65520.0f rounds q from 0x7FF to 0x800, giving (30 << 10) + 0x400
        // = 0x7C00, infinity.
        result = (expField << 10) + (q - 0x400u);        // carry propagates into the exponent
        if (result >= 0x7C00u) result = 0x7C00u;
    }
    return static_cast<std::uint16_t>(sign | result);
}

inline float halfBitsToFloat(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t e = (h >> 10) & 0x1Fu;
    std::uint32_t m = h & 0x3FFu;
    // The mantissa moves to the top of the float's 23-bit field, so a NaN keeps its payload and
    // mantissa 0 gives infinity.
    if (e == 0x1F) return bitsFloat(sign | 0x7F800000u | (m << 13));
    if (e == 0) {
        if (m == 0) return bitsFloat(sign);
        // subnormal: m * 2^-24, exact in float
        const float v = static_cast<float>(m) * 5.9604644775390625e-8f;
        return sign ? -v : v;
    }
    // Rebiasing adds 127 - 15 = 112. Example: 0x3C00 has e 15 and m 0, giving 127 << 23 =
    // 0x3F800000, which is 1.0f.
    return bitsFloat(sign | ((e + 112u) << 23) | (m << 13));
}
}  // namespace device_detail

inline __half::__half(float f) : __x(device_detail::floatToHalfBits(f)) {}
// Double converts through float, as the GPU's double->half path the model uses.
inline __half::__half(double d) : __x(device_detail::floatToHalfBits(static_cast<float>(d))) {}
inline __half::operator float() const { return device_detail::halfBitsToFloat(__x); }

inline __half __float2half(float f) { __half h; h.__x = device_detail::floatToHalfBits(f); return h; }
inline __half __float2half_rn(float f) { return __float2half(f); }
inline float __half2float(__half h) { return device_detail::halfBitsToFloat(h.__x); }
inline unsigned short __half_as_ushort(__half h) { return h.__x; }
inline __half __ushort_as_half(unsigned short u) { __half h; h.__x = u; return h; }
// A half with bit 15 set, such as -0.0 (0x8000), gives a negative short.
inline short __half_as_short(__half h) { return static_cast<short>(h.__x); }
inline __half __short_as_half(short s) { __half h; h.__x = static_cast<std::uint16_t>(s); return h; }

// ---------------------------------------------------------------------------
// Bit casts and intrinsics.
inline unsigned int __float_as_uint(float f) { return device_detail::floatBits(f); }
inline float __uint_as_float(unsigned int u) { return device_detail::bitsFloat(u); }
inline int __float_as_int(float f) { return static_cast<int>(device_detail::floatBits(f)); }
inline float __int_as_float(int i) { return device_detail::bitsFloat(static_cast<std::uint32_t>(i)); }
inline long long __double_as_longlong(double d) { long long l; std::memcpy(&l, &d, 8); return l; }
inline double __longlong_as_double(long long l) { double d; std::memcpy(&d, &l, 8); return d; }
inline int __double2hiint(double d) { return static_cast<int>(static_cast<unsigned long long>(__double_as_longlong(d)) >> 32); }
inline int __double2loint(double d) { return static_cast<int>(static_cast<unsigned long long>(__double_as_longlong(d)) & 0xFFFFFFFFull); }
inline double __hiloint2double(int hi, int lo) {
    // lo is cast to unsigned before the OR; as a plain int a negative lo would be sign-extended
    // and set every high bit, wiping out hi.
    return __longlong_as_double(static_cast<long long>((static_cast<unsigned long long>(static_cast<unsigned>(hi)) << 32) |
                                                       static_cast<unsigned>(lo)));
}

// Correctly rounded reciprocals.
inline float __frcp_rn(float x) { return 1.0f / x; }
// The host's operators, std::sqrt and std::fma are IEEE operations rounding to nearest under the
// default rounding mode.
inline double __drcp_rn(double x) { return 1.0 / x; }
inline float __fdiv_rn(float a, float b) { return a / b; }
inline double __ddiv_rn(double a, double b) { return a / b; }
inline float __fsqrt_rn(float x) { return std::sqrt(x); }
inline double __dsqrt_rn(double x) { return std::sqrt(x); }
inline float __fmaf_rn(float a, float b, float c) { return std::fma(a, b, c); }
inline double __fma_rn(double a, double b, double c) { return std::fma(a, b, c); }
// Clamp to [0, 1]; NaN gives 0.
inline float __saturatef(float x) { return x >= 1.0f ? 1.0f : (x > 0.0f ? x : 0.0f); }
inline float __fdividef(float a, float b) { return a / b; }
inline float __expf(float x) { return std::exp(x); }
inline float __logf(float x) { return std::log(x); }
inline float __powf(float a, float b) { return std::pow(a, b); }
// nearbyint follows the current rounding mode, by default nearest with ties to even: 2.5f gives 2,
// 3.5f gives 4.
inline int __float2int_rn(float x) { return static_cast<int>(std::nearbyint(x)); }
inline int __float2int_rz(float x) { return static_cast<int>(x); }
inline int __double2int_rn(double x) { return static_cast<int>(std::nearbyint(x)); }
inline float __int2float_rn(int i) { return static_cast<float>(i); }
inline float __double2float_rn(double d) { return static_cast<float>(d); }
inline float rsqrtf(float x) { return 1.0f / std::sqrt(x); }
inline double rsqrt(double x) { return 1.0 / std::sqrt(x); }
inline float __ldg(const float* p) { return *p; }
inline double __ldg(const double* p) { return *p; }
inline int __ldg(const int* p) { return *p; }
inline unsigned int __ldg(const unsigned int* p) { return *p; }
inline float4 __ldg(const float4* p) { return *p; }
inline double4_32a __ldg(const double4_32a* p) { return *p; }
// Returns a when the two compare equal or are unordered (a NaN), since only a strict b < a picks
// b.
template <class T>
inline T min(T a, T b) { return b < a ? b : a; }
// Picks b only when a < b holds, so ties and NaN comparisons return a.
template <class T>
inline T max(T a, T b) { return a < b ? b : a; }
