// Exponential equilibrium of a cell: feq_q = w_q exp(l0 + l1 cx + l2 cy + l3 |c|^2)
// with the four multipliers found by Newton iteration so that feq has the cell's
// density, momentum and total energy (the energy basis |c|^2 + k theta also
// covers the second population, geq = k theta feq, k = 2 CV_DEVICE - SPACE).
//
// Four forms: fused (loads f, solves, evaluates feq and the positivity bound)
// and boundary (Newton loop only, followed by evalEquilibrium), each with the
// constant weights `ws` or the dynamic per-cell weights of the shared rows.
#pragma once

#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "Simulation/Physics/GPU/model/constants/constants.h"
#include "Simulation/Physics/GPU/model/generics/moments.h"
#include "Simulation/Physics/GPU/model/generics/types.h"
#include "Simulation/Physics/GPU/model/linalg/device_math.h"
#include "Simulation/Physics/GPU/model/linalg/linalg.h"
#include "Utils/solver_typedefs.h"
#include "platform/device_api.h"

// Iteration limits of the four forms.
inline constexpr int EQ_MAX_IT_FUSED_CONST = 200;
inline constexpr int EQ_MAX_IT_FUSED_DYN = 60;
inline constexpr int EQ_MAX_IT_BOUNDARY_CONST = 200;
inline constexpr int EQ_MAX_IT_BOUNDARY_DYN = 30;

namespace model_detail {

template <class T>
__host__ __device__ constexpr T equilibriumTolerance() {
    if constexpr (std::is_same_v<T, float>) {
        return ERR_FP32_EQUILIBRIUM;
    } else {
        return ERR_FP64_EQUILIBRIUM;
    }
}

// The 32-bit float 0.999 (0.999000013) in both precisions.
template <class T>
__host__ __device__ constexpr T boundFactor() {
    return static_cast<T>(0.999f);
}

// k theta, the energy-basis shift of the second population.
template <class T>
__device__ inline T gShift(const Properties<T>& props) {
    const T C = static_cast<T>(CV_DEVICE);
    return ((C + C) - static_cast<T>(SPACE)) * props.theta;
}

// Row index of a velocity component in the shared weight rows.
template <class T>
__device__ inline int weightRow(T c) {
    return static_cast<int>(model_math::roundT(model_math::absT(c)));
}

// Exponent l0 + l1 cx + l2 cy + l3 |c|^2 in the fixed evaluation order.
template <class T>
__device__ inline T exponentArgument(const T (&lambda)[4], const VecE<T>& c) {
    using model_math::fmaT;
    T arg = fmaT(lambda[1], c.x, lambda[2] * c.y);
    arg = arg + lambda[0];
    return fmaT(lambda[3], c.xx + c.yy, arg);
}

}  // namespace model_detail

// feq_q with the constant weights.
template <class T>
__device__ inline T _equilibriumFunction(const T (&lambda)[4], const Properties<T>& props, int q) {
    (void)props;
    const VecE<T> c = Pipeline2D::velocity<T>(q);
    return Pipeline2D::weight<T>(q) * device_exp(model_detail::exponentArgument(lambda, c));
}

// feq_q with the dynamic weights W_|cx| W_|cy| of thread t's column.
template <class T>
__device__ inline T _equilibriumFunction(const T (&lambda)[4], WeightRows<T> ws, const Properties<T>& props, int q,
                                         unsigned t) {
    (void)props;
    const VecE<T> c = Pipeline2D::velocity<T>(q);
    const T w = ws[model_detail::weightRow(c.x)][t] * ws[model_detail::weightRow(c.y)][t];
    return w * device_exp(model_detail::exponentArgument(lambda, c));
}

