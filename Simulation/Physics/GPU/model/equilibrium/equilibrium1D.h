// Device core of the 1-D model: two populations f and g on the seven
// velocities -3..3, double precision, full layout. Moments, the exponential
// equilibrium on three multipliers (Newton iteration from zero with a 3x3
// Cholesky solve), the field planes, and relaxation with periodic streaming.
//
// Addressing (P = W * H cells): f_i of cell n at element i * P + n, g_i at
// 7 * P + i * P + n; field plane p at p * P + n. Element indexes are 64-bit.
#pragma once

#include <cstdint>
#include <cstdio>

#include "Simulation/Physics/GPU/model/constants/constants.h"
#include "Simulation/Physics/GPU/model/generics/types.h"
#include "Simulation/Physics/GPU/model/linalg/device_math.h"
#include "Simulation/Physics/GPU/model/linalg/linalg.h"
#include "Utils/lattice_layout.h"
#include "Utils/physics_typedefs.h"
#include "Utils/solver_typedefs.h"
#include "platform/device_api.h"

namespace Pipeline1D {

inline constexpr int EQ_MAX_IT_1D = 3000;       // Newton iterations at most
inline constexpr double EQ_TOLERANCE_1D = 1e-13;

__device__ inline std::uint64_t elementOf(int plane, std::uint64_t P, unsigned n) {
    return static_cast<std::uint64_t>(plane) * P + n;
}

// Loads f and g of cell n and fills density, velocity, temperature and the
// energy moment (plain sums in index order).
__device__ inline void getCellProperties1D(double (&f)[Q], double (&g)[Q], const double* dist,
                                           Properties<double>& props, unsigned n, std::uint64_t P) {
    double rho = 0, j = 0, E = 0;
    for (int i = 0; i < Q; ++i) {
        f[i] = dist[elementOf(i, P, n)];
        g[i] = dist[elementOf(Q + i, P, n)];
        const double c = static_cast<double>(e[i].x);
        rho += f[i];
        j += f[i] * c;
        E += f[i] * (c * c) + g[i];
    }
    props.rho = rho;
    props.ux = j * (1.0 / rho);
    props.uy = 0;
    props.theta = (E - rho * (props.ux * props.ux)) / (5.0 * rho);
    props.E = E;
}

// feq_i = rho w_i exp(l0 + l1 c_i + l2 c_i^2).
__device__ inline double _equilibriumFunction1D(const double (&lambda)[3], const Properties<double>& props, int i) {
    const double c = static_cast<double>(e[i].x);
    return props.rho * static_cast<double>(w[i]) * model_math::expT(lambda[0] + lambda[1] * c + lambda[2] * (c * c));
}

// Newton solve for the multipliers that match (rho, rho u, E) with the
// constraint basis (1, c, c^2 + s), s = 4 T, starting from zero. Returns the
// iteration index at which it stopped. A correction whose length is not a
// number prints the cell's targets and fails the launch (failLaunch), or ends
// the solve with not-a-number multipliers, which the caller's output carries
// to the host.
template <bool failLaunch = true>
__device__ inline int equilibriumDual(double (&lambda)[3], const Properties<double>& props, unsigned n, bool debug) {
    (void)n;
    (void)debug;
    const double s = 4.0 * props.theta;
    const double rhoU = props.rho * props.ux;
    lambda[0] = lambda[1] = lambda[2] = 0;
    int k = 0;
    for (; k < EQ_MAX_IT_1D; ++k) {
        double m0 = 0, m1 = 0, m2 = 0;
        double J[3][3] = {};
        for (int i = 0; i < Q; ++i) {
            const double feq = _equilibriumFunction1D(lambda, props, i);
            const double c = static_cast<double>(e[i].x);
            const double q = c * c + s;
            m0 += feq;
            m1 += feq * c;
            m2 += feq * q;
            J[1][1] += feq * (c * c);
            J[2][1] += feq * c * q;
            J[2][2] += feq * (q * q);
        }
        J[0][0] = m0;
        J[1][0] = J[0][1] = m1;
        J[2][0] = J[0][2] = m2;
        J[1][2] = J[2][1];
        const double r[3] = {props.rho - m0, rhoU - m1, props.E - m2};
        double d[3];
        solveCholesky<double, 3>(J, r, d);
        const double norm = model_math::sqrtT(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        if (norm < EQ_TOLERANCE_1D) break;
        lambda[0] += d[0];
        lambda[1] += d[1];
        lambda[2] += d[2];
        if (model_math::isNaN(norm)) {
            if constexpr (failLaunch) {
                printf("%f %f %f \n", props.rho, props.ux, props.E);
                DEVICE_ASSERT(!model_math::isNaN(norm));
            } else {
                break;
            }
        }
    }
    return k;
}

__device__ inline void evalEquilibriumDual(const double (&f)[Q], const double (&g)[Q], double (&feq)[Q],
                                           const double (&lambda)[3], const Properties<double>& props, unsigned n) {
    (void)f;
    (void)g;
    (void)n;
    for (int i = 0; i < Q; ++i) feq[i] = _equilibriumFunction1D(lambda, props, i);
}

// Field planes of cell n: density, velocity, temperature and the pressure
// rho * 1.188948 * 287.058 * 293 * T - 100000 (single-precision constants; see
// lattice_layout.h).
__device__ inline void writeFields1D(double* fields, const Properties<double>& props, unsigned n, std::uint64_t P) {
    const double pressure = ((props.rho * kPressureDensity) * kPressureGasConstant) * kPressureTemperature;
    fields[elementOf(plane1d::Density, P, n)] = props.rho;
    fields[elementOf(plane1d::Velocity, P, n)] = props.ux;
    fields[elementOf(plane1d::Temperature, P, n)] = props.theta;
    fields[elementOf(plane1d::Pressure, P, n)] = pressure * props.theta + kPressureOffset;
}

// Relaxes f and g towards feq and geq = feq (2 CV - 1) T with factor omega and
// streams them periodically along the row into distBuffer.
__device__ inline void stream1D(const double (&f)[Q], const double (&g)[Q], const double (&feq)[Q],
                                Variables<double4_32a, double4_32a>* var, const Properties<double>& props,
                                double omega, unsigned x, unsigned y, dim3 grid, unsigned n,
                                const SolverParams& params) {
    (void)y;
    (void)n;
    (void)params;
    double* out = planeOf(var->distBuffer);
    const std::int64_t W = grid.x;
    const std::uint64_t P = static_cast<std::uint64_t>(grid.x) * grid.y;
    const double gFactor = 2.0 * CV_DEVICE - 1.0;
    for (int i = 0; i < Q; ++i) {
        const double geq = feq[i] * gFactor * props.theta;
        const double fNew = f[i] + omega * (feq[i] - f[i]);
        const double gNew = g[i] + omega * (geq - g[i]);
        std::int64_t xt = static_cast<std::int64_t>(x) + e[i].x;
        if (xt < 0) xt += W;
        if (xt >= W) xt -= W;
        out[static_cast<std::uint64_t>(i) * P + static_cast<std::uint64_t>(xt)] = fNew;
        out[static_cast<std::uint64_t>(Q + i) * P + static_cast<std::uint64_t>(xt)] = gNew;
    }
}

}  // namespace Pipeline1D
