// Limits of a run that the solver enforces and that the load's checks foresee.
#pragma once

namespace run_limits {

// A 1-D run ends with the first step whose published solver time exceeds
// this many microseconds, whatever its events say.
inline constexpr double kTimeLimit1D = 6713.0;

}  // namespace run_limits
