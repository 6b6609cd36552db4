// What a case asks for that its run cannot do, foreseen once the settings and
// case files have loaded: events past the run's end, and videos that the
// chosen renderer does not write. The run goes on; each is named to the
// caller as a run notice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class Config;
class SettingsConfig;

namespace config_detail {

// The key of an event of the case file: "<section>.<name>.time", with the
// name escaped ("events.t150.time", "capture_events.EXT.time").
std::string eventKey(const std::string& section, const std::string& name);

// The solver times (microseconds) a run publishes at the end of its first
// frame and at the end of the first frame past `bound`, following the
// solver's clock: `dt` seconds added per step, 10^6 times the sum published,
// `stepsPerFrame` steps per frame. Nothing when the clock does not advance
// (dt not positive and finite, no step per frame) or when that frame lies
// more than ten million steps ahead (such a run is not followed).
struct FrameEnds {
    double first = 0.0;
    double last = 0.0;
};
std::optional<FrameEnds> frameEndsPast(double dt, std::int64_t stepsPerFrame, double bound);

}  // namespace config_detail

// Warns of what the run will not write, each on the case file log: every
// event of the case that the run cannot reach, with the end the load foresees
// (the first frame end past the "EXT" event's time, or the first step past
// the 1-D time limit), as an input warning (the run notice InputWarning), and
// every raster field's video that no back end writes (the egl renderer writes
// no file; a 1-D run draws no frame) as an output not written. The run goes on.
void warnOfUnwrittenOutputs(const SettingsConfig& settings, const Config& config);
