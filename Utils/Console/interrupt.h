// Interruption of a run by its caller. The caller (the Python module) installs
// a check on its own thread for the duration of a run; the set-up calls it
// between its stages and after each large allocation or initialisation pass,
// and the render loop between frames, all on that thread. When the check
// reports an interruption, the run ends the way an error ends it (what the
// set-up allocated is released; after the set-up: stop flags, join, monitor
// stopped, encoders finished) and RunInterrupted leaves the case entry; the
// caller then raises its own pending error. The runtime itself knows nothing
// of Python. In the utilities, so that the memory managers and the
// controller below the runtime check it too.
#pragma once

#include <stdexcept>

#include "platform/device_support.h"

namespace runtime {

class RunInterrupted : public std::runtime_error {
public:
    RunInterrupted() : std::runtime_error("The run was interrupted") {}
};

// Returns true when the run is to stop. Called on the installing thread only.
using InterruptCheck = bool (*)(void* context);

// Installs `check` for the calling thread until the scope ends (scopes nest).
class InterruptScope {
public:
    InterruptScope(InterruptCheck check, void* context);
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    InterruptCheck previousCheck_;
    void* previousContext_;
    bool previousInterrupted_;
};

// True when the check installed on this thread reports an interruption. Once
// it has, the answer stays true until the scope ends (the check may report an
// interruption only once, as Python's signal check does).
bool interruptRequested();

// Throws RunInterrupted when interruptRequested(); does nothing without an
// installed check.
void throwIfInterrupted();

// Within this scope, a long kernel launch made on this thread stops starting
// blocks once interruptRequested() (cpu build: a launch there can take seconds
// on a large lattice; on a GPU it takes milliseconds and runs to its end). The
// caller must call throwIfInterrupted() after such a launch: its state is
// incomplete. For set-up work only, whose results are discarded on
// interruption; never around a frame that is rendered.
class InterruptibleLaunches {
public:
    InterruptibleLaunches();
    ~InterruptibleLaunches();
    InterruptibleLaunches(const InterruptibleLaunches&) = delete;
    InterruptibleLaunches& operator=(const InterruptibleLaunches&) = delete;

private:
    device::LaunchPoll previous_;
};

}  // namespace runtime
