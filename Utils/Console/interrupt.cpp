/*
 * Holds one interrupt check per thread in thread-local state; each InterruptScope saves the outer
 * check, context and latched flag and restores them when it ends, and InterruptibleLaunches lends
 * the device launch poll a hook into interruptRequested.
 */
#include "Utils/Console/interrupt.h"

namespace runtime {
namespace {

thread_local InterruptCheck tls_check = nullptr;
thread_local void* tls_context = nullptr;
thread_local bool tls_interrupted = false;

bool pollForLaunch(void*) { return interruptRequested(); }

}  // namespace

InterruptScope::InterruptScope(InterruptCheck check, void* context)
    : previousCheck_(tls_check), previousContext_(tls_context), previousInterrupted_(tls_interrupted) {
    tls_check = check;
    tls_context = context;
    tls_interrupted = false;
}

InterruptScope::~InterruptScope() {
    tls_check = previousCheck_;
    tls_context = previousContext_;
    tls_interrupted = previousInterrupted_;
}

bool interruptRequested() {
    // Latches the first true answer and stops calling the check, which may report an interruption
    // only once.
    if (!tls_interrupted && tls_check && tls_check(tls_context)) tls_interrupted = true;
    return tls_interrupted;
}

void throwIfInterrupted() {
    if (interruptRequested()) throw RunInterrupted();
}

InterruptibleLaunches::InterruptibleLaunches()
    : previous_(device::exchangeLaunchPoll(device::LaunchPoll{&pollForLaunch, nullptr})) {}

InterruptibleLaunches::~InterruptibleLaunches() { device::exchangeLaunchPoll(previous_); }

}  // namespace runtime
