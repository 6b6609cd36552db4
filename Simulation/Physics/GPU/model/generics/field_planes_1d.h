// The field planes of the 1-D model and the constants that tie its lattice
// units to the case's gas (rho0, T0, c0, P0). Host and device code share them.
#pragma once

namespace Pipeline1D {

// Planes 0-3 of the 1-D field stack, each the state a step starts from.
inline constexpr int kDensityPlane = 0;      // rho / rho0
inline constexpr int kVelocityPlane = 1;     // u = v / c0 * kLatticeSoundSpeed
inline constexpr int kTemperaturePlane = 2;  // T / T0
inline constexpr int kPressurePlane = 3;     // the pressure expression below
inline constexpr int kFieldPlanes = 4;

// The lattice speed of sound of the gas at rest, sqrt(1.4): a gas velocity of
// c0 (the case's speed of sound) is the lattice velocity kLatticeSoundSpeed.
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