// Maxwell-Boltzmann multipliers of the cell's state, used when the Newton
// iteration produces not-a-number. ln rho and ln(2 pi theta) are single-precision
// logarithms in both builds; 2 pi theta is formed in double precision.
template <class T>
__device__ inline void fallbackMultipliers(const Properties<T>& props, T (&lambda)[4]) {
    const double twoPiTheta = 6.2831853071795862 * static_cast<double>(props.theta);
    const T lnRho = static_cast<T>(logf(static_cast<float>(props.rho)));
    const T lnTwoPiTheta = static_cast<T>(logf(static_cast<float>(twoPiTheta)));
    const T twoTheta = static_cast<T>(2) * props.theta;
    const T u2 = props.ux * props.ux + props.uy * props.uy;
    lambda[0] = (lnRho - lnTwoPiTheta) - u2 / twoTheta;
    lambda[1] = props.ux / props.theta;
    lambda[2] = props.uy / props.theta;
    lambda[3] = static_cast<T>(-1) / twoTheta;
}

namespace model_detail {

// One Newton step: accumulates the moments of feq(lambda) and the Jacobian with
// compensated sums, solves J d = residual and returns |d|. eq(q) gives feq_q.
template <bool cholesky, class T, class Eq>
__device__ inline T newtonDirection(const Properties<T>& props, T rhoUx, T rhoUy, Eq eq, T (&d)[4]) {
    const T kth = gShift(props);
    T s00 = 0, s01 = 0, s02 = 0, s03 = 0, s11 = 0, s12 = 0, s13 = 0, s22 = 0, s23 = 0, s33 = 0;
    T c00 = 0, c01 = 0, c02 = 0, c03 = 0, c11 = 0, c12 = 0, c13 = 0, c22 = 0, c23 = 0, c33 = 0;
MODEL_UNROLL
    for (int q = 0; q < Pipeline2D::Q; ++q) {
        const VecE<T> c = Pipeline2D::velocity<T>(q);
        const T feq = eq(q);
        const T phi3 = (c.xx + c.yy) + kth;
        const T fcx = feq * c.x;
        const T fcy = feq * c.y;
        kahanAdd(s00, c00, feq);
        kahanAdd(s01, c01, fcx);
        kahanAdd(s02, c02, fcy);
        kahanAdd(s03, c03, feq * phi3);
        kahanAdd(s11, c11, feq * c.xx);
        kahanAdd(s12, c12, feq * c.xy);
        kahanAdd(s13, c13, phi3 * fcx);
        kahanAdd(s22, c22, c.y * fcy);
        kahanAdd(s23, c23, phi3 * fcy);
        kahanAdd(s33, c33, phi3 * (phi3 * feq));
    }
    const T r[4] = {props.rho - s00, rhoUx - s01, rhoUy - s02, props.E - s03};
    const T J[4][4] = {{s00, s01, s02, s03}, {s01, s11, s12, s13}, {s02, s12, s22, s23}, {s03, s13, s23, s33}};
    if constexpr (cholesky) {
        solveCholesky(J, r, d);
    } else {
        solveLDL(J, r, d);
    }
    return model_math::sqrtT(d[0] * d[0] + d[1] * d[1] + d[2] * d[2] + d[3] * d[3]);
}

// lambda <- lambda + s d (s = 1/2 for the short steps of the dynamic forms).
template <class T>
__device__ inline void applyUpdate(T (&lambda)[4], const T (&d)[4], T s) {
    for (int i = 0; i < 4; ++i) lambda[i] = lambda[i] + s * d[i];
}

// The double-precision dynamic-weight forms solve with Cholesky, all others with LDL.
template <class T>
inline constexpr bool dynamicUsesCholesky = std::is_same_v<T, double>;

// Reports a non-finite multiplier through a device assertion (debug instances).
template <class T>
__device__ inline void ASSERT_FLOAT(T value, const char* message) {
    if (model_math::isNaN(value) || model_math::isInf(value)) {
        DEVICE_ASSERT(0 && message);
    }
}

}  // namespace model_detail

