// The signals that end a run early on Linux, and what a handler for them
// needs that holds no state of its own.
#pragma once

#include <signal.h>

#include "system_error.h"

// Every catchable signal whose default action ends the process: the
// terminating ones, the real-time ones and the faults.
sigset_t handled_signals();

// Has `handler` catch every handled signal, but for those ignored by
// whoever started the run (nohup), which stay ignored. Not done when a
// handler could not be installed.
step_result catch_handled_signals(void (*handler)(int, siginfo_t*, void*));

// Runs `change` with the handled signals held off, so that a handler sees
// the state either before or after it.
template <typename state_change>
auto with_signals_held_off(state_change change)
{
    const sigset_t handled = handled_signals();
    sigset_t previous;
    // (void) on both: sigprocmask fails only for a `how` that is not one.
    (void)sigprocmask(SIG_BLOCK, &handled, &previous);
    const auto result = change();
    (void)sigprocmask(SIG_SETMASK, &previous, nullptr);
    return result;
}

// Whether `signal_number` is a fault signal the program raised itself (a
// real fault, or its own abort), not one another process sent.
bool is_own_fault(int signal_number, const siginfo_t& info);

// Ends the process the way `signal_number` would have, so that whoever
// started it sees the signal. Async-signal-safe.
[[noreturn]] void end_by_signal(int signal_number);
