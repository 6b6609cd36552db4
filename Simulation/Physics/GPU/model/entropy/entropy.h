// Entropic relaxation: the factor alpha of the path f + alpha (feq - f) at which
// the discrete H-function H(p) = sum p_q ln(p_q / w_q + eps) returns to H(f),
// limited by positivity and by the case's range.
#pragma once

#include <type_traits>

#include "Simulation/Physics/GPU/model/constants/constants.h"
#include "Simulation/Physics/GPU/model/generics/types.h"
#include "Simulation/Physics/GPU/model/linalg/device_math.h"
#include "Simulation/Physics/GPU/model/linalg/linalg.h"
#include "Utils/physics_typedefs.h"
#include "Utils/solver_typedefs.h"
#include "platform/device_api.h"

inline constexpr int ENTROPY_MAX_IT_NEWTON_CONST = 25;  // updates beyond index 25 switch to bisection
inline constexpr int ENTROPY_MAX_IT_NEWTON_DYN = 100;
inline constexpr int ENTROPY_MAX_IT_BISECTION = 100;

namespace model_detail {

// Regularisers of the H-function, by operation and precision.
template <class T>
__host__ __device__ constexpr T epsValidity() {
    if constexpr (std::is_same_v<T, float>) {
        return 1e-7f;
    } else {
        return 1e-14;
    }
}
template <class T>
__host__ __device__ constexpr T epsNewtonDynamic() {
    if constexpr (std::is_same_v<T, float>) {
        return 1e-7f;
    } else {
        return static_cast<double>(1e-14f);
    }
}
template <class T>
__host__ __device__ constexpr T epsBisection() {
    return static_cast<T>(1e-14f);
}
template <class T>
__host__ __device__ constexpr T bisectionTolerance() {
    if constexpr (std::is_same_v<T, float>) {
        return ERR_FP32_BISECTION;
    } else {
        return ERR_FP64_BISECTION;
    }
}

// Reciprocal weight of velocity q from thread t's column of the shared rows
// (row = absolute velocity component, truncated).
template <class T>
__device__ inline T dynamicInverseWeight(WeightRows<T> wsInv, int q, unsigned t) {
    const VecE<T> c = Pipeline2D::velocity<T>(q);
    return wsInv[static_cast<int>(model_math::absT(c.x))][t] * wsInv[static_cast<int>(model_math::absT(c.y))][t];
}

// p ln(p winv + eps), the product-add fused.
template <class T>
__device__ inline T entropyTerm(T p, T winv, T eps) {
    return p * model_math::logT(model_math::fmaT(p, winv, eps));
}

template <class T, class Winv>
__device__ inline Vec3<T> checkValidityImpl(const T (&f)[Pipeline2D::Q], const T (&feq)[Pipeline2D::Q], T alphaProbe,
                                            Winv winv) {
    const T eps = epsValidity<T>();
    const T step = static_cast<T>(0.001);
    T H0 = 0, s1 = 0, s2 = 0;
MODEL_UNROLL
    for (int q = 0; q < Pipeline2D::Q; ++q) {
        const T w = winv(q);
        const T delta = feq[q] - f[q];
        const T hf = entropyTerm(f[q], w, eps);
        const T g = f[q] + step * delta;
        const T h = f[q] + alphaProbe * delta;
        H0 += hf;
        s1 += entropyTerm(g, w, eps) - hf;
        s2 += entropyTerm(h, w, eps) - hf;
    }
    return Vec3<T>{H0, s1, s2};
}

// Sign-tracking bisection on G(m) = H(f + m delta) - H0 between the fixed end b
// and the start point a; returns the last midpoint.
template <class T, class Winv>
__device__ inline Vec2<T> bisectionImpl(const T (&f)[Pipeline2D::Q], const T (&feq)[Pipeline2D::Q], T start,
                                        const Vec3<T>& cv, T fixedEnd, Winv winv) {
    const T eps = epsBisection<T>();
    const T tol = bisectionTolerance<T>();
    T b = fixedEnd;
    T a = start;
    T sigma = model_math::signT(cv.y);
    T m = a;
    for (int round = 0; round < ENTROPY_MAX_IT_BISECTION; ++round) {
        m = (b + a) / static_cast<T>(2);
        T H = 0;
MODEL_UNROLL
        for (int q = 0; q < Pipeline2D::Q; ++q) {
            const T p = f[q] + m * (feq[q] - f[q]);
            H += entropyTerm(p, winv(q), eps);
        }
        const T G = H - cv.x;
        const T sigmaM = model_math::signT(G);
        if (sigma * sigmaM < 0) {
            a = m;
        } else {
            b = m;
            sigma = sigmaM;
        }
        if (model_math::absT(b - a) < tol) break;
    }
    return Vec2<T>{m, 0};
}

}  // namespace model_detail

