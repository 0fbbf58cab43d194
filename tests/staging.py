"""How the cases stage what a user cannot do on cue, on Linux: strace stops
a run at a system call or makes one fail, namespaces and limits change
what the process may do, and signals arrive as other processes send them.
The order of the program's own system calls is known here only, so a
change in that order is mended in one place."""
import ctypes
import fcntl
import functools
import os
import re
import resource
import select
import shutil
import signal
import struct
import subprocess
import sys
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


# The user the cases run a program as where root would pass a check.
NOBODY = 65534


def as_nobody_or_skip(case, command=None):
    """`command` (the program) run as user nobody (the run's folder is
    entered as root, before the user changes). Where nobody cannot reach
    the program where it was built (a project under /root, say), a copy
    of it in a folder open to all is run."""
    if os.getuid() != 0 or not shutil.which("setpriv"):
        case.skipTest("running as another user needs root and setpriv")
    as_nobody = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
    program = list(command or settings.program)
    if subprocess.run(as_nobody + ["test", "-x", program[-1]]).returncode != 0:
        reachable = tempfile.mkdtemp(prefix="quorvane-program-")
        case.addCleanup(shutil.rmtree, reachable, ignore_errors=True)
        os.chmod(reachable, 0o755)
        program[-1] = shutil.copy2(program[-1], reachable)
        if subprocess.run(as_nobody + ["test", "-x", program[-1]]).returncode != 0:
            case.skipTest(f"user nobody cannot reach {reachable}")
    return as_nobody + program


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


# --- Injections, and the proof that each happened ---------------------------

# What strace -y shows for a descriptor on the run's unfinished archive:
# its unnamed file ("#<inode> (deleted)" once closed off, "#<inode>"
# before) or a name of the run's own.
ON_THE_UNFINISHED_ARCHIVE = r"<[^<>]*/(#\d+|Quorvane\.rar\.\d+-\d+\.part)[ >]"


class Injection:
    """A change strace makes to the program's calls: `calls` (a comma list
    of system calls), `action` as strace's inject= takes it ("error=EIO",
    "retval=7", "signal=SIGSTOP"), `when` as strace counts the calls it
    traces, and `shows`, a regular expression that the changed call's line
    in the trace must match (the file it is on, say) for the injection to
    count as made where it was meant."""

    def __init__(self, calls, action, when="1+", shows=""):
        self.calls, self.action, self.when, self.shows = calls, action, when, shows

    def options(self):
        return ["-e", f"inject={self.calls}:{self.action}:when={self.when}"]

    def __repr__(self):
        return f"{self.calls}:{self.action}:when={self.when} on {self.shows or 'any call'}"


CALL_LINE = re.compile(r"^(\d+) +(\w+)\(")


def injection_shown(lines, injection):
    """Whether the trace's lines show `injection` made: the call's line
    marked (INJECTED), or followed by the signal strace delivered (its
    si_code is SI_KERNEL, which no other process can send)."""
    calls = injection.calls.split(",")
    shows = re.compile(injection.shows)
    delivered = (injection.action.split("=", 1)[1]
                 if injection.action.startswith("signal=") else None)
    for index, line in enumerate(lines):
        found = CALL_LINE.match(line)
        if not found or found.group(2) not in calls or not shows.search(line):
            continue
        if delivered is None:
            if line.endswith("(INJECTED)"):
                return True
            continue
        # strace pads short process ids with spaces.
        pid = found.group(1)
        after = next((later.split(None, 1)[1] for later in lines[index + 1:]
                      if later.split(None, 1)[0] == pid), "")
        if after.startswith(f"--- {delivered} {{si_signo={delivered}, si_code=SI_KERNEL"):
            return True
    return False


def assert_injections_shown(case, trace, injections):
    with open(trace) as log:
        lines = log.read().splitlines()
    missing = [i for i in injections if not injection_shown(lines, i)]
    if missing:
        case.fail(f"the staged failure did not happen as meant: {missing} not in the trace "
                  f"({len(lines)} lines)")


def traced_set(injections, calls=""):
    """strace's trace= option for `calls` (a comma list), openat and the
    calls of the injections: strace changes only the calls it traces."""
    names = {"openat", *filter(None, calls.split(","))}
    names |= {c for injection in injections for c in injection.calls.split(",")}
    return "trace=" + ",".join(sorted(names))


