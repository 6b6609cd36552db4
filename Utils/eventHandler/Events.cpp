#include "Utils/eventHandler/Events.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include "Simulation/Solver/SnapshotSummary.h"
#include "Utils/Configuration/Config.h"
#include "Utils/Configuration/unwritten_outputs.h"
#include "Utils/Console/escape.h"
#include "Utils/Console/run_notices.h"
#include "Utils/Files/temporary_file.h"
#include "Utils/lattice_layout.h"

void Events::push(std::unique_ptr<Event> e) { events.push_back(std::move(e)); }

void Events::process(std::unique_ptr<SolverBase>& solver) {
    // The length is read again each time: events appended by an action are
    // dispatched in the same pass, after the events before them.
    for (std::size_t i = 0; i < events.size(); ++i) {
        Event* e = events[i].get();
        try {
            e->dispatch(solver, *this);
        } catch (const StateNotFinite&) {
            throw;  // ends the run, as at a frame's end
        } catch (const std::exception& ex) {
            report(ex.what());
        } catch (...) {
            report("unknown exception");
        }
    }
    std::erase_if(events, [](const std::unique_ptr<Event>& e) { return e->clear; });
}

struct Events::Record {
    std::shared_ptr<Config> config;
    std::string endedBy;  // "at events.EXT.time = 100" once a finish event has fired
};

void Events::report(const char* what) {
    if (log_) {
        log_->error("Event failed: {}", text::escaped(what));
        log_->flush();
    } else {
        std::fprintf(stderr, "Event failed: %s\n", text::escaped(what).c_str());
    }
}

namespace {

using TimeEvent = TypedEvent<VoxelEvent>;

constexpr std::int64_t kUnusedAddress = 15;
// The lattice density at the nose cell that marks the shock's arrival there.
constexpr double kNoseDensityTrigger = 0.3;

// What every event's condition and action share.
struct EventContext {
    std::shared_ptr<Config> config;
    std::shared_ptr<spdlog::logger> log;
    CommandBuffer* com;
    std::shared_ptr<Events::Record> record;
};

// An event built from the case file, with what the end-of-run report needs.
class CaseEvent : public TimeEvent {
public:
    enum class Role {
        Timed,    // an entry of `events`
        Armed,    // an entry of `capture_events`, armed by the trigger
        Trigger,  // the density trigger that arms the capture events
    };
    Role role;

    CaseEvent(Role r, VoxelEvent p, Condition c, Callback cb)
        : TimeEvent(std::move(p), std::move(c), std::move(cb)), role(r) {}
};

const char* sectionOf(CaseEvent::Role role) { return role == CaseEvent::Role::Armed ? "capture_events" : "events"; }

// Names come from the case file: escaped, so that none can split or cut a line.
void logTriggered(const EventContext& ctx, const VoxelEvent& p, double time) {
    ctx.log->info("Event Triggered: {:} at  {:.4f} us", text::escaped(p.name), time);
}

TimeEvent::Callback finishAction(const EventContext& ctx, CaseEvent::Role role) {
    return [ctx, role](std::unique_ptr<SolverBase>& solver, const VoxelEvent& p, Events&) {
        logTriggered(ctx, p, solver->getSolverTime());
        if (ctx.record->endedBy.empty()) {
            ctx.record->endedBy =
                fmt::format("at {} = {}", config_detail::eventKey(sectionOf(role), p.name), p.value);
            if (role == CaseEvent::Role::Armed)
                ctx.record->endedBy += fmt::format(", counted from the density trigger at {:.4f} us", p.event_start);
        }
        ctx.log->warn("Simulation finished");
        solver->finalize();
        ctx.log->flush();
    };
}

// Snapshot name: the output path followed by the event's value in
// microseconds, rounded to an integer with halves away from zero. The line
// after it says when the state written is and how many density cells were
// not a number (written as 0), so that a run gone unstable shows. Temporaries
// of this snapshot that no writer holds (a killed run's) are removed first; a
// snapshot not written is also a notice for the run's caller.
TimeEvent::Callback exportAction(const EventContext& ctx) {
    return [ctx](std::unique_ptr<SolverBase>& solver, const VoxelEvent& p, Events&) {
        logTriggered(ctx, p, solver->getSolverTime());
        const std::string file = snapshotName(ctx.config->output_path, p.value);
        for (const files::LeftTemporary& t : files::removeAbandonedTemporaries(file))
            ctx.log->log(t.removed ? spdlog::level::info : spdlog::level::warn, "{}",
                         files::leftTemporaryLine(t, "snapshot " + text::quoted(file)));
        std::optional<SnapshotSummary> summary;
        try {
            summary = solver->exportSnapshot(file);
        } catch (const StateNotFinite&) {
            throw;  // the run fails: its error says why, not a notice of this snapshot
        } catch (const std::exception& e) {
            run_notices::add(run_notices::Kind::OutputNotWritten, text::escaped(e.what()));
            throw;
        }
        if (summary)
            ctx.log->info("Snapshot {} holds the state at {:.4f} us; {} of {} density cells were not a number "
                          "(written as 0)",
                          text::quoted(file), summary->time, summary->nanCells, summary->cells);
        ctx.log->flush();
    };
}

// "EXT" ends the run; any other name writes a snapshot.
TimeEvent::Callback actionFor(const EventContext& ctx, const std::string& name, CaseEvent::Role role) {
    return name == "EXT" ? finishAction(ctx, role) : exportAction(ctx);
}

bool afterTime(const std::unique_ptr<SolverBase>& solver, const VoxelEvent& p) {
    return solver->getSolverTime() > p.value;
}

bool delayElapsed(const std::unique_ptr<SolverBase>& solver, const VoxelEvent& p) {
    return solver->getSolverTime() - p.event_start >= p.value;
}

// The armed finish event logs and publishes the time since arming on every check.
TimeEvent::Condition armedFinishCondition(const EventContext& ctx) {
    return [ctx](const std::unique_ptr<SolverBase>& solver, const VoxelEvent& p) {
        const double elapsed = solver->getSolverTime() - p.event_start;
        ctx.log->info("Time since impact:  {:.4f}", elapsed);
        ctx.log->flush();
        ctx.com->triggerTime = elapsed;
        return elapsed >= p.value;
    };
}

TimeEvent::Callback armCaptureEvents(const EventContext& ctx) {
    return [ctx](std::unique_ptr<SolverBase>& solver, const VoxelEvent&, Events& events) {
        const double now = solver->getSolverTime();
        for (const EventParse& e : ctx.config->capture_events) {
            TimeEvent::Condition condition = delayElapsed;
            if (e.name == "EXT") condition = armedFinishCondition(ctx);
            events.push(std::make_unique<CaseEvent>(CaseEvent::Role::Armed,
                                                    VoxelEvent{e.time, kUnusedAddress, now, e.name},
                                                    std::move(condition),
                                                    actionFor(ctx, e.name, CaseEvent::Role::Armed)));
        }
        ctx.log->info("Shock Capture at nosecone EVENT triggered");
        ctx.log->flush();
    };
}

}  // namespace

