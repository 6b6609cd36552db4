// Interruption of a run by its caller. The caller (the Python module) installs
// a check on its own thread for the duration of a run; the render loop calls
// it between frames on that thread. When the check reports an interruption,
// the run ends the way an error ends it (stop flags, join, monitor stopped,
// encoders finished) and RunInterrupted leaves the case entry; the caller then
// raises its own pending error. The runtime itself knows nothing of Python.
#pragma once

#include <stdexcept>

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
};

// Throws RunInterrupted when the check installed on this thread reports an
// interruption; does nothing without one.
void throwIfInterrupted();

}  // namespace runtime