// Fused form, constant weights (regular cells of the constant-weight step).
// Loads f of cell n, runs at most 200 Newton steps from lambda (stop after the
// update once |d| is below the tolerance; a first not-a-number lambda0 restarts
// from zero, a second one from the fallback multipliers), then fills feqOut and
// returns x = 0.999 x positivity bound, y = max |f/feq - 1|, z = iteration index.
template <bool debug = false, class T, class S, class U, int N, int k>
__device__ inline Vec3<T> equilibriumGenericDualFused(S* const* fPlanes, S* const* gPlanes, T (&lambda)[4],
                                                      T (&fOut)[Pipeline2D::Q], T (&feqOut)[Pipeline2D::Q],
                                                      const SystemVariables<U, N, k>* vars, const Properties<T>& props,
                                                      unsigned n, unsigned unused) {
    (void)gPlanes;
    (void)vars;
    (void)unused;
    using model_math::isNaN;
    constexpr int Q = Pipeline2D::Q;
MODEL_UNROLL
    for (int q = 0; q < Q; ++q) fOut[q] = static_cast<T>(fPlanes[q][n]);

    const T rhoUx = props.rho * props.ux;
    const T rhoUy = props.rho * props.uy;
    const T tol = model_detail::equilibriumTolerance<T>();
    auto eq = [&](int q) { return _equilibriumFunction(lambda, props, q); };
    bool reset = false;
    bool converged = false;
    T norm = 0;
    int it = 0;
    for (; it < EQ_MAX_IT_FUSED_CONST; ++it) {
        T d[4];
        norm = model_detail::newtonDirection<false>(props, rhoUx, rhoUy, eq, d);
        const T next[4] = {lambda[0] + d[0], lambda[1] + d[1], lambda[2] + d[2], lambda[3] + d[3]};
        if (isNaN(next[0])) {
            if (!reset) {
                lambda[0] = lambda[1] = lambda[2] = lambda[3] = 0;
                reset = true;
                continue;
            }
            fallbackMultipliers(props, lambda);
        } else {
            lambda[0] = next[0];
            lambda[1] = next[1];
            lambda[2] = next[2];
            lambda[3] = next[3];
        }
        if (norm < tol) converged = true;
        if (converged) break;
    }
    if constexpr (debug) {
        model_detail::ASSERT_FLOAT(lambda[0], "multiplier is not finite after the Newton solve");
        if (it == EQ_MAX_IT_FUSED_CONST) {
            printf("INFO : Newton solver exceeded max it count. Best Error : %e  \n", static_cast<double>(norm));
        }
    }

    Vec3<T> R{static_cast<T>(1e9), 0, static_cast<T>(it)};
MODEL_UNROLL
    for (int q = 0; q < Q; ++q) {
        const T feq = eq(q);
        feqOut[q] = feq;
        const T f = fOut[q];
        const T a = -f * static_cast<T>(device::rcpApprox(static_cast<float>(feq - f)));
        if (isNaN(a)) continue;
        const T dev = model_math::absT(f / feq - static_cast<T>(1));
        if (a > 0 && a < R.x) R.x = a;
        R.y = model_math::maxT(R.y, dev);
    }
    R.x = model_detail::boundFactor<T>() * R.x;
    return R;
}

