// Cell moments, field planes and the half-precision multiplier cache.
//
// Field planes (element p * P + n of `fields` / `fieldBuffer`): the names of
// `plane` in lattice_layout.h. The multiplier cache: float build
// (lambda0, lambda1) as two halves in one 32-bit word of plane::Cache and
// (lambda2, lambda3) in plane::CacheHigh; double build all four halves in one
// 64-bit word of plane::Cache.
#pragma once

#include <cstdint>

#include "Simulation/Physics/GPU/model/constants/constants.h"
#include "Simulation/Physics/GPU/model/generics/types.h"
#include "Simulation/Physics/GPU/model/linalg/device_math.h"
#include "Utils/physics_typedefs.h"
#include "Utils/solver_typedefs.h"
#include "platform/device_api.h"

// Element index plane * P + n in 64-bit arithmetic (a: cell index, b: plane, c: plane size).
__host__ __device__ inline std::int64_t address64(std::int32_t a, std::int32_t b, std::int32_t c) {
    return static_cast<std::int64_t>(b) * static_cast<std::int64_t>(c) + static_cast<std::int64_t>(a);
}

// Threads 0 to N-1 of a block fill the block's shared pointer tables of the f
// and g population planes (N entries each); call before the block barrier.
template <class S, class U, int N, int k>
__device__ inline void loadPlaneTables(const SystemVariables<U, N, k>* var, S** fPlanes, S** gPlanes, unsigned t) {
    if (t < N) {
        fPlanes[t] = planeOf(var->dist[t]);
        gPlanes[t] = planeOf(var->dist[N + t]);
    }
}

// Threads 0 to k-1 fill the shared pointer tables of the k f and k g staging
// planes (k entries each).
template <class S, class U, int N, int k>
__device__ inline void loadStagingTables(const SystemVariables<U, N, k>* var, S** fStaging, S** gStaging, unsigned t) {
    if (t < k) {
        fStaging[t] = planeOf(var->distBuffer[t]);
        gStaging[t] = planeOf(var->distBuffer[k + t]);
    }
}

namespace model_detail {
// Moments of one cell from its 49 f values fAt(q) and 49 g values gAt(q), each
// returned in the storage type. With debug set, every loaded f value is
// checked (infinity, then not-a-number) and a bad one fails the launch through
// a device assertion.
template <bool debug, class T, class LoadF, class LoadG>
__device__ inline void cellMoments(Properties<T>& props, LoadF fAt, LoadG gAt) {
    using model_math::fmaT;
    T rho = 0, jx = 0, jy = 0, ef = 0;
MODEL_UNROLL
    for (int q = 0; q < Pipeline2D::Q; ++q) {
        const auto raw = fAt(q);
        if constexpr (debug) {
            DEVICE_ASSERT(!model_math::isInf(raw) && "ldg loaded inf");
            DEVICE_ASSERT(!model_math::isNaN(raw) && "ldg loaded nan");
        }
        const T fq = static_cast<T>(raw);
        const VecE<T> c = Pipeline2D::velocity<T>(q);
        rho += fq;
        jx = fmaT(fq, c.x, jx);
        jy = fmaT(fq, c.y, jy);
        ef = fmaT(fq, c.xx + c.yy, ef);
    }
    T G = 0;
MODEL_UNROLL
    for (int q = 0; q < Pipeline2D::Q; ++q) G += static_cast<T>(gAt(q));

    const T r = model_math::rcpRN(rho);
    const T ux = jx * r;
    const T uy = jy * r;
    const T kin = rho * fmaT(uy, uy, ux * ux);
    const T C = static_cast<T>(CV_DEVICE);
    props.rho = rho;
    props.ux = ux;
    props.uy = uy;
    props.E = ef + G;
    props.theta = ((ef - kin) + G) / (rho * (C + C));
}
}  // namespace model_detail

// Moments of cell n from the 49 f planes and 49 g planes (plane pointer tables).
// With debug set, every loaded f value is checked (see cellMoments).
template <bool debug = false, class T, class S, class U, int N, int k>
__device__ inline void getCellPropertiesDual(S* const* fPlanes, S* const* gPlanes, const SystemVariables<U, N, k>* vars,
                                             Properties<T>& props, unsigned n) {
    (void)vars;
    model_detail::cellMoments<debug>(props, [&](int q) { return fPlanes[q][n]; }, [&](int q) { return gPlanes[q][n]; });
}

// Copies f (dist entry q) and g (dist entry 49 + q) of cell n into fOut and gOut;
// computes no moments and leaves props unchanged.
template <class T, class U, int N, int k>
__device__ inline void getCellProperties_shiftedDual(T (&fOut)[Pipeline2D::Q], T (&gOut)[Pipeline2D::Q],
                                                     const SystemVariables<U, N, k>* vars, Properties<T>& props,
                                                     unsigned n) {
    (void)props;
MODEL_UNROLL
    for (int q = 0; q < Pipeline2D::Q; ++q) {
        fOut[q] = static_cast<T>(planeOf(vars->dist[q])[n]);
        gOut[q] = static_cast<T>(planeOf(vars->dist[Pipeline2D::Q + q])[n]);
    }
}

