// The 2-D model on the full layout (`Variables`): population plane q of f at
// element q * P + n of `dist`, of g at (49 + q) * P + n; `distBuffer` is a
// second complete copy that receives every streamed value, so one launch does
// collision and streaming of all 49 velocities. Element indexes are 64-bit.
//
// Field planes (element p * P + n of `fields` / `fieldBuffer`; `planeFull` and
// `plane` in lattice_layout.h):
//   Pressure  4 rho theta * density * temperature * gas constant (gas variables)
//   Mach      Mach number |u| / sqrt(1.4 theta)
//   Density, Vx, Vy, Temperature as on the compressed layout
//   Cache     multiplier cache: double build all four halves in one 64-bit word;
//             float build (lambda0, lambda1) in Cache and (lambda2, lambda3) in Cache + 1
// Pressure and Mach number take the compressed layout's cache planes, so the
// cache has planes of its own.
#pragma once

#include <cstdint>
#include <cstdio>

#include "Simulation/Physics/GPU/model/constants/constants.h"
#include "Simulation/Physics/GPU/model/entropy/entropy.h"
#include "Simulation/Physics/GPU/model/equilibrium/equilibrium.h"
#include "Simulation/Physics/GPU/model/generics/generics.h"
#include "Simulation/Physics/GPU/model/generics/moments.h"
#include "Simulation/Physics/GPU/model/generics/types.h"
#include "Simulation/Physics/GPU/model/linalg/device_math.h"
#include "Utils/physics_typedefs.h"
#include "Utils/solver_typedefs.h"
#include "platform/device_api.h"

// Element `plane` * P + n.
__host__ __device__ inline std::uint64_t fullIndex(int plane, std::uint64_t P, unsigned n) {
    return static_cast<std::uint64_t>(plane) * P + n;
}

// The multiplier cache of a full-layout field array.
template <class U>
__device__ inline storage_scalar_t<U>* multiplierCache(const Buffer<U>& planes, std::uint64_t P) {
    return planeOf(planes) + fullIndex(planeFull::Cache, P, 0);
}

// Moments of cell n from its 49 f and 49 g planes (same formulas as the
// compressed layout's form).
template <class T, class U>
__device__ inline void getCellPropertiesDual(const Variables<U, U>* vars, Properties<T>& props, unsigned n,
                                             std::uint64_t P) {
    const storage_scalar_t<U>* dist = planeOf(vars->dist);
    model_detail::cellMoments<false>(props, [&](int q) { return dist[fullIndex(q, P, n)]; },
                                     [&](int q) { return dist[fullIndex(Pipeline2D::Q + q, P, n)]; });
}

// Copies f and g of cell n (all 49 velocities) into fOut and gOut.
template <class T, class U>
__device__ inline void getCellProperties_shiftedDual(T (&fOut)[Pipeline2D::Q], T (&gOut)[Pipeline2D::Q],
                                                     const Variables<U, U>* vars, unsigned n, std::uint64_t P) {
    const storage_scalar_t<U>* dist = planeOf(vars->dist);
MODEL_UNROLL
    for (int q = 0; q < Pipeline2D::Q; ++q) {
        fOut[q] = static_cast<T>(dist[fullIndex(q, P, n)]);
        gOut[q] = static_cast<T>(dist[fullIndex(Pipeline2D::Q + q, P, n)]);
    }
}

// Writes the pressure (formed in double precision from the density,
// temperature and gas-constant entries of the gas variables), Mach number,
// density, x velocity, y velocity and temperature planes of cell n of a
// full-layout field array.
template <class T, class U>
__device__ inline void stage_fields(const Buffer<U>& planes, const Properties<T>& props, unsigned n, std::uint64_t P,
                                    const SolverParams* params) {
    using S = storage_scalar_t<U>;
    S* F = planeOf(planes);
    const double* gas = params->var;
    const double pressure = 4.0 * static_cast<double>(props.rho) * static_cast<double>(props.theta) *
                            gas[Density] * gas[Temperature] * gas[GasConstant];
    const T speed = model_math::sqrtT(props.ux * props.ux + props.uy * props.uy);
    const T mach = speed / model_math::sqrtT(static_cast<T>(Pipeline2D::kGamma) * props.theta);
    F[fullIndex(planeFull::Pressure, P, n)] = static_cast<S>(pressure);
    F[fullIndex(planeFull::Mach, P, n)] = static_cast<S>(mach);
    F[fullIndex(plane::Density, P, n)] = static_cast<S>(props.rho);
    F[fullIndex(plane::Vx, P, n)] = static_cast<S>(props.ux);
    F[fullIndex(plane::Vy, P, n)] = static_cast<S>(props.uy);
    F[fullIndex(plane::Temperature, P, n)] = static_cast<S>(props.theta);
}

