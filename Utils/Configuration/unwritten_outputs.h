// What a case asks for that its run cannot do, foreseen once the settings and
// case files have loaded: events past the run's end, and videos that the
// chosen renderer does not write. The run goes on; each is named to the
// caller as a run notice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// An event of the case that the run cannot reach.
struct UnreachableEvent {
    std::string key;      // eventKey of the event
    std::string warning;  // names the case file, the key, the value and why
};

// The events and capture events that lie past the run's end, when the end is
// known at load: the first frame end past the "EXT" event's time, or, in a
// 1-D run, the first step past the 1-D time limit when that comes first. A
// capture event counts from the density trigger, which fires at the first
// frame end at the earliest. A run whose frames take no step (`execute`
// false, a 2-D `runs_per_frame` of 0 or less) is left out: its time stays 0.
std::vector<UnreachableEvent> unreachableEvents(const Config& config, std::int64_t runs_per_frame, bool execute);

}  // namespace config_detail

// Warns of what the run will not write, each on the case file log: the events
// of unreachableEvents as an input warning (the run notice InputWarning), and
// every raster field's video that no back end writes (the egl renderer writes
// no file; a 1-D run draws no frame) as an output not written. The run goes on.
void warnOfUnwrittenOutputs(const SettingsConfig& settings, const Config& config);
