// Initial macroscopic states of the 2-D cases.
#pragma once

#include <cstdint>

#include "Simulation/Physics/GPU/model/constants/constants.h"
#include "Simulation/Physics/GPU/model/generics/types.h"
#include "physics_typedefs.h"
#include "platform/device_api.h"

namespace InitialConditions {

// Riemann problem (riemann set): left state (1, v_inf_x, T_MAX) for x < location,
// right state (1/P_RATIO, 0, T_MAX/T_RATIO) beyond. Otherwise a uniform flow
// (1/P_RATIO, v_inf_x, T_MAX/T_RATIO) with the inflow region
// 106 <= x < location, |y - H/2| < 300 scale_of_bc at (1, v_inf_x, T_MAX).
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
        const int dy = static_cast<int>(y) - static_cast<int>(grid.y / 2);
        const bool inflow = xs >= 106 && xs < params->location &&
                            static_cast<double>(dy < 0 ? -dy : dy) < 300.0 * scale_of_bc;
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

}  // namespace InitialConditions