def trace_file():
    """A new file for a trace, kept until the test run ends (outside every
    case's folder, which must hold only the run's files)."""
    folder = os.path.join(settings.scratch, "traces")
    os.makedirs(folder, exist_ok=True)
    descriptor, path = tempfile.mkstemp(dir=folder, suffix=".trace")
    os.close(descriptor)
    return path


def staged_with_trace(case, injections, command=None, path=None):
    """As staged; also returns the trace's path, which a case may read while
    the run goes on."""
    needs_strace(case)
    trace = trace_file()
    options = ["-o", trace, "-y", "-e", traced_set(injections)]
    if path:
        options += ["-P", path]
    for injection in injections:
        options += injection.options()
    case.addCleanup(assert_injections_shown, case, trace, injections)
    return traced(command or settings.program, *options), trace


def staged(case, injections, command=None, path=None):
    """`command` (the program) under strace, which makes `injections`; with
    `path`, only the calls on that file are traced and changed (strace's -P,
    relative to the case's folder). The trace is kept, and the case fails
    at its end unless it shows each injection made, on the call and file
    it means: a staging that no longer happens cannot pass unseen."""
    return staged_with_trace(case, injections, command, path)[0]


def unnamed_file_refused(error="EOPNOTSUPP"):
    """The kernel refuses the run an unnamed file (O_TMPFILE) in its folder,
    as some file systems or older kernels do: the run then writes a named
    unfinished archive. Its first own openat is that one (see
    own_first_calls)."""
    return Injection("openat", f"error={error}", own_first_calls()["openat"], shows="O_TMPFILE")


def without_unnamed_files(case, command=None, error="EOPNOTSUPP"):
    """`command` (the program) under strace, refusing it an unnamed file."""
    return staged(case, [unnamed_file_refused(error)], command)


def refusing(case, calls, error, when="1+", shows="", path=None, also=()):
    """The program under strace, which fails its `calls` (a comma list)
    numbered `when` with `error`, together with the injections `also`
    (see staged)."""
    return staged(case, [Injection(calls, f"error={error}", when, shows), *also], path=path)


# The name a Linux run picks first when its process id reads 7 and its
# first random number 0 (see picking_a_known_name).
KNOWN_NAME = "Quorvane.rar.7-0.part"


def picking_a_known_name(case, named):
    """The program under strace, which has the run's process id read 7 and
    its first random number 0, so that the first name it picks for its
    unfinished archive is KNOWN_NAME; later numbers are random again. With
    `named`, the kernel refuses it an unnamed file."""
    first = own_first_calls()
    injections = [Injection("getpid", "retval=7"),
                  Injection("getrandom", "retval=4", first["getrandom"])]
    if named:
        injections.append(unnamed_file_refused())
    return staged(case, injections)


def small_file_system(case, where, size):
    """Mounts a new tmpfs of `size` bytes at the new folder `where`, until
    the case ends: a real file system of its own, full or read-only on cue.
    Mounting needs root; the case skips elsewhere."""
    if os.getuid() != 0 or not shutil.which("mount"):
        case.skipTest("mounting a small file system needs root")
    os.mkdir(where)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs",
                              where], capture_output=True, text=True)
    if mounted.returncode != 0:
        case.skipTest("mount: " + mounted.stderr.strip())
    case.addCleanup(subprocess.run, ["umount", "-l", where])


