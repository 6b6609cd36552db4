// Precision-exact math helpers: each overload calls the function of its own
// precision, so a float expression is never silently evaluated in double.
#pragma once

#include "platform/device_api.h"

// Full unrolling of the loops over the 49 velocities (both compilers).
#if defined(__CUDACC__)
#define MODEL_UNROLL _Pragma("unroll")
#else
#define MODEL_UNROLL _Pragma("GCC unroll 64")
#endif

namespace model_math {

__host__ __device__ inline float fmaT(float a, float b, float c) { return fmaf(a, b, c); }
__host__ __device__ inline double fmaT(double a, double b, double c) { return fma(a, b, c); }

__host__ __device__ inline float expT(float x) { return expf(x); }
__host__ __device__ inline double expT(double x) { return exp(x); }

__host__ __device__ inline float logT(float x) { return logf(x); }
__host__ __device__ inline double logT(double x) { return log(x); }

__host__ __device__ inline float sqrtT(float x) { return sqrtf(x); }
__host__ __device__ inline double sqrtT(double x) { return sqrt(x); }

__host__ __device__ inline float absT(float x) { return fabsf(x); }
__host__ __device__ inline double absT(double x) { return fabs(x); }

// Larger of two values; a not-a-number argument yields the other one.
__host__ __device__ inline float maxT(float a, float b) { return fmaxf(a, b); }
__host__ __device__ inline double maxT(double a, double b) { return fmax(a, b); }
__host__ __device__ inline float minT(float a, float b) { return fminf(a, b); }
__host__ __device__ inline double minT(double a, double b) { return fmin(a, b); }

// Round half away from zero.
__host__ __device__ inline float roundT(float x) { return roundf(x); }
__host__ __device__ inline double roundT(double x) { return round(x); }

// +1 or -1 with the sign bit of s.
__host__ __device__ inline float signT(float s) { return copysignf(1.0f, s); }
__host__ __device__ inline double signT(double s) { return copysign(1.0, s); }

template <class T>
__host__ __device__ inline bool isNaN(T v) {
    return v != v;
}
template <class T>
__host__ __device__ inline bool isInf(T v) {
    return absT(v) == static_cast<T>(INFINITY);
}

// Correctly rounded reciprocals (device intrinsics; exact division on the host layer).
__device__ inline float rcpRN(float x) { return __frcp_rn(x); }
__device__ inline double rcpRN(double x) { return __drcp_rn(x); }

}  // namespace model_math
