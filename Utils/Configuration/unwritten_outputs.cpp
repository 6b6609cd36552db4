#include "Utils/Configuration/unwritten_outputs.h"

#include <fmt/format.h>

#include <cmath>

#include "Utils/Configuration/Config.h"
#include "Utils/Configuration/SettingsConfig.h"
#include "Utils/Console/escape.h"
#include "Utils/Console/run_notices.h"
#include "Utils/run_limits.h"

namespace config_detail {

namespace {

constexpr std::int64_t kMaxFollowedSteps = 10'000'000;

// How the run ends, as far as the load can tell.
struct RunEnd {
    FrameEnds at;
    std::string how;     // "the first frame end past events.EXT.time = 100 (frames of ...)"
    bool exact = true;   // false: `at.last` is an upper bound of the end (a clock too long to follow)
};

std::optional<RunEnd> foreseenEnd(const Config& config, std::int64_t stepsPerFrame) {
    const bool oneD = config.type == Solver1D;
    const EventParse* ext = nullptr;
    for (const EventParse& e : config.events)
        if (e.name == "EXT") ext = &e;
    const bool limitFirst = oneD && (!ext || ext->time >= run_limits::kTimeLimit1D);
    if (!ext && !limitFirst) return std::nullopt;
    const double bound = limitFirst ? run_limits::kTimeLimit1D : ext->time;
    const double dt = config.params.dt;
    if (!(dt > 0.0) || !std::isfinite(dt) || stepsPerFrame <= 0) return std::nullopt;
    std::optional<FrameEnds> at = frameEndsPast(dt, stepsPerFrame, bound);
    bool exact = true;
    if (!at) {
        // Too many steps to follow: the end lies within one frame past the
        // bound; a relative margin covers the rounding of the summed clock.
        const double frameUs = 1e6 * dt * static_cast<double>(stepsPerFrame);
        at = FrameEnds{frameUs, (bound + frameUs) * (1.0 + 1e-6)};
        exact = false;
    }
    const double stepUs = dt * 1e6;
    const std::string frames = oneD                 ? fmt::format("steps of {:.4f} us", stepUs)
                               : stepsPerFrame == 1 ? fmt::format("frames of one step of {:.4f} us", stepUs)
                                                    : fmt::format("frames of {} steps of {:.4f} us", stepsPerFrame, stepUs);
    const std::string how =
        limitFirst ? fmt::format("the first step past the 1-D time limit of {} us ({})", run_limits::kTimeLimit1D,
                                 frames)
                   : fmt::format("the first frame end past {} = {} ({})", eventKey("events", "EXT"), ext->time, frames);
    return RunEnd{*at, how, exact};
}

// What the warning adds about an event that is never reached.
std::string consequence(const Config& config, const EventParse& e) {
    if (e.name == "EXT") return "";
    return "; the snapshot " + text::quoted(snapshotName(config.output_path, e.time)) + " will not be written";
}

// The events of the case that the run cannot reach, each a warning naming the
// case file, the key, the value and why. The run's end is the one known at
// load: the first frame end past the "EXT" event's time, or, in a 1-D run, the
// first step past the 1-D time limit when that comes first. A capture event
// counts from the density trigger, which fires at the first frame end at the
// earliest. A run whose frames take no step (`execute` false, a 2-D
// `runs_per_frame` of 0 or less) is left out: its time stays 0.
std::vector<std::string> unreachableEvents(const Config& config, std::int64_t runs_per_frame, bool execute) {
    if (!execute) return {};
    // A 1-D frame is one step; a 1-D case with dynamic weights is refused at dispatch.
    if (config.type == Solver1D && config.dynamicWeights) return {};
    if (config.type != Solver1D && config.type != Solver2D) return {};
    const std::optional<RunEnd> end = foreseenEnd(config, config.type == Solver1D ? 1 : runs_per_frame);
    if (!end) return {};
    const std::string ends = fmt::format("the run ends {} {:.4f} us, {}", end->exact ? "at" : "by", end->at.last,
                                         end->how);
    std::vector<std::string> found;
    const auto add = [&](const std::string& section, const EventParse& e, const std::string& why) {
        found.push_back(fmt::format("Case file {}: {} = {} is never reached: {}{}", text::quoted(config.source_path),
                                    eventKey(section, e.name), e.time, why, consequence(config, e)));
    };
    // An event fires at the first frame end past its time; the last frame end is the run's end.
    for (const EventParse& e : config.events)
        if (e.time >= end->at.last) add("events", e, ends);
    // A capture event fires once its delay has passed since the trigger fired.
    const double longest = end->at.last - end->at.first;
    for (const EventParse& e : config.capture_events)
        if (longest < e.time)
            add("capture_events", e,
                fmt::format("it counts from the density trigger, which fires at the first frame end ({:.4f} us) at "
                            "the earliest, and {}",
                            end->at.first, ends));
    return found;
}

}  // namespace

std::string eventKey(const std::string& section, const std::string& name) {
    return section + "." + text::escaped(name) + ".time";
}

std::optional<FrameEnds> frameEndsPast(double dt, std::int64_t stepsPerFrame, double bound) {
    if (!(dt > 0.0) || !std::isfinite(dt) || stepsPerFrame <= 0) return std::nullopt;
    double clock = 0.0;  // seconds, summed step by step as the solver's controller does
    std::optional<double> first;
    for (std::int64_t steps = 0; stepsPerFrame <= kMaxFollowedSteps - steps; steps += stepsPerFrame) {
        for (std::int64_t i = 0; i < stepsPerFrame; ++i) clock += dt;
        const double published = 1e6 * clock;
        if (!first) first = published;
        if (published > bound) return FrameEnds{*first, published};
    }
    return std::nullopt;
}

}  // namespace config_detail

void warnOfUnwrittenOutputs(const SettingsConfig& settings, const Config& config) {
    const auto warn = [&](run_notices::Kind kind, const std::string& warning) {
        if (config.casefile_log) config.casefile_log->warn("{}", warning);
        run_notices::add(kind, warning);
    };
    for (const std::string& warning : config_detail::unreachableEvents(config, settings.runs_per_frame, settings.execute))
        warn(run_notices::Kind::InputWarning, warning);
    for (const FieldRasterConfig& field : config.fields_to_raster) {
        std::string why;
        if (config.type == Solver1D)
            why = fmt::format("a 1-D run draws no frame (fields_to_rasterize.{} in case file {})",
                              text::escaped(field.name), text::quoted(config.source_path));
        else if (settings.contextProvider == EGL)
            why = fmt::format("the egl renderer writes no file (runtime.rendering.renderer in settings file {}; "
                              "the direct renderer writes the videos of fields_to_rasterize)",
                              text::quoted(settings.source_path));
        if (!why.empty())
            warn(run_notices::Kind::OutputNotWritten, text::escaped(field.output) + " not written: " + why);
    }
    if (config.casefile_log) config.casefile_log->flush();
}