Events initializeEvents(std::shared_ptr<Config>& config, std::shared_ptr<spdlog::logger>& eventLog, CommandBuffer& com) {
    if (!config || !eventLog) throw std::invalid_argument("initializeEvents: a case object and an event log are needed");
    const EventContext ctx{config, eventLog, &com, std::make_shared<Events::Record>()};
    ctx.record->config = config;
    Events list(eventLog);
    list.record_ = ctx.record;
    if (!fieldio::deflateAvailable())
        eventLog->warn("The HDF5 library has no deflate filter: snapshots are written without compression");

    for (const EventParse& e : config->events)
        list.push(std::make_unique<CaseEvent>(CaseEvent::Role::Timed,
                                              VoxelEvent{e.time, kUnusedAddress, 0.0, e.name}, afterTime,
                                              actionFor(ctx, e.name, CaseEvent::Role::Timed)));

    // The nose cell's density: the density plane, row noseY * ny, column noseX * nx.
    const std::int64_t nx = config->dims.sim.x, ny = config->dims.sim.y;
    const std::int64_t row = static_cast<std::int64_t>(config->params.noseY * static_cast<double>(ny));
    const std::int64_t column = static_cast<std::int64_t>(config->params.noseX * static_cast<double>(nx));
    VoxelEvent density{kNoseDensityTrigger, plane::Density * nx * ny + row * nx + column, 0.0, ""};
    list.push(std::make_unique<CaseEvent>(
        CaseEvent::Role::Trigger, std::move(density),
        [](const std::unique_ptr<SolverBase>& solver, const VoxelEvent& p) {
            return solver->getVoxelValue(p.address) > p.value;
        },
        armCaptureEvents(ctx)));
    return list;
}

void Events::reportUnreached(double endTime, const std::string& ending) const {
    if (!record_ || !record_->config) return;
    const Config& config = *record_->config;
    const std::string ended =
        fmt::format("the run ended at {:.4f} us, {}", endTime, record_->endedBy.empty() ? ending : record_->endedBy);
    const auto keyed = [](const char* section, const std::string& name, double time) {
        return fmt::format("{} = {}", config_detail::eventKey(section, name), time);
    };
    const auto notWritten = [&](const char* section, const std::string& name, double time, const std::string& why) {
        if (name == "EXT") return;
        const std::string notice = fmt::format("HDF5 snapshot {} not written: {}; {}",
                                               text::quoted(snapshotName(config.output_path, time)), why, ended);
        if (log_) log_->warn("{}", notice);
        run_notices::add(run_notices::Kind::OutputNotWritten, notice);
    };
    for (const std::unique_ptr<Event>& e : events) {
        const auto* event = dynamic_cast<const CaseEvent*>(e.get());
        if (!event) continue;
        const VoxelEvent& p = event->params;
        switch (event->role) {
            case CaseEvent::Role::Timed:
                notWritten("events", p.name, p.value,
                           fmt::format("its event ({}) was not reached", keyed("events", p.name, p.value)));
                break;
            case CaseEvent::Role::Armed:
                notWritten("capture_events", p.name, p.value,
                           fmt::format("its capture event ({}, counted from the density trigger at {:.4f} us) was "
                                       "not reached",
                                       keyed("capture_events", p.name, p.value), p.event_start));
                break;
            case CaseEvent::Role::Trigger:
                for (const EventParse& c : config.capture_events)
                    notWritten("capture_events", c.name, c.time,
                               fmt::format("its capture event ({}) counts from the density trigger at the nose, which "
                                           "never fired",
                                           keyed("capture_events", c.name, c.time)));
                break;
        }
    }
    if (log_) log_->flush();
}