// Fused form, dynamic weights (regular cells of the dynamic-weight step).
// At most 60 Newton steps; each update is applied (at half length when
// |d| < 1e-6) and the loop stops after the update once |d| is below the
// tolerance. Returns x = 0.999 x the positivity bound min f/(f - feq) over the
// populations that relaxation decreases (feq < f; a growing population never
// turns negative), y = max |feq - f|/f over all populations, z = index.
template <class T, class S, class U, int N, int k>
__device__ inline Vec3<T> equilibriumGenericDualFused(WeightRows<T> ws, S* const* fPlanes, S* const* gPlanes,
                                                      T (&lambda)[4], T (&fOut)[Pipeline2D::Q],
                                                      T (&feqOut)[Pipeline2D::Q], const SystemVariables<U, N, k>* vars,
                                                      const Properties<T>& props, unsigned n, unsigned t) {
    (void)gPlanes;
    (void)vars;
    using model_math::isNaN;
    constexpr int Q = Pipeline2D::Q;
MODEL_UNROLL
    for (int q = 0; q < Q; ++q) fOut[q] = static_cast<T>(fPlanes[q][n]);

    const T rhoUx = props.rho * props.ux;
    const T rhoUy = props.rho * props.uy;
    const T tol = model_detail::equilibriumTolerance<T>();
    auto eq = [&](int q) { return _equilibriumFunction(lambda, ws, props, q, t); };
    int it = 0;
    for (; it < EQ_MAX_IT_FUSED_DYN; ++it) {
        T d[4];
        const T norm =
            model_detail::newtonDirection<model_detail::dynamicUsesCholesky<T>>(props, rhoUx, rhoUy, eq, d);
        const T s = norm < static_cast<T>(1e-6) ? static_cast<T>(0.5) : static_cast<T>(1);
        model_detail::applyUpdate(lambda, d, s);
        if (norm < tol) break;
    }

    Vec3<T> R{static_cast<T>(1e9), 0, static_cast<T>(it)};
MODEL_UNROLL
    for (int q = 0; q < Q; ++q) {
        const T feq = eq(q);
        feqOut[q] = feq;
        const T f = fOut[q];
        const T r = static_cast<T>(device::rcpApprox(static_cast<float>(model_math::absT(feq - f))));
        const T a = f * r;
        if (isNaN(a)) continue;
        const T dev = inverseFast(a);
        if (feq < f && a >= 0 && a < R.x) R.x = a;
        R.y = model_math::maxT(R.y, dev);
    }
    R.x = model_detail::boundFactor<T>() * R.x;
    return R;
}

// Boundary form, constant weights: at most 200 Newton steps from lambda; stops
// without updating once |d| is below the tolerance; a not-a-number multiplier
// after an update is replaced by the fallback multipliers. Returns the
// iteration index at which the loop ended.
template <class T>
__device__ inline int equilibriumGenericDual(T (&lambda)[4], const Properties<T>& props, unsigned n) {
    (void)n;
    using model_math::isNaN;
    const T rhoUx = props.rho * props.ux;
    const T rhoUy = props.rho * props.uy;
    const T tol = model_detail::equilibriumTolerance<T>();
    auto eq = [&](int q) { return _equilibriumFunction(lambda, props, q); };
    int it = 0;
    for (; it < EQ_MAX_IT_BOUNDARY_CONST; ++it) {
        T d[4];
        const T norm = model_detail::newtonDirection<false>(props, rhoUx, rhoUy, eq, d);
        if (norm < tol) break;
        model_detail::applyUpdate(lambda, d, static_cast<T>(1));
        if (isNaN(lambda[0]) || isNaN(lambda[1]) || isNaN(lambda[2]) || isNaN(lambda[3])) {
            fallbackMultipliers(props, lambda);
        }
    }
    return it;
}

// Boundary form, dynamic weights: at most 30 Newton steps; stops without
// updating once |d| < 2e-6 (float build, compared in double) or < 1e-13
// (double build); updates with |d| < 1e-6 are applied at half length.
// Returns the iteration index at which the loop ended.
template <class T>
__device__ inline int equilibriumGenericDual(T (&lambda)[4], WeightRows<T> ws, const Properties<T>& props, unsigned t) {
    const T rhoUx = props.rho * props.ux;
    const T rhoUy = props.rho * props.uy;
    auto eq = [&](int q) { return _equilibriumFunction(lambda, ws, props, q, t); };
    int it = 0;
    for (; it < EQ_MAX_IT_BOUNDARY_DYN; ++it) {
        T d[4];
        const T norm =
            model_detail::newtonDirection<model_detail::dynamicUsesCholesky<T>>(props, rhoUx, rhoUy, eq, d);
        if constexpr (std::is_same_v<T, float>) {
            if (static_cast<double>(norm) < 2e-6) break;
        } else {
            if (norm < ERR_FP64_EQUILIBRIUM) break;
        }
        const T s = static_cast<double>(norm) < 1e-6 ? static_cast<T>(0.5) : static_cast<T>(1);
        model_detail::applyUpdate(lambda, d, s);
    }
    return it;
}