// H0 = H(f), s1 = H(f + 0.001 delta) - H(f), s2 = H(f + alphaProbe delta) - H(f)
// with the constant reciprocal weights of the build (plain sums in index order).
template <class T>
__device__ inline Vec3<T> checkValidity(const T (&f)[Pipeline2D::Q], const T (&feq)[Pipeline2D::Q],
                                        scalar_arg_t<T> alphaProbe, scalar_arg_t<T> unused) {
    (void)unused;
    return model_detail::checkValidityImpl(f, feq, alphaProbe, [](int q) { return Pipeline2D::weightInverse<T>(q); });
}

// The same with the dynamic reciprocal weights of thread t's column.
template <class T>
__device__ inline Vec3<T> checkValidity(const T (&f)[Pipeline2D::Q], const T (&feq)[Pipeline2D::Q], WeightRows<T> wsInv,
                                        scalar_arg_t<T> alphaProbe, scalar_arg_t<T> unused, unsigned t) {
    (void)unused;
    return model_detail::checkValidityImpl(
        f, feq, alphaProbe, [&](int q) { return model_detail::dynamicInverseWeight(wsInv, q, t); });
}

// Bisection of the constant-weight form: fixed end 1, weights `ws_inverse` of the build.
template <class T>
__device__ inline Vec2<T> bisection(const T (&f)[Pipeline2D::Q], const T (&feq)[Pipeline2D::Q], scalar_arg_t<T> start,
                                    const Vec3<T>& cv) {
    return model_detail::bisectionImpl(f, feq, static_cast<T>(start), cv, static_cast<T>(1),
                                       [](int q) { return Pipeline2D::weightInverse<T>(q); });
}

// Bisection of the dynamic-weight form: fixed end 0.001, the cell's dynamic weights.
template <class T>
__device__ inline Vec2<T> bisection(const T (&f)[Pipeline2D::Q], const T (&feq)[Pipeline2D::Q], WeightRows<T> wsInv,
                                    scalar_arg_t<T> start, const Vec3<T>& cv, unsigned t) {
    return model_detail::bisectionImpl(f, feq, static_cast<T>(start), cv, static_cast<T>(0.001),
                                       [&](int q) { return model_detail::dynamicInverseWeight(wsInv, q, t); });
}

