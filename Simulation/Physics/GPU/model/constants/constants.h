// Device constants of the lattice model: velocity sets, lattice weights, case
// scalars and solver tolerances, plus the temperature-dependent 1-D weights.
//
// 2-D velocity order: 0 rest; 1-8 ring 1, 9-24 ring 2, 25-48 ring 3, each ring
// ordered by cx, then cy. The opposite of velocity i is 9 - i (ring 1),
// 33 - i (ring 2) and 73 - i (ring 3).
#pragma once

#include <cstdint>
#include <type_traits>

#include "Simulation/Physics/GPU/model/generics/types.h"
#include "Simulation/Physics/GPU/model/linalg/device_math.h"
#include "Utils/lattice_layout.h"
#include "Utils/physics_typedefs.h"
#include "Utils/solver_typedefs.h"
#include "platform/device_api.h"

namespace Pipeline1D {
extern __constant__ VecE<int> e[Q];   // x = -3..3
extern __constant__ float w[Q];       // 1/180, 1/20, 1/4, 7/18, 1/4, 1/20, 1/180
extern __constant__ VecE<int> eg[3];  // three-velocity set (registered only)
extern __constant__ float wg[3];
}  // namespace Pipeline1D

namespace Pipeline2D {
namespace FP32 {
extern __constant__ VecE<float> e[Q];
extern __constant__ float ws[Q];          // weights at the reference temperature THETA0
extern __constant__ float ws_inverse[Q];  // nearest floats of the 64-bit reciprocals
}  // namespace FP32
namespace FP64 {
extern __constant__ VecE<double> e[Q];
extern __constant__ double ws[Q];
extern __constant__ double ws_inverse[Q];
}  // namespace FP64

// Table entries of the build's precision T (float reads FP32, double FP64).
template <class T>
__device__ inline VecE<T> velocity(int q) {
    if constexpr (std::is_same_v<T, float>) {
        return FP32::e[q];
    } else {
        return FP64::e[q];
    }
}
template <class T>
__device__ inline T weight(int q) {
    if constexpr (std::is_same_v<T, float>) {
        return FP32::ws[q];
    } else {
        return FP64::ws[q];
    }
}
template <class T>
__device__ inline T weightInverse(int q) {
    if constexpr (std::is_same_v<T, float>) {
        return FP32::ws_inverse[q];
    } else {
        return FP64::ws_inverse[q];
    }
}
}  // namespace Pipeline2D

// Case scalars. The first nine are written once at start-up (one symbol copy
// each, see constants_host.h); the last four keep their initial values.
extern __constant__ double beta_relaxation;       // 0
extern __constant__ double scale_of_bc;           // 0
extern __constant__ std::uint32_t boundary_id_x;  // 0
extern __constant__ std::uint32_t boundary_id_y;  // 0
extern __constant__ std::uint8_t boundary_enable; // 0
extern __constant__ std::uint8_t default_boundary;// 1
extern __constant__ std::uint8_t nozzle_flow;     // 0
extern __constant__ double v_inf_x;               // 1.4
extern __constant__ double T_MAX;                 // 1.0
extern __constant__ double CV_DEVICE;             // 2.5
// Number of translational directions of the 2-D model. The second population
// carries (2 CV_DEVICE - SPACE) theta = 3 theta times the first at equilibrium,
// which leaves a pressure of rho theta in each direction (gamma = 1.4).
extern __constant__ double SPACE;                 // 2.0
extern __constant__ double T_MIN;                 // 1.0
extern __constant__ double trigger;               // 0

// The nozzle case (nozzle_flow set, riemann clear): fixed numbers of its
// geometry, in lattice cells, that the case file does not carry.
namespace nozzle {
// The inflow region: columns kInflowStart <= x < location, rows within
// kInflowHalfRows * scale_of_bc of the middle row H / 2. The initial state
// fills it with (1, v_inf_x, T_MAX); the wall cases hold it at
// (1, kInflowVelocity, T_MAX).
inline constexpr std::int64_t kInflowStart = 106;
inline constexpr double kInflowHalfRows = 300.0;
inline constexpr double kInflowVelocity = 0.6;
// The chamber: cells of the boundary mask with kind kChamberKind and a normal
// index, up to column kChamberEnd, start at rest at T_MAX.
inline constexpr std::uint32_t kChamberKind = 2;
inline constexpr unsigned kChamberEnd = 359;

// Whether cell (x, y) lies in the inflow region (|y - H/2| compared in double).
__device__ inline bool inflowCell(int x, int y, dim3 grid, const SolverParams* params) {
    const int dy = y - static_cast<int>(grid.y) / 2;
    const std::int64_t xs = x;
    return xs >= kInflowStart && xs < params->location &&
           static_cast<double>(dy < 0 ? -dy : dy) < kInflowHalfRows * scale_of_bc;
}
}  // namespace nozzle

// Solver tolerances.
inline constexpr float ERR_FP32_EQUILIBRIUM = 5e-6f;
inline constexpr double ERR_FP64_EQUILIBRIUM = 1e-13;
inline constexpr float ERR_FP32_BISECTION = 1e-6f;
inline constexpr float ERR_FP32_BISECTION_ABS = 2e-7f;
inline constexpr double ERR_FP64_BISECTION = 1e-12;

// The four 1-D weights W0..W3 of the seven-velocity set at temperature theta.
// Coefficients 49/36, 7/6, 5/12, 3/40, 1/48 and 1/180 are single-precision
// values in both precisions; no clamp.
template <class T>
__host__ __device__ inline Vec4<T> _getWeights(T theta) {
    using model_math::fmaT;
    const T c1 = -static_cast<T>(49.0f / 36.0f);
    const T c2 = static_cast<T>(7.0f / 6.0f);
    const T c3 = -static_cast<T>(5.0f / 12.0f);
    const T c340 = static_cast<T>(3.0f / 40.0f);
    const T c148 = static_cast<T>(1.0f / 48.0f);
    const T c1180 = static_cast<T>(1.0f / 180.0f);
    Vec4<T> W;
    // W0 = ((1 + th c1) + th (th c2)) + th (th (th c3)), each product-add fused.
    T w0 = fmaT(theta, c1, static_cast<T>(1));
    w0 = fmaT(theta, theta * c2, w0);
    W.x = fmaT(theta, theta * (theta * c3), w0);
    // W1 = th ((3/4 - (13/16) th) + th ((5/16) th))
    W.y = theta * ((static_cast<T>(0.75) - static_cast<T>(0.8125) * theta) + theta * (static_cast<T>(0.3125) * theta));
    // W2 = th ((-3/40 + th/4) + th (-th/8))
    W.z = theta * ((-c340 + theta * static_cast<T>(0.25)) + theta * (-(theta * static_cast<T>(0.125))));
    // W3 = th ((1/180 - th/48) + th (th/48))
    W.w = theta * ((c1180 - theta * c148) + theta * (theta * c148));
    return W;
}