namespace model_detail {
// Positivity bound and deviation of the boundary evaluation (exact divisions).
template <class T>
__device__ inline void accumulateBound(Vec3<T>& R, T f, T feq) {
    const T a = -f / (feq - f);
    if (model_math::isNaN(a)) return;
    if (a >= 0 && a < R.x) R.x = a;
    R.y = model_math::maxT(R.y, model_math::absT(feq - f) / feq);
}

// For q = 0..48: load(q) (which may fill f[q]), feqOut[q] = eq(q) and the
// bound statistics of f against feqOut.
template <class T, class Load, class Eq>
__device__ inline Vec3<T> evaluateWithBound(const T (&f)[Pipeline2D::Q], T (&feqOut)[Pipeline2D::Q], Load load, Eq eq) {
    Vec3<T> R{static_cast<T>(1e9), 0, 0};
MODEL_UNROLL
    for (int q = 0; q < Pipeline2D::Q; ++q) {
        load(q);
        feqOut[q] = eq(q);
        accumulateBound(R, f[q], feqOut[q]);
    }
    R.x = boundFactor<T>() * R.x;
    return R;
}

// Loads f and g of cell n, evaluates feq_q = eq(q) and the bound statistics.
template <class T, class U, int N, int k, class Eq>
__device__ inline Vec3<T> loadAndEvaluate(T (&fOut)[Pipeline2D::Q], T (&gOut)[Pipeline2D::Q],
                                          T (&feqOut)[Pipeline2D::Q], const SystemVariables<U, N, k>* vars, unsigned n,
                                          Eq eq) {
    return evaluateWithBound(
        fOut, feqOut,
        [&](int q) {
            fOut[q] = static_cast<T>(planeOf(vars->dist[q])[n]);
            gOut[q] = static_cast<T>(planeOf(vars->dist[Pipeline2D::Q + q])[n]);
        },
        eq);
}
}  // namespace model_detail

// Loads f (dist entry q) and g (dist entry 49 + q) of cell n and evaluates feq
// with the constant weights from lambda. The returned statistics are those of
// the dynamic-weight evaluation below; no caller needs them.
template <class T, class U, int N, int k>
__device__ inline Vec3<T> evalEquilibrium(T (&fOut)[Pipeline2D::Q], T (&gOut)[Pipeline2D::Q],
                                          T (&feqOut)[Pipeline2D::Q], const T (&lambda)[4],
                                          const SystemVariables<U, N, k>* vars, const Properties<T>& props, unsigned n,
                                          std::int64_t P) {
    (void)P;
    return model_detail::loadAndEvaluate(fOut, gOut, feqOut, vars, n,
                                         [&](int q) { return _equilibriumFunction(lambda, props, q); });
}

// As above with the dynamic weights; returns x = 0.999 x the largest path length
// along feq - f keeping every population non-negative, y = max |feq - f|/feq.
template <class T, class U, int N, int k>
__device__ inline Vec3<T> evalEquilibrium(T (&fOut)[Pipeline2D::Q], T (&gOut)[Pipeline2D::Q],
                                          T (&feqOut)[Pipeline2D::Q], const T (&lambda)[4], WeightRows<T> ws,
                                          const SystemVariables<U, N, k>* vars, const Properties<T>& props, unsigned n,
                                          std::int64_t P, unsigned t) {
    (void)P;
    return model_detail::loadAndEvaluate(fOut, gOut, feqOut, vars, n,
                                         [&](int q) { return _equilibriumFunction(lambda, ws, props, q, t); });
}