namespace model_detail {
__device__ inline std::uint32_t toHalfBits(float v) { return __half_as_ushort(__float2half_rn(v)); }
__device__ inline std::uint32_t toHalfBits(double v) { return toHalfBits(static_cast<float>(v)); }
__device__ inline float fromHalfBits(std::uint32_t bits) {
    return __half2float(__ushort_as_half(static_cast<unsigned short>(bits & 0xFFFFu)));
}
}  // namespace model_detail

// Reads the multipliers of cell n from a cache whose first plane starts at
// `cache` (float build: (lambda0, lambda1) there, (lambda2, lambda3) one plane
// of P elements further; double build: all four in the first plane).
template <class T, class S>
__device__ inline void getMultipliers(const S* cache, T (&lambda)[4], unsigned n, std::uint64_t P) {
    if constexpr (std::is_same_v<S, float>) {
        const std::uint32_t w0 = __float_as_uint(cache[n]);
        const std::uint32_t w1 = __float_as_uint(cache[P + n]);
        lambda[0] = static_cast<T>(model_detail::fromHalfBits(w0));
        lambda[1] = static_cast<T>(model_detail::fromHalfBits(w0 >> 16));
        lambda[2] = static_cast<T>(model_detail::fromHalfBits(w1));
        lambda[3] = static_cast<T>(model_detail::fromHalfBits(w1 >> 16));
    } else {
        (void)P;
        const std::uint64_t w = static_cast<std::uint64_t>(__double_as_longlong(cache[n]));
MODEL_UNROLL
        for (int i = 0; i < 4; ++i) {
            lambda[i] = static_cast<T>(model_detail::fromHalfBits(static_cast<std::uint32_t>(w >> (16 * i))));
        }
    }
}

// Writes the multipliers of cell n as halves (round to nearest even; the double
// build rounds to float first) into a cache laid out as for getMultipliers.
template <class T, class S>
__device__ inline void setMultipliers(S* cache, const T (&lambda)[4], unsigned n, std::uint64_t P) {
    if constexpr (std::is_same_v<S, float>) {
        const std::uint32_t w0 = model_detail::toHalfBits(lambda[0]) | (model_detail::toHalfBits(lambda[1]) << 16);
        const std::uint32_t w1 = model_detail::toHalfBits(lambda[2]) | (model_detail::toHalfBits(lambda[3]) << 16);
        cache[n] = __uint_as_float(w0);
        cache[P + n] = __uint_as_float(w1);
    } else {
        (void)P;
        std::uint64_t w = 0;
MODEL_UNROLL
        for (int i = 0; i < 4; ++i) w |= static_cast<std::uint64_t>(model_detail::toHalfBits(lambda[i])) << (16 * i);
        cache[n] = __longlong_as_double(static_cast<long long>(w));
    }
}

// The multiplier cache starts at the first field plane; the float build's
// second half of it lies one plane further (see getMultipliers above).
static_assert(plane::Cache == 0 && plane::CacheHigh == plane::Cache + 1);

// Reads the cached multipliers of cell n from the cache planes of the read copy `fields`.
template <class T, class U>
__device__ inline void getMultipliers(const Buffer<U>& fields, T (&lambda)[4], unsigned n, unsigned P) {
    getMultipliers(static_cast<const storage_scalar_t<U>*>(planeOf(fields)), lambda, n, P);
}

// Writes the multipliers of cell n into the cache planes of the write copy `fieldBuffer`.
template <class T, class U>
__device__ inline void setMultipliers(const Buffer<U>& fieldBuffer, const T (&lambda)[4], unsigned n, unsigned P) {
    setMultipliers(planeOf(fieldBuffer), lambda, n, P);
}

// Writes density, x velocity, y velocity and temperature of props into their
// planes of `fieldBuffer` at cell n. pair, m and params are not used.
template <class T, class U, int N, int k>
__device__ inline void stage_fields(const SystemVariables<U, N, k>* vars, const Properties<T>& props, Vec2<T> pair,
                                    unsigned n, unsigned m, dim3 grid, const SolverParams* params) {
    (void)pair;
    (void)m;
    (void)params;
    using S = storage_scalar_t<U>;
    S* planes = planeOf(vars->fieldBuffer);
    const std::int32_t cell = static_cast<std::int32_t>(n);
    const std::int32_t P = static_cast<std::int32_t>(grid.x * grid.y);
    planes[address64(cell, plane::Density, P)] = static_cast<S>(props.rho);
    planes[address64(cell, plane::Vx, P)] = static_cast<S>(props.ux);
    planes[address64(cell, plane::Vy, P)] = static_cast<S>(props.uy);
    planes[address64(cell, plane::Temperature, P)] = static_cast<S>(props.theta);
}