// Loads f and g of cell n, evaluates feq (constant weights) from lambda and
// returns x = 0.999 x the largest path length along feq - f keeping every
// population non-negative, y = max |feq - f| / feq.
template <class T, class U>
__device__ inline Vec3<T> evalEquilibrium(T (&fOut)[Pipeline2D::Q], T (&gOut)[Pipeline2D::Q],
                                          T (&feqOut)[Pipeline2D::Q], const T (&lambda)[4], const Variables<U, U>* vars,
                                          const Properties<T>& props, unsigned n, std::uint64_t P) {
    const storage_scalar_t<U>* dist = planeOf(vars->dist);
    return model_detail::evaluateWithBound(
        fOut, feqOut,
        [&](int q) {
            fOut[q] = static_cast<T>(dist[fullIndex(q, P, n)]);
            gOut[q] = static_cast<T>(dist[fullIndex(Pipeline2D::Q + q, P, n)]);
        },
        [&](int q) { return _equilibriumFunction(lambda, props, q); });
}

// The same statistics for the given f, without loading anything.
template <class T>
__device__ inline Vec3<T> evalEquilibriumNOLOAD(const T (&f)[Pipeline2D::Q], T (&feqOut)[Pipeline2D::Q],
                                                const T (&lambda)[4], const Properties<T>& props) {
    return model_detail::evaluateWithBound(f, feqOut, [](int) {},
                                           [&](int q) { return _equilibriumFunction(lambda, props, q); });
}

namespace model_detail {

// Writes f and g of every velocity q, value(q, f, g), into `distBuffer` at the
// cell that q streams to from (x, y) under the clipped rule: dropped when x
// leaves the lattice, y wrapped once (|cy| <= 3 <= H). The shifted coordinate
// is formed in integers, which equals the compute-precision sum the edge and
// inside cells are described with wherever a float holds the coordinate exactly.
template <class T, class U, class Value>
__device__ inline void streamAll(const Variables<U, U>* vars, unsigned x, unsigned y, dim3 grid, std::uint64_t P,
                                 Value value) {
    using S = storage_scalar_t<U>;
    S* out = planeOf(vars->distBuffer);
MODEL_UNROLL
    for (int q = 0; q < Pipeline2D::Q; ++q) {
        unsigned target = 0;
        if (!stagingTarget<false, T>(q, x, y, grid, target)) continue;
        S fv, gv;
        value(q, fv, gv);
        out[fullIndex(q, P, target)] = fv;
        out[fullIndex(Pipeline2D::Q + q, P, target)] = gv;
    }
}

}  // namespace model_detail

// Regular cells: f + omega (feq - f) and g + omega (c_g feq - g) in the compute
// precision, streamed into `distBuffer`.
template <class T, class U>
__device__ inline void streamDual(const T (&f)[Pipeline2D::Q], const T (&g)[Pipeline2D::Q],
                                  const T (&feq)[Pipeline2D::Q], const Properties<T>& props,
                                  const Variables<U, U>* vars, scalar_arg_t<T> omega, unsigned x, unsigned y, dim3 grid,
                                  std::uint64_t P) {
    using S = storage_scalar_t<U>;
    const T cg = model_detail::gShift(props);
    const T w = omega;
    model_detail::streamAll<T>(vars, x, y, grid, P, [&](int q, S& fv, S& gv) {
        fv = static_cast<S>(model_detail::relax(f[q], feq[q], w));
        gv = static_cast<S>(model_detail::relax(g[q], cg * feq[q], w));
    });
}