// Newton root search of the constant-weight form, in single precision in both
// builds (FP32 reciprocal weights, single-precision logarithms; the double
// build converts delta to float, keeps alpha in double and adds eps = 1e-7 in
// double before the logarithm). Starts at 2; after 26 updates, or on a
// not-a-number step, continues with the bisection from the current iterate.
template <class T>
__device__ inline Vec2<T> newtonStepFLOAT(const T (&f)[Pipeline2D::Q], const T (&feq)[Pipeline2D::Q], const Vec3<T>& cv,
                                          scalar_arg_t<T> unused, int unusedIndex) {
    (void)unused;
    (void)unusedIndex;
    T alpha = 2;
    for (int i = 0;; ++i) {
        float G = 0, cG = 0, Gp = 0, cGp = 0;
MODEL_UNROLL
        for (int q = 0; q < Pipeline2D::Q; ++q) {
            const float winv = Pipeline2D::FP32::ws_inverse[q];
            float delta, p, fq, lp, lf;
            if constexpr (std::is_same_v<T, float>) {
                delta = feq[q] - f[q];
                p = f[q] + alpha * delta;
                fq = f[q];
                lp = logf(fmaf(p, winv, 1e-7f));
                lf = logf(fmaf(fq, winv, 1e-7f));
            } else {
                delta = static_cast<float>(feq[q] - f[q]);
                p = static_cast<float>(f[q] + alpha * static_cast<double>(delta));
                fq = static_cast<float>(f[q]);
                lp = logf(static_cast<float>(fma(static_cast<double>(p), static_cast<double>(winv), 1e-7)));
                lf = logf(static_cast<float>(fma(static_cast<double>(fq), static_cast<double>(winv), 1e-7)));
            }
            kahanAdd(G, cG, p * lp - fq * lf);
            kahanAdd(Gp, cGp, delta * (lp + 1.0f));
        }
        const float step = -G / Gp;
        if (i > ENTROPY_MAX_IT_NEWTON_CONST || model_math::isNaN(step)) return bisection(f, feq, alpha, cv);
        alpha = alpha + static_cast<T>(step);
        if (alpha < 1) return Vec2<T>{1, 0};
        if (alpha > 2) return Vec2<T>{2, 0};
        if (fabsf(step) < ERR_FP32_BISECTION || fabsf(G) < ERR_FP32_BISECTION_ABS) return Vec2<T>{alpha, 0};
    }
}

namespace model_detail {
// Newton root search of G(a) = H(f + a delta) - H0 in the compute precision,
// from alphaMax, at most 100 steps, kept within [0.001, alphaMax]; a
// not-a-number step continues with the bisection (fixed end 0.001) from the
// current iterate. winv(q) is the reciprocal weight of velocity q.
template <class T, class Winv>
__device__ inline Vec2<T> newtonStepImpl(const T (&f)[Pipeline2D::Q], const T (&feq)[Pipeline2D::Q], T alphaMax,
                                         const Vec3<T>& cv, Winv winv) {
    const T eps = epsNewtonDynamic<T>();
    T tolStep, tolRes;
    if constexpr (std::is_same_v<T, float>) {
        tolStep = ERR_FP32_BISECTION;
        tolRes = ERR_FP32_BISECTION_ABS;
    } else {
        tolStep = ERR_FP64_BISECTION;
        tolRes = ERR_FP64_BISECTION;
    }
    const T lower = static_cast<T>(0.001);
    T alpha = alphaMax;
    for (int i = 0; i < ENTROPY_MAX_IT_NEWTON_DYN; ++i) {
        T H = 0, cH = 0, Gp = 0, cGp = 0;
MODEL_UNROLL
        for (int q = 0; q < Pipeline2D::Q; ++q) {
            const T w = winv(q);
            const T delta = feq[q] - f[q];
            const T p = f[q] + alpha * delta;
            const T lp = model_math::logT(model_math::fmaT(p, w, eps));
            kahanAdd(H, cH, p * lp);
            kahanAdd(Gp, cGp, delta * (lp + static_cast<T>(1)));
        }
        const T G = H - cv.x;
        const T step = -G / Gp;
        if (model_math::isNaN(step)) return bisectionImpl(f, feq, alpha, cv, lower, winv);
        alpha = alpha + step;
        if (alpha < lower) return Vec2<T>{lower, 0};
        if (alpha > alphaMax) return Vec2<T>{alphaMax, 0};
        if (model_math::absT(step) < tolStep || model_math::absT(G) < tolRes) return Vec2<T>{alpha, 0};
    }
    return Vec2<T>{alpha, 0};
}
}  // namespace model_detail

// Newton root search of the dynamic-weight form with the reciprocal weights of
// thread t's column (see newtonStepImpl).
template <class T>
__device__ inline Vec2<T> newtonStep(const T (&f)[Pipeline2D::Q], const T (&feq)[Pipeline2D::Q], WeightRows<T> wsInv,
                                     scalar_arg_t<T> alphaMax, const Vec3<T>& cv, unsigned t) {
    return model_detail::newtonStepImpl(f, feq, static_cast<T>(alphaMax), cv,
                                        [&](int q) { return model_detail::dynamicInverseWeight(wsInv, q, t); });
}

