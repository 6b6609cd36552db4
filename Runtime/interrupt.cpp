/*
 * Holds the installed check and its context in thread-local slots, so other threads never see
 * them. Each InterruptScope saves the previous pair and restores it when it ends, which lets
 * scopes nest.
 */
#include "Runtime/interrupt.h"

namespace runtime {
namespace {

thread_local InterruptCheck tls_check = nullptr;
thread_local void* tls_context = nullptr;

}  // namespace

InterruptScope::InterruptScope(InterruptCheck check, void* context)
    : previousCheck_(tls_check), previousContext_(tls_context) {
    tls_check = check;
    tls_context = context;
}

InterruptScope::~InterruptScope() {
    tls_check = previousCheck_;
    tls_context = previousContext_;
}

void throwIfInterrupted() {
    if (tls_check && tls_check(tls_context)) throw RunInterrupted();
}

}  // namespace runtime
