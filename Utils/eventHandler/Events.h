// Events: conditions checked once per frame on the simulation thread, each
// with an action that runs once, in the first pass in which its condition
// holds. Timed events end the run ("EXT") or write an HDF5 snapshot; the
// density trigger at the body's nose arms the case's capture events, timed
// from the moment it fires.
#pragma once

#include <spdlog/spdlog.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Simulation/Solver/SolverBase.h"

class Config;
class Events;

// The parameters of one event.
struct VoxelEvent {
    double value = 0.0;         // event time or delay after arming (microseconds), or the trigger threshold
    std::int64_t address = 0;   // flat field address watched by the density trigger (15 in time events)
    double event_start = 0.0;   // solver time at arming (microseconds); 0 for the events built at start
    std::string name;           // the case file's event name; empty for the density trigger
};

class Event {
public:
    bool clear = false;  // remove at the end of the pass
    bool fired = false;  // the action has run

    virtual ~Event() = default;
    virtual void dispatch(std::unique_ptr<SolverBase>& solver, Events& events) = 0;
};

template <class TParams>
class TypedEvent : public Event {
public:
    using Condition = std::function<bool(const std::unique_ptr<SolverBase>&, const TParams&)>;
    using Callback = std::function<void(std::unique_ptr<SolverBase>&, const TParams&, Events&)>;

    TParams params;
    Condition condition;
    Callback callback;

    TypedEvent(TParams p, Condition c, Callback cb)
        : params(std::move(p)), condition(std::move(c)), callback(std::move(cb)) {}

    // Runs the action when the condition holds. The event counts as fired
    // even when its action throws (the exception goes on to the pass).
    void dispatch(std::unique_ptr<SolverBase>& solver, Events& events) override {
        if (!condition(solver, params)) return;
        fired = true;
        clear = true;
        callback(solver, params, events);
    }
};

class Events {
public:
    std::vector<std::unique_ptr<Event>> events;

    // `log` receives an error line for every exception an event raises
    // (standard error when there is none).
    explicit Events(std::shared_ptr<spdlog::logger> log = nullptr) : log_(std::move(log)) {}

    void push(std::unique_ptr<Event> e);

    // One pass: dispatches every event in order, including events appended
    // during the pass, then removes the fired ones. An exception raised by an
    // event is logged and the pass goes on; none leaves this call but a
    // state that is not a finite number (StateNotFinite), which ends the run.
    void process(std::unique_ptr<SolverBase>& solver);

    // After a run that ended without an error, at `endTime` microseconds: a
    // warning on the log and a run notice (OutputNotWritten) for every
    // snapshot that the run's events did not write because the run did not
    // reach them (a pending event, a capture event pending or never armed),
    // naming the snapshot, its event and how the run ended: at its finish
    // event, else as `ending` says ("after runtime.encoding.N_FRAMES = 10
    // frames"), also those the load already warned of as past the run's end.
    // Does nothing for a list not built from a case.
    void reportUnreached(double endTime, const std::string& ending) const;

    // What the list keeps of its case for reportUnreached, shared with the
    // actions of its events.
    struct Record;

private:
    friend Events initializeEvents(std::shared_ptr<Config>& config, std::shared_ptr<spdlog::logger>& eventLog,
                                   CommandBuffer& com);

    void report(const char* what);

    std::shared_ptr<spdlog::logger> log_;
    std::shared_ptr<Record> record_;
};

// Builds the event list of a run: a finish event for the case event "EXT", an
// export event for every other case event (in file order), then the density
// trigger. The events share `config` and `eventLog` and refer to `com`, which
// must outlive them.
Events initializeEvents(std::shared_ptr<Config>& config, std::shared_ptr<spdlog::logger>& eventLog, CommandBuffer& com);
