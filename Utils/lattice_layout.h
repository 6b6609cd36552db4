// The lattice layout, shared by host and device code: the velocity counts of
// the two models, the population and field planes the kernels write and the
// host reads (solver, events, snapshots, post-processor), and the reference
// constants that tie lattice units to the case's gas.
//
// Plane p of a stack of planes of P cells starts at element p * P.
#pragma once

namespace Pipeline1D {

// The 1-D model: seven velocities -3..3, two populations (f planes 0-6, then g).
inline constexpr int Q = 7;
inline constexpr int kPopulationPlanes = 2 * Q;

// The lattice speed of sound of the gas at rest, sqrt(1.4): a gas velocity of
// c0 (the case's speed of sound) is the lattice velocity kLatticeSoundSpeed.
// It is also the time-step factor of a pulse case: dt = kLatticeSoundSpeed dx / c0.
inline constexpr double kLatticeSoundSpeed = 1.1832159566199232;

// The pressure plane holds
//   ((rho * kPressureDensity) * kPressureGasConstant) * kPressureTemperature * T + kPressureOffset
// (rho and T in lattice units; the first two factors are single-precision
// constants). For the gas at rest (rho = T = 1) it reads about 0.039, and a
// value v of the plane is the pressure (v - kPressureOffset) / kPressureAtRest * P0.
inline constexpr double kPressureDensity = static_cast<double>(1.188948f);
inline constexpr double kPressureGasConstant = static_cast<double>(287.058f);
inline constexpr double kPressureTemperature = 293.0;
inline constexpr double kPressureOffset = -100000.0;
inline constexpr double kPressureAtRest = (kPressureDensity * kPressureGasConstant) * kPressureTemperature;

}  // namespace Pipeline1D

// Field planes of the 1-D model, each the state a step starts from.
namespace plane1d {
inline constexpr int Density = 0;      // rho / rho0
inline constexpr int Velocity = 1;     // u = v / c0 * Pipeline1D::kLatticeSoundSpeed
inline constexpr int Temperature = 2;  // T / T0
inline constexpr int Pressure = 3;     // the pressure expression of Pipeline1D
inline constexpr int Count = 4;
}  // namespace plane1d

namespace Pipeline2D {

// The 2-D model: the 49 velocities of the 7 x 7 stencil, in rings: 0 the rest
// velocity, ring 1 the next kRing1, then rings 2 and 3. Population plane q of
// f is entry q of the plane table, of g entry Q + q.
inline constexpr int Q = 49;
inline constexpr int kPopulationPlanes = 2 * Q;
inline constexpr int kRing1 = 8;  // velocities 1-8, which a step kernel pushes into the staging planes

// Staging slots per population (the compressed layout's batch width k): ring 1
// after a step, then each streaming pass moves the next kBatchWidth velocities.
inline constexpr int kBatchWidth = 8;
inline constexpr int kStreamingPasses = 5;
static_assert(1 + kRing1 + kStreamingPasses * kBatchWidth == Q, "the streaming passes move every moving velocity");
static_assert(kRing1 <= kBatchWidth, "ring 1 fits the staging slots");

// Reference temperature of the constant weights (the lattice temperature of
// the gas at rest).
inline constexpr double THETA0 = 0.697954;

// Adiabatic exponent of the lattice gas: 1 + 1 / CV with the heat capacity
// CV = 2.5 of the model (both models' sound speeds and the Mach number use it).
inline constexpr double kGamma = 1.4;
static_assert(kGamma == 1.0 + 1.0 / 2.5);

// The lattice speed of sound at THETA0, sqrt(kGamma THETA0) (the double
// nearest): the time-step factor of a shock/wedge case, dt = kLatticeSoundSpeed
// dx / c0, so that the gas's speed of sound is this lattice speed.
inline constexpr double kLatticeSoundSpeed = 0.9885016944851435;

}  // namespace Pipeline2D

// Field planes of the 2-D model (compressed layout). The multiplier cache
// holds each cell's four equilibrium multipliers as halves: the float build
// (lambda0, lambda1) in Cache and (lambda2, lambda3) in CacheHigh, the double
// build all four in Cache.
namespace plane {
inline constexpr int Cache = 0;
// Float build: (lambda2, lambda3). Double build: free, and the dynamic-weight
// step stores each regular cell's relaxation factor there.
inline constexpr int CacheHigh = 1;
inline constexpr int Density = 2;
inline constexpr int Vx = 3;
inline constexpr int Vy = 4;
inline constexpr int Temperature = 5;
// Written only for diagnosis: the Newton iteration index (debug constant-weight
// step) or, in the float build, the dynamic-weight step's relaxation factor.
inline constexpr int Diagnostic = 6;
inline constexpr int Count = 7;
// Density, velocity and temperature are consecutive planes (loops run over them).
static_assert(Vx == Density + 1 && Vy == Density + 2 && Temperature == Density + 3);
}  // namespace plane

// Field planes of the 2-D model on the full layout: planes Density to
// Temperature as above; pressure and Mach number in planes 0-1, so the
// multiplier cache has planes of its own (float build Cache and Cache + 1).
namespace planeFull {
inline constexpr int Pressure = 0;
inline constexpr int Mach = 1;
inline constexpr int Cache = 6;
inline constexpr int Count = 8;
}  // namespace planeFull

// The image points of the geometric wedge's band cells in the fixed-
// displacement forms (dynamic weights and the full layout): the displacement
// (kFixedDx, +-slope) along the outward normal of a face inclined 30 degrees
// to the axis, 5 (-sin 30, cos 30) = (-2.5, 4.3301), or (kRearDx, 0) deep
// enough behind the rear face. The slope is written near 4.333 with digits
// that each form and build keeps as they are: the last digit moves every band
// cell's image point. The case loader takes the reach of a placed wedge from
// them.
namespace wedge_images {
inline constexpr double kFixedDx = -2.5;
inline constexpr double kRearDx = 5.0;
inline constexpr float kDynamicSlopeFloat = 4.3329997f;
inline constexpr double kDynamicSlopeDouble = 4.332999885082245;
inline constexpr double kFullLayoutSlope = 4.3333;
}  // namespace wedge_images
