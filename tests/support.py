"""What the black-box cases share: the settings of a test run, the lines
the program prints, ways to start it, and the case base class.

Every case runs the built program in a fresh directory filled with sample
chunks and checks what a user would see: the archive's bytes, the exact
console output, the exit status and which files are left.
"""
import ctypes
import functools
import os
import re
import resource
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_chunks  # noqa: E402
from make_chunks import CHUNKS  # noqa: E402

CHUNK_NAMES = [name for name, _ in CHUNKS]
BYTE_COUNT = dict(CHUNKS)
ARCHIVE = "Quorvane.rar"
# The names an unfinished archive of the run's own can have.
UNFINISHED = re.compile(r"Quorvane\.rar\.\d+(-\d+)?\.part")
RUN_TIMEOUT = 300
# What wine writes on standard error when a program's connection to the wine
# server fails ("wine client error:124: sendmsg: Socket operation on
# non-socket").
WINE_LOST_ITS_SERVER = b"wine client error:"


class Settings:
    """Filled in once from the command line (see run_cases.py)."""
    program = []        # launcher words followed by the program
    windows = False     # a Windows build: CR LF lines, no Linux-only staging
    holder = []         # launcher words followed by hold_file.exe, on Windows
    scratch = None      # where the cases' directories are made
    long_chunk_dir = None
    long_chunks = {}    # name -> content of a chunk longer than its count


settings = Settings()


# --- The program's lines -----------------------------------------------------

def nl():
    return "\r\n" if settings.windows else "\n"


def progress(name):
    return f'Processing the file: "{name}"' + nl()


def progress_before(name):
    """Progress lines for every chunk ahead of `name` in the list."""
    return "".join(progress(n) for n in CHUNK_NAMES[: CHUNK_NAMES.index(name)])


def progress_through(name):
    return progress_before(name) + progress(name)


def abort_prompt():
    return 'Press "Enter" to exit.' + nl()


def completion():
    return nl() + 'All done OK. Press "Enter" to exit' + nl()


def not_found(name):
    return f'The file "{name}" was not found. Operation aborted.' + nl()


def too_short(name, found):
    return (f'The file "{name}" is too short: {BYTE_COUNT[name]} bytes needed, '
            f"{found} found. Operation aborted." + nl())


def unreadable(name):
    return f'The file "{name}" could not be read. Operation aborted.' + nl()


def unwritable():
    return f'The archive "{ARCHIVE}" could not be written. Operation aborted.' + nl()


def unsafe_process():
    return "The program could not be made safe to run. Operation aborted." + nl()


def left_behind(name):
    """What a run says of a file of its own that it could not remove."""
    return f'The unfinished file "{name}" could not be removed; delete it by hand.' + nl()


# --- Staging on Linux ------------------------------------------------------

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


def strace_notes_removed(text):
    return "".join(line for line in text.splitlines(keepends=True)
                   if not line.startswith("strace: "))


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


def signal_name(signal_number):
    try:
        return signal.Signals(signal_number).name
    except ValueError:
        return f"SIGRTMIN+{signal_number - signal.SIGRTMIN}"


# --- The case base class ---------------------------------------------------

