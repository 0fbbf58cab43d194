"""What the black-box cases share: the settings of a test run, the lines
the program prints, ways to start it, and the case base class.

Every case runs the built program in a fresh directory filled with sample
chunks and checks what a user would see: the archive's bytes, the exact
console output, the exit status and which files are left.
"""
import errno
import os
import re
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
# An archive from an earlier run, which a failed or interrupted run keeps.
EARLIER = b"Rar!\x1a\x07\x00 a good archive from an earlier run"
# The names an unfinished archive of the run's own can have.
UNFINISHED = re.compile(r"Quorvane\.rar\.\d+(-\d+)?\.part")
RUN_TIMEOUT = 300
# What wine writes on standard error when a program's connection to the wine
# server fails ("wine client error:124: sendmsg: Socket operation on
# non-socket").
WINE_LOST_ITS_SERVER = b"wine client error:"
# What wine writes when it cannot set up the process before the program
# exists, about once in a thousand starts ("err:virtual:virtual_alloc_first_teb
# wine: failed to map the shared user data: c0000018"). Its error class for
# that channel is kept on for the tests (run-under-wine's WINEDEBUG), so that
# such a start is seen for what it is; the program never prints it.
WINE_DID_NOT_START = b"err:virtual:"


def wine_failure(stderr):
    """What went wrong in wine itself, going by the run's standard error
    (bytes), or None: the run then says something of the program."""
    if not settings.windows:
        return None
    if WINE_LOST_ITS_SERVER in stderr:
        return "wine lost its server"
    if stderr.startswith(WINE_DID_NOT_START) or b"\n" + WINE_DID_NOT_START in stderr:
        return "wine did not start the program"
    return None


class Settings:
    """Filled in once from the command line (see run_cases.py)."""
    program = []        # launcher words followed by the program
    windows = False     # a Windows build: CR LF lines, no Linux-only staging
    pe32 = False        # the 32-bit Windows build, the one users get
    holder = []         # launcher words followed by hold_file.exe, on Windows
    scratch = None      # where the cases' directories are made
    time_limit = 0      # seconds the whole run may take (0: no limit)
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


def reason(message):
    """The line after an error line that gives the system's reason, with
    the system's own message."""
    return f"Reason: {message}" + nl()


def errno_reason(name):
    """The reason line for the Linux error `name` ("ENOSPC"): the C
    library's message, untranslated, with a full stop."""
    return reason(os.strerror(getattr(errno, name)) + ".")


def system_reason(linux_error, windows_message):
    """The reason line for a failure the system caused: on Linux for the
    errno name `linux_error`, on Windows (wine's English) the message for
    the error Windows reports there."""
    return reason(windows_message) if settings.windows else errno_reason(linux_error)


def left_behind(name):
    """What a run says of a file of its own that it could not remove."""
    return f'The unfinished file "{name}" could not be removed; delete it by hand.' + nl()


# --- Small helpers ----------------------------------------------------------

def strace_notes_removed(text):
    return "".join(line for line in text.splitlines(keepends=True)
                   if not line.startswith("strace: "))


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
            if one_pipe and wine_failure(result.stdout):
                result.stderr = result.stdout
            # Now and then wine itself fails (see wine_failure), and says so;
            # that run says nothing of the program, and is made again, once.
            failure = wine_failure(result.stderr)
            if not failure or attempt == 2:
                break
            print(f"{failure}; running again: {result.stderr!r}", file=sys.stderr)
        # What strace, when it stages a run, says of its own is not the
        # program's.
        return (result.returncode, strace_notes_removed(result.stdout.decode("latin-1")),
                strace_notes_removed(result.stderr.decode("latin-1")))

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

    def feed(self, feeder, name, reader):
        """Gives a pipe made by make_fifo_chunk the chunk's bytes, and its end.
        Feeding stops if `reader`, the run that reads it, has ended: a run
        that ends where it should not is then reported, not waited for."""
        self.chunks[name] = settings.long_chunks[name][:BYTE_COUNT[name]]
        data = memoryview(self.chunks[name])
        os.set_blocking(feeder.fileno(), False)
        while data:
            written = feeder.write(data)
            if written is None:  # the pipe is full for now
                if reader.poll() is not None:
                    break
                time.sleep(0.005)
                continue
            data = data[written:]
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

    def finish(self, process, timeout=RUN_TIMEOUT):
        """Waits for a started run to end: its status, and its standard
        output and error as text, without strace's own notes."""
        out, err = process.communicate(timeout=timeout)
        return (process.returncode, out.decode("latin-1"),
                strace_notes_removed(err.decode("latin-1")))

    def held_file(self, process, descriptor):
        """The status of the file a held run (start_held_in) has open as
        `descriptor`; the case fails if the run has ended, which a run held
        in a chunk must not."""
        try:
            return os.stat(f"/proc/{process.pid}/fd/{descriptor}")
        except FileNotFoundError:
            self.fail("the run ended while it was to be held in a chunk: "
                      f"{process.communicate(timeout=RUN_TIMEOUT)!r}")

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

    def assert_folder_as_before(self):
        """Nothing but the chunks and the earlier archive, untouched."""
        self.assert_files(CHUNK_NAMES + [ARCHIVE])
        self.assertEqual(self.read(ARCHIVE), EARLIER)

    def assert_folder_with_new_archive(self):
        """Nothing but the chunks and the complete new archive."""
        self.assert_files(CHUNK_NAMES + [ARCHIVE])
        self.assert_archive_exact()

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

