// Which signals end a run early on Linux, and how a run ends by one.
//
// Every catchable signal whose default action ends the process is handled
// from the start: the terminating ones, the real-time ones and the faults
// (signals 32 and 33 belong to the C library and cannot be). One that was
// ignored when the run started (nohup) stays ignored: whoever started the
// run asked for that. The handler, beside the state it reads
// (unfinished_archive_linux.cpp), ends the run by the same signal, so that
// whoever started it sees the signal. A fault signal the run raised itself
// (a real fault, or its own abort) leaves everything untouched, since after
// it nothing the handler would read can be trusted; the same signal sent
// by another process is an interruption like any other.
#include "handled_signals_linux.h"

#include <unistd.h>

namespace {

// The signals whose default action ends the process and that can be
// caught, but for the faults and the real-time ones (added where the set
// is made). SIGPIPE and SIGXFSZ are ignored instead (see prepare_process).
constexpr int terminating_signals[] = {SIGHUP,  SIGINT,    SIGQUIT,   SIGTERM, SIGUSR1,
                                       SIGUSR2, SIGALRM,   SIGVTALRM, SIGPROF, SIGXCPU,
                                       SIGPOLL, SIGSTKFLT, SIGPWR};

constexpr int fault_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};

bool is_fault_signal(int signal_number)
{
    for (int fault : fault_signals)
        if (fault == signal_number)
            return true;
    return false;
}

} // namespace

sigset_t handled_signals()
{
    // (void) on each: they fail only for a signal number that is not one,
    // and every number here is one of this system's signals.
    sigset_t set;
    (void)sigemptyset(&set);
    for (int signal_number : terminating_signals)
        (void)sigaddset(&set, signal_number);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number)
        (void)sigaddset(&set, signal_number);
    for (int signal_number : fault_signals)
        (void)sigaddset(&set, signal_number);
    return set;
}

step_result catch_handled_signals(void (*handler)(int, siginfo_t*, void*))
{
    const sigset_t handled = handled_signals();
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (sigismember(&handled, signal_number) != 1)
            continue;
        struct sigaction current {};
        if (sigaction(signal_number, nullptr, &current) != 0)
            return step_failed(last_system_error());
        if (current.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_sigaction = handler;
        action.sa_flags = SA_SIGINFO;
        action.sa_mask = handled;
        if (sigaction(signal_number, &action, nullptr) != 0)
            return step_failed(last_system_error());
    }
    return step_done();
}

// A real fault has a positive si_code; the kernel lets other processes
// send only codes of 0 (kill) and below (sigqueue and the like), and those
// below 0 may carry any process id. The program's own raise or abort sends
// SI_TKILL (or SI_USER) with its own process id.
bool is_own_fault(int signal_number, const siginfo_t& info)
{
    if (!is_fault_signal(signal_number))
        return false;
    if (info.si_code > 0)
        return true;
    return (info.si_code == SI_TKILL || info.si_code == SI_USER) && info.si_pid == getpid();
}

void end_by_signal(int signal_number)
{
    // (void) on each: they fail only for a signal number that is not one,
    // and if the signal does not end the run the _exit below does.
    (void)signal(signal_number, SIG_DFL);
    (void)raise(signal_number);
    sigset_t just_this;
    (void)sigemptyset(&just_this);
    (void)sigaddset(&just_this, signal_number);
    (void)sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    // Still here: the run is process 1 of a pid namespace, which the kernel
    // spares from a signal's default action. End it as a shell would report.
    _exit(128 + signal_number);
}
