// Initial macroscopic states of the 2-D cases and the 1-D acoustic pulse.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "Simulation/Physics/GPU/model/constants/constants.h"
#include "Simulation/Physics/GPU/model/generics/types.h"
#include "Utils/lattice_layout.h"
#include "Utils/physics_typedefs.h"
#include "platform/device_api.h"

namespace InitialConditions {

// Riemann problem (riemann set): left state (1, v_inf_x, T_MAX) for x < location,
// right state (1/P_RATIO, 0, T_MAX/T_RATIO) beyond. Otherwise a uniform flow
// (1/P_RATIO, v_inf_x, T_MAX/T_RATIO) with the nozzle's inflow region
// (nozzle::inflowCell) at (1, v_inf_x, T_MAX).
// The y velocity is 0; E = rho ux^2 + 2 CV_DEVICE rho T.
template <class T>
__device__ inline void constant_flow(Properties<T>& props, unsigned x, unsigned y, dim3 grid,
                                     const SolverParams* params) {
    const double rhoRight = 1.0 / params->P_RATIO;
    const double tRight = T_MAX / params->T_RATIO;
    const std::int64_t xs = static_cast<std::int64_t>(x);
    double rho, ux, theta;
    if (params->riemann) {
        if (xs < params->location) {
            rho = 1.0;
            ux = v_inf_x;
            theta = T_MAX;
        } else {
            rho = rhoRight;
            ux = 0.0;
            theta = tRight;
        }
    } else {
        const bool inflow = nozzle::inflowCell(static_cast<int>(x), static_cast<int>(y), grid, params);
        rho = inflow ? 1.0 : rhoRight;
        ux = v_inf_x;
        theta = inflow ? T_MAX : tRight;
    }
    props.rho = static_cast<T>(rho);
    props.ux = static_cast<T>(ux);
    props.uy = 0;
    props.theta = static_cast<T>(theta);
    const T C = static_cast<T>(CV_DEVICE);
    props.E = props.rho * (props.ux * props.ux) + static_cast<T>(2) * C * props.rho * props.theta;
}

// 1-D acoustic pulse at cell x: a Gaussian pressure pulse of amplitude A and
// half width sigma (in the units of dx) centred on cell CENTER + N_PULSE, with
// the density and velocity of a right-moving simple wave, in lattice units
// (density / rho0, velocity / c0 * sqrt(1.4)). The thread of cell 0 prints
// CENTER, N_PULSE and dx.
__device__ inline void gaussian_acoustics1D(Properties<double>& props, unsigned x, unsigned y,
                                            const SolverParams& params) {
    (void)y;
    const double P0 = params.variables[Pressure];
    const double rho0 = params.variables[Density];
    const double T0 = params.variables[Temperature];
    const double R = params.variables[GasConstant];
    const double c0 = params.variables[Csound];
    const std::int64_t offset = static_cast<std::int64_t>(x) - params.CENTER - params.N_PULSE;
    const double xi = params.dx * static_cast<double>(offset);
    const double dp = params.A * model_math::expT(((xi * -0.6931471805599453) * xi) / (params.sigma * params.sigma));
    const double p = P0 + dp;
    const double rho = rho0 + dp / (c0 * c0);
    const double theta = p / (T0 * (R * rho));
    const double v = dp / (rho0 * c0);
    props.rho = rho / rho0;
    props.ux = (v / c0) * Pipeline1D::kLatticeSoundSpeed;
    props.uy = 0;
    props.theta = theta;
    props.E = 2.0 * CV_DEVICE * props.rho * theta + props.rho * (props.ux * props.ux);
    if (x == 0)
        printf("%lld %lld %e \n", static_cast<long long>(params.CENTER), static_cast<long long>(params.N_PULSE),
               params.dx);
}

}  // namespace InitialConditions
