// The remaining wall time of a run, as the render loop's "ETA: " line and the
// simulation panel show it. Header-only and free of the rest of the system, so
// that a display can show it without depending on the runtime.
#pragma once

#include <cstdint>

namespace runtime_detail {

// The remaining wall time of a run in seconds, estimated from the last frame:
// `runtimeMs` of wall time per frame, `exitStep` and `solverTime` in
// microseconds of simulated time, `dt` seconds per step, `runsPerFrame` steps
// per frame.
inline float etaSeconds(double runtimeMs, std::int32_t exitStep, double solverTime, double dt,
                        std::int64_t runsPerFrame) {
    float eta = static_cast<float>(runtimeMs * 0.001);
    eta = static_cast<float>(eta * ((exitStep - solverTime) * 1e-6));
    eta = static_cast<float>(eta / (dt * static_cast<double>(runsPerFrame)));
    return eta;
}

// The minutes of the render loop's "ETA: " line. A negative estimate shows as
// 0 (never as -0): a run's last frame ends past the "EXT" event's time, and a
// run without one has no end time to count down to.
inline float etaMinutes(float etaSeconds) { return etaSeconds <= 0.0f ? 0.0f : etaSeconds / 60.0f; }

}  // namespace runtime_detail