// Relaxation factor of the constant-weight step (beta_relaxation from constant
// memory, trigger from params). Result x = alpha; y is not used.
template <bool debug = false, class T>
__device__ inline Vec2<T> relaxEntropyBSFLOAT(const Properties<T>& props, const Vec3<T>& R, const T (&f)[Pipeline2D::Q],
                                              const T (&feq)[Pipeline2D::Q], scalar_arg_t<T> unused,
                                              unsigned unusedIndex, const SolverParams* params) {
    (void)props;
    (void)unused;
    (void)unusedIndex;
    const double beta = beta_relaxation;
    const T alphaMax = static_cast<T>(fmin(2.0 / beta, static_cast<double>(R.x)));
    if (alphaMax < static_cast<T>(2)) return Vec2<T>{alphaMax, 0};
    if (model_math::absT(R.y) < static_cast<T>(params->trigger)) return Vec2<T>{2, 0};

    const Vec3<T> cv = checkValidity(f, feq, R.x, static_cast<T>(0));
    const T s1 = cv.y;
    const T s2 = cv.z;
    if (s1 < 0 && s2 < 0) return Vec2<T>{alphaMax, 0};
    if (s1 > 0 && s2 > 0) return Vec2<T>{static_cast<T>(1.0 / beta), 0};
    if (s1 > 0 && s2 < 0) return Vec2<T>{alphaMax, 0};

    T root;
    if constexpr (debug) {
        root = bisection(f, feq, alphaMax, cv).x;
    } else {
        root = newtonStepFLOAT(f, feq, cv, static_cast<T>(0), 0).x;
    }
    const T limited = static_cast<double>(root) < 1.01 ? static_cast<T>(1) : root;
    return Vec2<T>{limited > alphaMax ? static_cast<T>(2) : limited, 0};
}

// Relaxation factor of the dynamic-weight step (beta, trigger, trigger2 and
// trigger3 from params; reciprocal weights from thread t's column of wsInv).
// alpha never exceeds 2, so omega = alpha beta never exceeds the nominal
// 2 beta: alpha max is min(R.x, 2) and the root of the search is limited to 2.
// The result is multiplied by trigger3 on every path but the near-equilibrium one.
template <bool debug = false, class T>
__device__ inline Vec2<T> relaxEntropyBS(WeightRows<T> wsInv, const Properties<T>& props, const Vec3<T>& R,
                                         const T (&f)[Pipeline2D::Q], const T (&feq)[Pipeline2D::Q],
                                         scalar_arg_t<T> unused, const SolverParams* params, unsigned unusedIndex,
                                         unsigned t) {
    (void)props;
    (void)unused;
    (void)unusedIndex;
    const T trigger3 = static_cast<T>(params->trigger3);
    const T two = static_cast<T>(2);
    const T alphaMax = model_math::minT(R.x, two);
    if (alphaMax < two) return Vec2<T>{alphaMax * trigger3, 0};
    if (model_math::absT(R.y) < static_cast<T>(params->trigger)) return Vec2<T>{two, 0};

    const Vec3<T> cv = checkValidity(f, feq, wsInv, R.x, static_cast<T>(0), t);
    const T s1 = cv.y;
    const T s2 = cv.z;
    if (s1 < 0 && s2 < 0) {
        const T trigger2 = static_cast<T>(params->trigger2);
        return Vec2<T>{(R.x > trigger2 ? trigger2 : alphaMax) * trigger3, 0};
    }
    if ((s1 > 0 && s2 > 0) || (s1 > 0 && s2 < 0)) {
        return Vec2<T>{(R.x > two ? two : alphaMax) * trigger3, 0};
    }

    T root;
    if constexpr (debug) {
        root = bisection(f, feq, wsInv, alphaMax, cv, t).x;
    } else {
        root = newtonStep(f, feq, wsInv, alphaMax, cv, t).x;
    }
    // The search already stays within [0.001, alpha max]; this limit is a guard.
    return Vec2<T>{(root > two ? two : root) * trigger3, 0};
}