class JoinCase(unittest.TestCase):
    """A fresh directory holding the eight long sample chunks."""

    def setUp(self):
        self.fresh_directory()

    def fresh_directory(self, parent=None):
        self.dir = tempfile.mkdtemp(prefix="case-", dir=parent or settings.scratch)
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.chunks = dict(settings.long_chunks)
        for name in CHUNK_NAMES:
            source = os.path.join(settings.long_chunk_dir, name)
            target = self.path(name)
            try:
                os.link(source, target)
            except OSError:
                shutil.copyfile(source, target)

    def path(self, name):
        return os.path.join(self.dir, name)

    def put(self, name, content):
        """Replaces a file with new content (never writing through a link)."""
        if os.path.lexists(self.path(name)):
            os.remove(self.path(name))
        with open(self.path(name), "wb") as out:
            out.write(content)
        if name in self.chunks:
            self.chunks[name] = content

    def remove_chunk(self, name):
        os.remove(self.path(name))
        del self.chunks[name]

    def read(self, name):
        with open(self.path(name), "rb") as source:
            return source.read()

    # Starting the program.

    def run_program(self, args=(), preexec_fn=None, command=None, one_pipe=False):
        """Runs the program (or `command`) to its end with standard input at
        its end; returns (status, standard output, standard error). With
        `one_pipe`, both go to one pipe, as with 2>&1, and come back as the
        output."""
        for attempt in (1, 2):
            result = subprocess.run((command or settings.program) + list(args), cwd=self.dir,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT if one_pipe else subprocess.PIPE,
                                    timeout=RUN_TIMEOUT, preexec_fn=preexec_fn)
            result.stderr = result.stderr or b""
            if one_pipe and settings.windows and WINE_LOST_ITS_SERVER in result.stdout:
                result.stderr = result.stdout
            # Now and then wine itself loses its program's connection to the
            # wine server, and says so; that run says nothing of the program,
            # and is made again, once.
            if not (settings.windows and WINE_LOST_ITS_SERVER in result.stderr
                    and attempt == 1):
                break
            print(f"wine lost its server; running again: {result.stderr!r}", file=sys.stderr)
        return (result.returncode, result.stdout.decode("latin-1"),
                result.stderr.decode("latin-1"))

    def start(self, command=None, **options):
        """Starts the program (or `command`) without waiting for it; its
        output is read through pipes. Killed at the end of the case if it is
        still running."""
        for stream in ("stdin", "stdout", "stderr"):
            options.setdefault(stream, subprocess.DEVNULL if stream == "stdin" else subprocess.PIPE)
        process = subprocess.Popen(command or settings.program, cwd=self.dir, **options)

        def stop():
            if process.poll() is None:
                process.kill()
            process.wait()
            for pipe in (process.stdin, process.stdout, process.stderr):
                if pipe:
                    pipe.close()

        self.addCleanup(stop)
        return process

    def read_through(self, process, last_line):
        """Reads the program's output lines up to and including `last_line`
        and returns them. A program that never prints it would block the read
        for good; a watchdog ends it so the case fails."""
        watchdog = threading.Timer(RUN_TIMEOUT, process.kill)
        watchdog.start()
        try:
            seen = ""
            while not seen.endswith(last_line):
                line = process.stdout.readline().decode("latin-1")
                self.assertNotEqual(line, "", "output ended before " + repr(last_line))
                seen += line
            return seen
        finally:
            watchdog.cancel()

    def make_fifo_chunk(self, name):
        """Puts a pipe that gets no data yet in the chunk's place; returns a
        descriptor that feeds it (see feed)."""
        self.remove_chunk(name)
        os.mkfifo(self.path(name))
        # Opened for reading too, so that the open does not wait for a reader.
        feeder = open(os.open(self.path(name), os.O_RDWR), "wb", buffering=0)
        self.addCleanup(feeder.close)
        return feeder

    def feed(self, feeder, name):
        """Gives a pipe made by make_fifo_chunk the chunk's bytes, and its end."""
        self.chunks[name] = settings.long_chunks[name][:BYTE_COUNT[name]]
        data = memoryview(self.chunks[name])
        while data:
            data = data[feeder.write(data):]
        feeder.close()

    def start_held_in(self, name, command=None, **options):
        """Starts a run (see start) that waits inside the chunk `name`, with
        the chunks before it in its archive: a pipe that gets no data is in
        the chunk's place. Returns the run, and the pipe's feeder, once the
        run has said so."""
        feeder = self.make_fifo_chunk(name)
        process = self.start(command, **options)
        self.assertEqual(self.read_through(process, progress(name)), progress_through(name))
        return process, feeder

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

    def assert_waits_for_enter(self, process, program=None):
        """The run, having said its last line, waits for Enter: on Linux it
        is seen blocked reading its standard input; under wine, whose reads
        cannot be seen so, its output stays open for a few seconds."""
        if settings.windows:
            ready, _, _ = select.select([process.stdout], [], [], 3)
            self.assertFalse(ready, "ended (or wrote more) without waiting for Enter")
            return
        deadline = time.monotonic() + RUN_TIMEOUT
        while True:
            self.assertIsNone(process.poll(), "ended without waiting for Enter")
            with open(f"/proc/{program or process.pid}/syscall") as state:
                # read (call 0) from descriptor 0
                if state.read().split()[:2] == ["0", "0x0"]:
                    return
            self.assertLess(time.monotonic(), deadline, "never waited for Enter")
            time.sleep(0.01)

    # What is left.

    def unfinished_names(self):
        return [n for n in os.listdir(self.dir) if UNFINISHED.fullmatch(n)]

    def wait_for_unfinished_to_go(self):
        """Under wine a killed program's file goes once the wine server has
        closed its handles, a moment later."""
        deadline = time.monotonic() + 30
        while self.unfinished_names() and time.monotonic() < deadline:
            time.sleep(0.05)

    def assert_files(self, expected):
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(expected))

    def assert_joined(self, outcome, others=()):
        """A complete run; `others` are files that were there before it and
        must still be."""
        status, out, err = outcome
        self.assertEqual(err, "")
        self.assertEqual(out, progress_through(CHUNK_NAMES[-1]) + completion())
        self.assertEqual(status, 0)
        self.assert_files(CHUNK_NAMES + [ARCHIVE] + list(others))
        self.assert_archive_exact()

    def assert_archive_exact(self):
        archive = self.read(ARCHIVE)
        self.assertEqual(len(archive), make_chunks.ARCHIVE_SIZE)
        # Compared as a whole only after the size, to keep failures readable.
        self.assertTrue(archive == make_chunks.expected_archive(self.chunks),
                        "archive bytes differ from the joined chunks")

    def assert_aborted(self, outcome, out, err, files, earlier_archive=None):
        """A failed run: its lines, status 1, no partial output left, and an
        earlier archive (if there was one) untouched."""
        status, actual_out, actual_err = outcome
        self.assertEqual(actual_err, err)
        self.assertEqual(actual_out, out)
        self.assertEqual(status, 1)
        if earlier_archive is not None:
            files = files + [ARCHIVE]
            self.assertEqual(self.read(ARCHIVE), earlier_archive)
        self.assert_files(files)