class FolderWatch:
    """The closes of files in a folder, as inotify tells them from the
    moment the watch is made: a case learns that a program has opened a
    file by its name and let it go, even where the open was refused (wine's
    server opens a file before it checks the sharing)."""

    IN_CLOSE = 0x08 | 0x10

    def __init__(self, case, folder):
        libc = ctypes.CDLL(None, use_errno=True)
        self.descriptor = libc.inotify_init1(os.O_CLOEXEC)
        if self.descriptor < 0 or libc.inotify_add_watch(
                self.descriptor, folder.encode(), self.IN_CLOSE) < 0:
            case.skipTest(f"inotify: {os.strerror(ctypes.get_errno())}")
        case.addCleanup(os.close, self.descriptor)
        self.case = case

    def wait_for_close(self, name, timeout=RUN_TIMEOUT):
        """Waits until a file named `name` is closed."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            self.case.assertGreater(left, 0, f"{name} was never opened and closed")
            ready, _, _ = select.select([self.descriptor], [], [], left)
            if not ready:
                continue
            events = os.read(self.descriptor, 65536)
            while events:
                _, mask, _, length = struct.unpack_from("iIII", events)
                named = events[16:16 + length].rstrip(b"\0").decode()
                events = events[16 + length:]
                if mask & self.IN_CLOSE and named == name:
                    return


def immutable_or_skip(case, path):
    """Makes the file at `path` immutable until the case ends: it can then
    be neither written, renamed, removed nor given other permissions, not
    even by root. Set in one call (FS_IOC_SETFLAGS), so nothing can act on
    the file between a change of its permissions and this. Needs root and a
    file system with the flag; the case skips elsewhere. Returns what
    undoes it, for a case that must do so sooner."""
    get_flags, set_flags, immutable = 0x80086601, 0x40086602, 0x10
    descriptor = os.open(path, os.O_RDONLY)
    try:
        flags = bytearray(8)
        fcntl.ioctl(descriptor, get_flags, flags)
        value = int.from_bytes(flags, sys.byteorder)
        fcntl.ioctl(descriptor, set_flags, (value | immutable).to_bytes(8, sys.byteorder))
    except OSError as error:
        case.skipTest(f"{path} cannot be made immutable: {error}")
    finally:
        os.close(descriptor)

    def undo():
        descriptor = os.open(path, os.O_RDONLY)
        try:
            fcntl.ioctl(descriptor, set_flags, value.to_bytes(8, sys.byteorder))
        finally:
            os.close(descriptor)
    case.addCleanup(undo)
    return undo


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
        # In a chroot, say, or without root.
        case.skipTest("staging this needs a namespace of its own, which this host refuses "
                      f"(unshare {' '.join(unshare_options)}: {trial.stderr.strip()})")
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

    def traced_calls(self, calls, injections=(), earlier=None, missing=()):
        """The `calls` (a comma list; openat always) a run makes, in order,
        as strace -y shows them, with these injections (which change its
        way), `earlier` as the earlier archive and the chunks `missing`
        taken away. Read from a traced run in a folder of its own."""
        needs_strace(self)
        self.fresh_directory()
        if earlier:
            self.put(ARCHIVE, earlier)
        for name in missing:
            self.remove_chunk(name)
        trace = self.dir + ".count"
        self.addCleanup(lambda: os.path.exists(trace) and os.remove(trace))
        injected = [option for injection in injections for option in injection.options()]
        subprocess.run(traced(settings.program, *injected, "-o", trace, "-y",
                              "-e", traced_set(injections, calls)),
                       cwd=self.dir, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=RUN_TIMEOUT)
        with open(trace) as log:
            return [line.split(None, 1)[1] for line in log]

    def call_number(self, call, after, nth, injections=(), earlier=None):
        """As strace counts the `call` calls, the number of the first one a
        complete run makes after its `nth` `after` call (see traced_calls)."""
        count = seen = 0
        for made in self.traced_calls(f"{call},{after}", injections, earlier):
            if made.startswith(call + "("):
                count += 1
                if seen >= nth:
                    return count
            elif made.startswith(after + "("):
                seen += 1
        raise AssertionError(f"no {call} after {after} number {nth}")

    def position_of(self, call, shows, injections=(), earlier=None, missing=(), nth=1):
        """As strace counts the `call` calls, the number of the `nth` one a
        run makes whose line matches `shows` (see traced_calls)."""
        made = [c for c in self.traced_calls(call, injections, earlier, missing)
                if c.startswith(call + "(")]
        found = [n for n, c in enumerate(made, 1) if re.search(shows, c)]
        if len(found) < nth:
            raise AssertionError(f"no {call} number {nth} on {shows}")
        return found[nth - 1]

    def start_stopped_at(self, call, when, options=(), shows="", **popen_options):
        """Starts the program under strace, which stops it (SIGSTOP) as it
        leaves its `when`-th `call`, a line that matches `shows`; `options`
        are more injections. Returns the launcher and the program's process
        id once it is stopped there; the trace so far is in
        self.stopped_trace."""
        command, trace = staged_with_trace(
            self, [Injection(call, "signal=SIGSTOP", when, shows), *options])
        self.stopped_trace = trace
        launcher = self.start(command, **popen_options)
        deadline = time.monotonic() + RUN_TIMEOUT
        while not stop_noted(trace):
            self.assertIsNone(launcher.poll(), "the run ended before it stopped")
            self.assertLess(time.monotonic(), deadline, "the run never stopped")
            time.sleep(0.01)
        return launcher, child_pid(launcher)