// Band cells: the same relaxation of the given arrays, formed in double precision.
template <class T, class U>
__device__ inline void streamDual1(const T (&f)[Pipeline2D::Q], const T (&g)[Pipeline2D::Q],
                                   const T (&feq)[Pipeline2D::Q], const Properties<T>& props,
                                   const Variables<U, U>* vars, double omega, unsigned x, unsigned y, dim3 grid,
                                   std::uint64_t P) {
    using S = storage_scalar_t<U>;
    const double cg = static_cast<double>(model_detail::gShift(props));
    model_detail::streamAll<T>(vars, x, y, grid, P, [&](int q, S& fv, S& gv) {
        const double eq = static_cast<double>(feq[q]);
        fv = static_cast<S>(model_detail::relax(static_cast<double>(f[q]), eq, omega));
        gv = static_cast<S>(model_detail::relax(static_cast<double>(g[q]), cg * eq, omega));
    });
}

// Edge columns: the given f and g unchanged.
template <class T, class U>
__device__ inline void stream_nocollision(const T (&f)[Pipeline2D::Q], const T (&g)[Pipeline2D::Q],
                                          const Variables<U, U>* vars, unsigned x, unsigned y, dim3 grid,
                                          std::uint64_t P) {
    using S = storage_scalar_t<U>;
    model_detail::streamAll<T>(vars, x, y, grid, P, [&](int q, S& fv, S& gv) {
        fv = static_cast<S>(f[q]);
        gv = static_cast<S>(g[q]);
    });
}

// Cells inside a body: the callers pass f filled with not-a-number and a
// not-a-number state; f_q and c_g f_q are streamed (not-a-number).
template <class T, class U>
__device__ inline void stream_basic_slipBoundary(const T (&f)[Pipeline2D::Q], const Properties<T>& props,
                                                 const Variables<U, U>* vars, unsigned x, unsigned y, dim3 grid,
                                                 std::uint64_t P) {
    using S = storage_scalar_t<U>;
    const T cg = model_detail::gShift(props);
    model_detail::streamAll<T>(vars, x, y, grid, P, [&](int q, S& fv, S& gv) {
        fv = static_cast<S>(f[q]);
        gv = static_cast<S>(cg * f[q]);
    });
}

// Relaxation factor of the full-layout step (beta, trigger and trigger3 from
// params, constant reciprocal weights). A cell whose positivity bound limits
// alpha below 2 prints its index. The root search is the dynamic-weight
// form's (Newton from alphaMax within [0.001, alphaMax], bisection towards
// 0.001 as its fallback and, in the debug instance, alone) with the constant
// reciprocal weights.
template <bool debug = false, class T>
__device__ inline Vec2<T> relaxEntropyBS(const Properties<T>& props, const Vec3<T>& R, const T (&f)[Pipeline2D::Q],
                                         const T (&feq)[Pipeline2D::Q], scalar_arg_t<T> unused,
                                         const SolverParams* params, unsigned n) {
    (void)props;
    (void)unused;
    const T beta = static_cast<T>(params->beta);
    const T trigger3 = static_cast<T>(params->trigger3);
    const T alphaMax = model_math::minT(R.x, static_cast<T>(2) / beta);
    if (alphaMax < static_cast<T>(2)) {
        printf("%d \n", static_cast<int>(n));
        return Vec2<T>{alphaMax * trigger3, 0};
    }
    if (model_math::absT(R.y) < static_cast<T>(params->trigger))
        return Vec2<T>{R.x < static_cast<T>(2) ? alphaMax : static_cast<T>(2), 0};

    const Vec3<T> cv = checkValidity(f, feq, R.x, static_cast<T>(0));
    const T s1 = cv.y;
    const T s2 = cv.z;
    if ((s1 < 0 && s2 < 0) || (s1 > 0 && s2 > 0) || (s1 > 0 && s2 < 0)) return Vec2<T>{alphaMax, 0};

    auto winv = [](int q) { return Pipeline2D::weightInverse<T>(q); };
    T root;
    if constexpr (debug) {
        root = model_detail::bisectionImpl(f, feq, alphaMax, cv, static_cast<T>(0.001), winv).x;
    } else {
        root = model_detail::newtonStepImpl(f, feq, alphaMax, cv, winv).x;
    }
    return Vec2<T>{root * trigger3, 0};
}
