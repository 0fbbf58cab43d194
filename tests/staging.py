"""How the cases stage what a user cannot do on cue, on Linux: strace stops
a run at a system call or makes one fail, namespaces and limits change
what the process may do, and signals arrive as other processes send them.
The order of the program's own system calls is known here only, so a
change in that order is mended in one place."""
import ctypes
import functools
import os
import resource
import shutil
import signal
import subprocess
import tempfile
import time

from support import ARCHIVE, RUN_TIMEOUT, JoinCase, settings

def linux_only(case, what):
    if settings.windows:
        case.skipTest(what + " can only be staged on Linux")


def needs_strace(case):
    linux_only(case, "a system call trace")
    if not shutil.which("strace"):
        case.skipTest("strace is not installed (scripts/install-deps test installs it)")


def traced(command, *strace_options):
    """`command` under strace. LeakSanitizer cannot work under a tracer, so a
    sanitizer build is told not to look for leaks there."""
    return (["strace", "-f", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0"]
            + list(strace_options) + command)


@functools.lru_cache(maxsize=None)
def own_first_calls():
    """The numbers, as strace counts them, of the program's own first
    getrandom and openat calls: those the C library (and, in a sanitizer
    build, the loader) makes before the program's code runs come first. Read
    once from a traced run with no chunks, whose first own openat is the
    archive's."""
    with tempfile.TemporaryDirectory(dir=settings.scratch) as folder:
        trace = os.path.join(folder, "trace")
        run = os.path.join(folder, "run")
        os.mkdir(run)
        subprocess.run(traced(settings.program, "-o", trace, "-e", "trace=getrandom,openat"),
                       cwd=run, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=RUN_TIMEOUT)
        with open(trace) as log:
            calls = [line.split(None, 1)[1] for line in log]
    archive = next(i for i, call in enumerate(calls) if "O_TMPFILE" in call)
    return {name: 1 + sum(call.startswith(name + "(") for call in calls[:archive])
            for name in ("getrandom", "openat")}


def refusing_unnamed_files(error="EOPNOTSUPP"):
    """strace options with which the kernel refuses the run an unnamed file
    (O_TMPFILE) in its folder, as some file systems or older kernels do: the
    run then writes a named unfinished archive."""
    return ["-e", f"inject=openat:error={error}:when={own_first_calls()['openat']}"]


def without_unnamed_files(command, error="EOPNOTSUPP"):
    """`command` under strace, refusing it an unnamed file (see
    refusing_unnamed_files)."""
    return traced(command, "-o", "/dev/null", "-e", "trace=openat",
                  *refusing_unnamed_files(error))


def refusing(call, error, when="1+", *options):
    """The program under strace, which fails its `call` calls (a comma
    list) numbered `when` with `error`; `options` add to strace's (other
    injections, a path filter)."""
    return traced(settings.program, "-o", "/dev/null", *options, "-e", f"trace=openat,{call}",
                  "-e", f"inject={call}:error={error}:when={when}")


# The name a Linux run picks first when its process id reads 7 and its
# first random number 0 (see picking_a_known_name).
KNOWN_NAME = "Quorvane.rar.7-0.part"


def picking_a_known_name(named):
    """The program under strace, which has the run's process id read 7 and
    its first random number 0, so that the first name it picks for its
    unfinished archive is KNOWN_NAME; later numbers are random again. With
    `named`, the kernel refuses it an unnamed file (see refusing_unnamed_files)."""
    first = own_first_calls()
    options = ["-o", "/dev/null", "-e", "trace=getpid,getrandom,openat",
               "-e", "inject=getpid:retval=7",
               "-e", f"inject=getrandom:retval=4:when={first['getrandom']}"]
    if named:
        options += refusing_unnamed_files()
    return traced(settings.program, *options)


def queue_signal(pid, signal_number, si_code, claimed_pid):
    """Sends a signal as sigqueue and its kin do (rt_sigqueueinfo), with this
    si_code and this claimed sender."""
    libc = ctypes.CDLL(None, use_errno=True)
    info = (ctypes.c_int * 32)()  # a siginfo_t of 128 bytes
    info[0], info[2] = signal_number, si_code
    info[4], info[5] = claimed_pid, os.getuid()  # si_pid, si_uid (x86-64 layout)
    rt_sigqueueinfo = 129  # x86-64
    if libc.syscall(rt_sigqueueinfo, pid, signal_number, info) != 0:
        raise OSError(ctypes.get_errno(), "rt_sigqueueinfo")


def stop_noted(trace):
    if not os.path.exists(trace):
        return False
    with open(trace) as log:
        return "stopped by SIGSTOP" in log.read()




def root_namespace_or_skip(case, *unshare_options):
    """The `unshare` command with these options, or the case skipped with
    unshare's own reason where this host does not allow it."""
    linux_only(case, "a namespace")
    if not shutil.which("unshare"):
        case.skipTest("unshare is not installed")
    command = ["unshare", *unshare_options]
    trial = subprocess.run(command + ["true"], capture_output=True, text=True)
    if trial.returncode != 0:
        case.skipTest("unshare " + " ".join(unshare_options) + ": " + trial.stderr.strip())
    return command


def child_pid(launcher):
    """The process id of the program that `launcher` (strace, unshare) runs
    as its child."""
    deadline = time.monotonic() + RUN_TIMEOUT
    while True:
        with open(f"/proc/{launcher.pid}/task/{launcher.pid}/children") as children:
            pids = children.read().split()
        if pids:
            return int(pids[0])
        if launcher.poll() is not None:
            raise AssertionError("the program ended before it could be found")
        if time.monotonic() > deadline:
            raise AssertionError("the launcher started no program")
        time.sleep(0.01)


# A sanitizer build would take a fault signal for a crash of its own, report
# it and end with status 1.
SANITIZER_LEAVES_FAULTS = dict(os.environ,
                               ASAN_OPTIONS="handle_segv=0:handle_sigbus=0:handle_sigfpe=0")


def limit_file_size(limit):
    """A preexec function that limits the size of files the program writes.
    The limit's signal, SIGXFSZ, is left to its default action (ending the
    process), as a shell's `ulimit -f` leaves it."""
    def apply():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


def as_from_a_terminal(signal_number):
    """A preexec function: the signal's default action, as a terminal's
    foreground program has it (a shell running this suite in the background
    would have it ignore SIGINT), and no core file, which would be left in
    the folder."""
    def apply():
        signal.signal(signal_number, signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    return apply


class StagedCase(JoinCase):
    """A case that holds or steers a run through strace."""

    def call_number(self, call, after, nth, options=(), earlier=None):
        """As strace counts the `call` calls, the number of the first one a
        complete run makes after its `nth` `after` call, with these strace
        options (injections that change its way) and `earlier` as the
        earlier archive. Read from a traced run in a folder of its own."""
        needs_strace(self)
        self.fresh_directory()
        if earlier:
            self.put(ARCHIVE, earlier)
        trace = self.dir + ".count"
        self.addCleanup(lambda: os.path.exists(trace) and os.remove(trace))
        subprocess.run(traced(settings.program, *options, "-o", trace,
                              "-e", f"trace=openat,{call},{after}"),
                       cwd=self.dir, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=RUN_TIMEOUT)
        with open(trace) as log:
            calls = [line.split(None, 1)[1] for line in log]
        count = seen = 0
        for made in calls:
            if made.startswith(call + "("):
                count += 1
                if seen >= nth:
                    return count
            elif made.startswith(after + "("):
                seen += 1
        raise AssertionError(f"no {call} after {after} number {nth}")

    def start_stopped_at(self, call, when, options=(), **popen_options):
        """Starts the program under strace, which stops it (SIGSTOP) as it
        enters its `when`-th `call`; returns the launcher and the program's
        process id once it is stopped there. `options` add to strace's."""
        trace = self.dir + ".stop"
        self.addCleanup(lambda: os.path.exists(trace) and os.remove(trace))
        command = traced(settings.program, *options, "-o", trace, "-e", f"trace=openat,{call}",
                         "-e", f"inject={call}:signal=SIGSTOP:when={when}")
        launcher = self.start(command, **popen_options)
        deadline = time.monotonic() + RUN_TIMEOUT
        while not stop_noted(trace):
            self.assertIsNone(launcher.poll(), "the run ended before it stopped")
            self.assertLess(time.monotonic(), deadline, "the run never stopped")
            time.sleep(0.01)
        return launcher, child_pid(launcher)
