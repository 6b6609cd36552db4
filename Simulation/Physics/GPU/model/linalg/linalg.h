// Small numerical kernels of the equilibrium solver: compensated summation,
// reciprocals, the exponential and the 4x4 symmetric solvers.
#pragma once

#include <type_traits>

#include "Simulation/Physics/GPU/model/linalg/device_math.h"
#include "platform/device_api.h"

// Compensated (Kahan) summation step: adds x to sum, carrying the lost low bits in c.
template <class T>
__host__ __device__ inline void kahanAdd(T& sum, T& c, T x) {
    const T y = x - c;
    const T t = sum + y;
    c = (t - sum) - y;
    sum = t;
}

// 1/x: the hardware approximate reciprocal in single precision (about 1 ulp),
// the correctly rounded reciprocal in double precision.
template <class T>
__device__ inline T inverseFast(T x) {
    if constexpr (std::is_same_v<T, float>) {
        return device::rcpApprox(x);
    } else {
        return __drcp_rn(x);
    }
}

// The accurate exponential of the precision (full-range, not a fast approximation).
template <class T>
__device__ inline T device_exp(T x) {
    return model_math::expT(x);
}

// Solves J d = r for a symmetric 4x4 J by LDL^T factorisation without pivoting.
// Only the upper triangle J[i][j], i <= j, is read. Pivot reciprocals are
// approximate in single precision and correctly rounded in double precision.
template <class T>
__device__ inline void solveLDL(const T (&J)[4][4], const T (&r)[4], T (&d)[4]) {
    const T D0 = J[0][0];
    const T p0 = inverseFast(D0);
    const T L10 = J[0][1] * p0;
    const T L20 = J[0][2] * p0;
    const T L30 = J[0][3] * p0;
    const T D1 = J[1][1] - L10 * L10 * D0;
    const T p1 = inverseFast(D1);
    const T L21 = (J[1][2] - L20 * L10 * D0) * p1;
    const T L31 = (J[1][3] - L30 * L10 * D0) * p1;
    const T D2 = J[2][2] - (L20 * L20 * D0 + L21 * L21 * D1);
    const T p2 = inverseFast(D2);
    const T L32 = (J[2][3] - (L30 * L20 * D0 + L31 * L21 * D1)) * p2;
    const T D3 = J[3][3] - (L30 * L30 * D0 + L31 * L31 * D1 + L32 * L32 * D2);

    const T y0 = r[0];
    const T y1 = r[1] - L10 * y0;
    const T y2 = r[2] - (L20 * y0 + L21 * y1);
    const T y3 = r[3] - (L30 * y0 + L31 * y1 + L32 * y2);

    const T z0 = y0 / D0;
    const T z1 = y1 / D1;
    const T z2 = y2 / D2;
    const T z3 = y3 / D3;

    d[3] = z3;
    d[2] = z2 - L32 * d[3];
    d[1] = z1 - (L21 * d[2] + L31 * d[3]);
    d[0] = z0 - (L10 * d[1] + L20 * d[2] + L30 * d[3]);
}

// Cholesky solver family for symmetric positive-definite N x N systems
// J d = r (upper triangle read). Members are defined per precision and size.
template <class T, int N>
__device__ void solveCholesky(const T (&J)[N][N], const T (&r)[N], T (&d)[N]);

// 64-bit 4x4 member: column scales 1/L_ii are single-precision reciprocals
// (correctly rounded, widened); substitutions use exact double divisions.
template <>
__device__ inline void solveCholesky<double, 4>(const double (&J)[4][4], const double (&r)[4], double (&d)[4]) {
    using model_math::sqrtT;
    auto scale = [](double l) -> double { return static_cast<double>(__frcp_rn(static_cast<float>(l))); };
    const double L00 = sqrtT(J[0][0]);
    const double s0 = scale(L00);
    const double L10 = J[0][1] * s0;
    const double L20 = J[0][2] * s0;
    const double L30 = J[0][3] * s0;
    const double L11 = sqrtT(J[1][1] - L10 * L10);
    const double s1 = scale(L11);
    const double L21 = (J[1][2] - L20 * L10) * s1;
    const double L31 = (J[1][3] - L30 * L10) * s1;
    const double L22 = sqrtT(J[2][2] - (L20 * L20 + L21 * L21));
    const double s2 = scale(L22);
    const double L32 = (J[2][3] - (L30 * L20 + L31 * L21)) * s2;
    const double L33 = sqrtT(J[3][3] - (L30 * L30 + L31 * L31 + L32 * L32));

    const double y0 = r[0] / L00;
    const double y1 = (r[1] - L10 * y0) / L11;
    const double y2 = (r[2] - (L20 * y0 + L21 * y1)) / L22;
    const double y3 = (r[3] - (L30 * y0 + L31 * y1 + L32 * y2)) / L33;

    d[3] = y3 / L33;
    d[2] = (y2 - L32 * d[3]) / L22;
    d[1] = (y1 - (L21 * d[2] + L31 * d[3])) / L11;
    d[0] = (y0 - (L10 * d[1] + L20 * d[2] + L30 * d[3])) / L00;
}

// 64-bit 3x3 member (the 1-D model; the lower triangle is read): J = L L^T
// with single-precision reciprocals of L00 and L11 for the column scales;
// substitutions use exact double divisions.
template <>
__device__ inline void solveCholesky<double, 3>(const double (&J)[3][3], const double (&r)[3], double (&d)[3]) {
    using model_math::sqrtT;
    auto scale = [](double l) -> double { return static_cast<double>(__frcp_rn(static_cast<float>(l))); };
    const double L00 = sqrtT(J[0][0]);
    const double s0 = scale(L00);
    const double L10 = J[1][0] * s0;
    const double L20 = J[2][0] * s0;
    const double L11 = sqrtT(J[1][1] - L10 * L10);
    const double s1 = scale(L11);
    const double L21 = (J[2][1] - L20 * L10) * s1;
    const double L22 = sqrtT(J[2][2] - (L21 * L21 + L20 * L20));

    const double y0 = r[0] / L00;
    const double y1 = (r[1] - L10 * y0) / L11;
    const double y2 = (r[2] - (L21 * y1 + L20 * y0)) / L22;

    d[2] = y2 / L22;
    d[1] = (y1 - L21 * d[2]) / L11;
    d[0] = (y0 - (L10 * d[1] + L20 * d[2])) / L00;
}
