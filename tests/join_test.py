#!/usr/bin/env python3
"""Black-box tests for quorvane-join.

Every case runs the built program in a fresh directory filled with sample
chunks and checks what a user would see: the archive's bytes, the exact
console output, the exit status and which files are left.

    join_test.py --program PATH [--launcher CMD] [--windows]
                 [--holder PATH] [--chunks DIR] [--scratch DIR] [unittest arguments]

--launcher runs the program through another command (for example wine);
--windows expects CR LF line ends and skips what only Linux can stage;
--holder names the Windows build's hold_file.exe, which holds a file open.
One case: join_test.py --program build/quorvane-join CLASS.test_name
"""
import argparse
import os
import re
import resource
import shlex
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
# An unfinished archive is named after the run's process id.
UNFINISHED = re.compile(r"Quorvane\.rar\.\d+(-\d+)?\.part")
RUN_TIMEOUT = 300
# What wine writes on standard error when a program's connection to the wine
# server fails ("wine client error:124: sendmsg: Socket operation on
# non-socket").
WINE_LOST_ITS_SERVER = b"wine client error:"

# Filled in by configure() from the command line.
PROGRAM = []          # launcher words followed by the program
WINDOWS = False
HOLDER = []           # launcher words followed by hold_file.exe, on Windows
SCRATCH = None
LONG_CHUNKS = {}      # name -> content of a chunk longer than its count
LONG_CHUNK_DIR = None


def nl():
    return "\r\n" if WINDOWS else "\n"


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


def limit_file_size(limit):
    """A preexec function that limits the size of files the program writes.
    The limit's signal, SIGXFSZ, is left to its default action (ending the
    process), as a shell's `ulimit -f` leaves it."""
    def apply():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


def first_unfinished_name():
    """The name of the unfinished archive that earlier versions tried first;
    called in the child between fork and exec, where the process id is
    already the program's own."""
    return f"{ARCHIVE}.{os.getpid()}.part"


def traced(command, *strace_options):
    """`command` under strace. LeakSanitizer cannot work under a tracer, so a
    sanitizer build is told not to look for leaks there."""
    return (["strace", "-f", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0"]
            + list(strace_options) + command)


def slowed(command):
    """`command` under strace, every copy of chunk bytes delayed so that a
    whole run takes a few seconds: the kernel's copies (one or a few per
    chunk) by a quarter of a second, reads (one per 64 KiB block) by 3 ms."""
    return traced(command, "-o", "/dev/null", "-e", "trace=read,copy_file_range",
                  "-e", "inject=copy_file_range:delay_enter=250000",
                  "-e", "inject=read:delay_enter=3000")


def without_unnamed_files(command):
    """`command` under strace, with the kernel refusing the run an unnamed
    file (O_TMPFILE) in its folder, as some file systems do: the run then
    writes a named unfinished archive. Only calls on "." are traced; strace
    notes that on standard error (see strace_notes_removed)."""
    return traced(command, "-o", "/dev/null", "-P", ".", "-e", "trace=openat",
                  "-e", "inject=openat:error=EOPNOTSUPP:when=1")


def strace_notes_removed(text):
    return "".join(line for line in text.splitlines(keepends=True)
                   if not line.startswith("strace: "))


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


# Every signal whose default action ends a process and that a program can
# catch, but for the faults (SIGSEGV and the like) and the two the program
# ignores on purpose (SIGPIPE, SIGXFSZ).
TERMINATING_SIGNALS = [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM,
                       signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGVTALRM,
                       signal.SIGPROF, signal.SIGXCPU, signal.SIGPOLL, signal.SIGPWR,
                       signal.SIGSTKFLT, signal.SIGRTMIN, signal.SIGRTMIN + 5, signal.SIGRTMAX]


def signal_name(signal_number):
    try:
        return signal.Signals(signal_number).name
    except ValueError:
        return f"SIGRTMIN+{signal_number - signal.SIGRTMIN}"


def as_from_a_terminal(signal_number):
    """A preexec function: the signal's default action, as a terminal's
    foreground program has it (a shell running this suite in the background
    would have it ignore SIGINT), and no core file, which would be left in
    the folder."""
    def apply():
        signal.signal(signal_number, signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    return apply


def linux_only(case, what):
    if WINDOWS:
        case.skipTest(what + " can only be staged on Linux")


def needs_strace(case):
    linux_only(case, "a system call trace")
    if not shutil.which("strace"):
        case.skipTest("strace is not installed (scripts/install-deps test installs it)")


class JoinCase(unittest.TestCase):
    """A fresh directory holding the eight long sample chunks."""

    def setUp(self):
        self.fresh_directory()

    def fresh_directory(self, parent=None):
        self.dir = tempfile.mkdtemp(prefix="case-", dir=parent or SCRATCH)
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.chunks = dict(LONG_CHUNKS)
        for name in CHUNK_NAMES:
            source = os.path.join(LONG_CHUNK_DIR, name)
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

    def run_program(self, args=(), preexec_fn=None, command=None):
        for attempt in (1, 2):
            result = subprocess.run((command or PROGRAM) + list(args), cwd=self.dir,
                                    stdin=subprocess.DEVNULL, capture_output=True,
                                    timeout=RUN_TIMEOUT, preexec_fn=preexec_fn)
            # Now and then wine itself loses its program's connection to the
            # wine server, and says so; that run says nothing of the program,
            # and is made again, once.
            if not (WINDOWS and WINE_LOST_ITS_SERVER in result.stderr and attempt == 1):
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
        process = subprocess.Popen(command or PROGRAM, cwd=self.dir, **options)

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

    def start_held_in_grape(self, command=None, **options):
        """Starts a run (see start) that waits inside grape.cnk, the third
        chunk, with two chunks in its archive: a pipe that gets no data is
        in grape.cnk's place. Returns once the run has said so."""
        self.remove_chunk("grape.cnk")
        os.mkfifo(self.path("grape.cnk"))
        feeder = os.open(self.path("grape.cnk"), os.O_RDWR)
        self.addCleanup(os.close, feeder)
        process = self.start(command, **options)
        self.assertEqual(self.read_through(process, progress("grape.cnk")),
                         progress_through("grape.cnk"))
        return process

    def unfinished_names(self):
        return [n for n in os.listdir(self.dir) if UNFINISHED.fullmatch(n)]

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


class CompleteJoin(JoinCase):

    def test_long_chunks_give_only_their_counted_bytes(self):
        self.assert_joined(self.run_program())

    def test_chunks_exactly_their_count(self):
        for index, (name, count) in enumerate(CHUNKS):
            self.put(name, make_chunks.chunk_data(index, name, count, exact=True))
        self.assert_joined(self.run_program())

    def test_archive_layout_at_chunk_boundaries(self):
        self.run_program()
        archive = self.read(ARCHIVE)
        self.assertEqual(archive[3_887_352:7_552_785],
                         self.chunks["banana.cnk"][:3_665_433])
        self.assertEqual(archive[-1], self.chunks["pear.cnk"][1_305_332])

    def test_kernel_copy_refused(self):
        # Where the kernel cannot copy a chunk itself (another file system,
        # a special file, an older kernel), the bytes go through the program.
        needs_strace(self)
        for error, when in (("EXDEV", "1+"), ("EINVAL", "1+"), ("ENOSYS", "1+"),
                            ("EOPNOTSUPP", "1+"), ("EXDEV", "3"), ("EIO", "8")):
            with self.subTest(error=error, when=when):
                self.fresh_directory()
                command = traced(PROGRAM, "-o", "/dev/null", "-e", "trace=copy_file_range",
                                 "-e", f"inject=copy_file_range:error={error}:when={when}")
                self.assert_joined(self.run_program(command=command))

    def test_arguments_are_ignored(self):
        for args in (["extra"], ["--help"], ["-o", "other.rar", "lemon.cnk"]):
            with self.subTest(args=args):
                self.assert_joined(self.run_program(args))

    def test_earlier_archive_is_replaced_and_other_files_kept(self):
        stale = b"left over from a run of an older version"
        for earlier in (b"an older archive", b"\xff" * (make_chunks.ARCHIVE_SIZE + 4096)):
            with self.subTest(earlier_size=len(earlier)):
                self.put(ARCHIVE, earlier)
                self.put("Quorvane.rar.part", stale)
                self.assert_joined(self.run_program(), others=["Quorvane.rar.part"])
                self.assertEqual(self.read("Quorvane.rar.part"), stale)


class MissingChunk(JoinCase):

    def test_missing_chunk_at_each_position(self):
        for missing in ("lemon.cnk", "kiwi.cnk", "pear.cnk"):
            with self.subTest(missing=missing):
                self.fresh_directory()
                self.remove_chunk(missing)
                self.assert_aborted(self.run_program(),
                                    progress_before(missing) + abort_prompt(),
                                    not_found(missing), list(self.chunks))

    def test_no_chunks_at_all(self):
        for name in CHUNK_NAMES:
            self.remove_chunk(name)
        self.assert_aborted(self.run_program(), abort_prompt(), not_found("lemon.cnk"), [])

    def test_failed_run_keeps_earlier_archive(self):
        earlier = b"Rar!\x1a\x07\x00 a good archive from an earlier run"
        self.put(ARCHIVE, earlier)
        self.remove_chunk("orange.cnk")
        self.assert_aborted(self.run_program(),
                            progress_before("orange.cnk") + abort_prompt(),
                            not_found("orange.cnk"), list(self.chunks), earlier)

    def test_directory_in_place_of_chunk(self):
        self.remove_chunk("melon.cnk")
        os.mkdir(self.path("melon.cnk"))
        self.assert_aborted(self.run_program(),
                            progress_before("melon.cnk") + abort_prompt(),
                            not_found("melon.cnk"), list(self.chunks) + ["melon.cnk"])

    def test_name_in_other_letter_case_is_another_file(self):
        if WINDOWS:
            self.skipTest("Windows file names do not tell letter case apart")
        os.rename(self.path("lemon.cnk"), self.path("Lemon.cnk"))
        del self.chunks["lemon.cnk"]
        self.assert_aborted(self.run_program(), abort_prompt(), not_found("lemon.cnk"),
                            list(self.chunks) + ["Lemon.cnk"])


class DamagedChunk(JoinCase):

    def test_short_chunks(self):
        # (chunk, bytes it holds): empty, one byte short, far too short.
        for name, size in (("lemon.cnk", 0), ("banana.cnk", 3_665_432), ("pear.cnk", 1000)):
            with self.subTest(chunk=name, size=size):
                self.fresh_directory()
                earlier = b"earlier archive"
                self.put(ARCHIVE, earlier)
                self.put(name, self.chunks[name][:size])
                self.assert_aborted(self.run_program(),
                                    progress_through(name) + abort_prompt(),
                                    too_short(name, size), CHUNK_NAMES, earlier)

    def test_chunk_that_cannot_be_read(self):
        # Reading /proc/self/mem at offset 0 fails with an I/O error (EIO).
        earlier = b"earlier archive"
        self.put(ARCHIVE, earlier)
        self.remove_chunk("kiwi.cnk")
        os.symlink("/proc/self/mem", self.path("kiwi.cnk"))
        self.assert_aborted(self.run_program(),
                            progress_through("kiwi.cnk") + abort_prompt(),
                            unreadable("kiwi.cnk"), CHUNK_NAMES, earlier)


    def test_read_error_after_kernel_copies(self):
        # grape.cnk, the third chunk, fails to read whichever way it is
        # read; the two before it were copied by the kernel.
        needs_strace(self)
        command = traced(PROGRAM, "-o", "/dev/null", "-P", "grape.cnk",
                         "-e", "inject=copy_file_range,read:error=EIO")
        status, out, err = self.run_program(command=command)
        self.assert_aborted((status, out, strace_notes_removed(err)),
                            progress_through("grape.cnk") + abort_prompt(),
                            unreadable("grape.cnk"), CHUNK_NAMES)


class UnwritableArchive(JoinCase):

    def test_archive_cannot_be_created(self):
        # The run starts in a folder that has been deleted, where no file can
        # be created (a read-only folder would not stop root): the run stops
        # before it looks at any chunk.
        linux_only(self, "a deleted working folder")
        gone = self.path("gone")
        os.mkdir(gone)

        def enter_deleted_folder():
            os.chdir(gone)
            os.rmdir(gone)

        status, out, err = self.run_program(preexec_fn=enter_deleted_folder)
        self.assertEqual((status, out, err), (1, abort_prompt(), unwritable()))
        self.assert_files(CHUNK_NAMES)

    def test_finished_archive_cannot_be_put_in_place(self):
        os.mkdir(self.path(ARCHIVE))
        self.assert_aborted(self.run_program(),
                            progress_through(CHUNK_NAMES[-1]) + abort_prompt(),
                            unwritable(), CHUNK_NAMES + [ARCHIVE])

    def test_disk_full_part_way(self):
        linux_only(self, "a file size limit")
        # 10,000,000 bytes is reached inside grape.cnk, the third chunk, in
        # the middle of the kernel's copy of it.
        earlier = b"earlier archive"
        self.put(ARCHIVE, earlier)
        outcome = self.run_program(preexec_fn=limit_file_size(10_000_000))
        self.assert_aborted(outcome, progress_through("grape.cnk") + abort_prompt(),
                            unwritable(), CHUNK_NAMES, earlier)


class SafeReplacement(JoinCase):
    """The archive is written to a new file of the run's own and put in place
    only once it is on disk; nothing else is ever opened for writing."""

    def plant(self, kind, name, victim):
        """Puts a link named `name` into the case's directory."""
        if kind == "symbolic link":
            os.symlink(victim, self.path(name))
        elif kind == "dangling symbolic link":
            os.symlink(victim + ".absent", self.path(name))
        else:
            os.link(victim, self.path(name))

    def test_planted_links_are_left_alone(self):
        victim_dir = tempfile.mkdtemp(prefix="victim-", dir=SCRATCH)
        self.addCleanup(shutil.rmtree, victim_dir, ignore_errors=True)
        victim = os.path.join(victim_dir, "victim")
        for kind in ("symbolic link", "dangling symbolic link", "hard link"):
            # The name an earlier version wrote to, and the one this run
            # tries first, which only the run's own process id tells.
            for place in ("old name", "first name"):
                with self.subTest(kind=kind, place=place):
                    self.fresh_directory()
                    with open(victim, "wb") as out:
                        out.write(b"someone else's file")
                    if place == "old name":
                        planted = ["Quorvane.rar.part"]
                        self.plant(kind, planted[0], victim)
                        outcome = self.run_program()
                    elif WINDOWS:
                        # A wine process id is a small multiple of 4 that
                        # cannot be known beforehand: every one is taken.
                        planted = [f"{ARCHIVE}.{pid}.part" for pid in range(4, 4096, 4)]
                        for name in planted:
                            self.plant(kind, name, victim)
                        outcome = self.run_program()
                    else:
                        outcome = self.run_program(preexec_fn=lambda: self.plant(
                            kind, first_unfinished_name(), victim))
                        planted = [n for n in os.listdir(self.dir) if UNFINISHED.fullmatch(n)]
                        self.assertEqual(len(planted), 1, planted)
                    # Every planted link is still there, and nothing else is.
                    self.assert_joined(outcome, others=planted)
                    self.assertTrue(all(os.path.lexists(self.path(n)) for n in planted))
                    with open(victim, "rb") as source:
                        self.assertEqual(source.read(), b"someone else's file")
                    self.assertFalse(os.path.lexists(victim + ".absent"))

    def test_closed_standard_streams(self):
        linux_only(self, "a closed standard stream")
        for closed in ((1,), (1, 2), (0, 1, 2)):
            with self.subTest(closed=closed):
                self.fresh_directory()
                status, _, _ = self.run_program(
                    preexec_fn=lambda: [os.close(fd) for fd in closed])
                self.assertEqual(status, 0)
                self.assert_files(CHUNK_NAMES + [ARCHIVE])
                self.assert_archive_exact()

    def test_two_runs_at_once(self):
        needs_strace(self)
        for second_is_killed in (True, False):
            with self.subTest(second_is_killed=second_is_killed):
                self.fresh_directory()
                # Slowed reads make each run take seconds, so the two overlap.
                command = slowed(PROGRAM)
                first = self.start(command)
                self.read_through(first, progress("lemon.cnk"))
                second = self.start(command, start_new_session=True)
                self.read_through(second, progress("lemon.cnk"))
                if second_is_killed:
                    os.killpg(second.pid, signal.SIGKILL)
                    second.communicate(timeout=RUN_TIMEOUT)
                runs = [first] if second_is_killed else [first, second]
                for run in runs:
                    out, err = run.communicate(timeout=RUN_TIMEOUT)
                    self.assertEqual((run.returncode, out.decode("latin-1"), err),
                                     (0, "".join(map(progress, CHUNK_NAMES[1:])) + completion(), b""))
                self.assert_archive_exact()
                # Not even the killed run leaves anything behind.
                self.assert_files(CHUNK_NAMES + [ARCHIVE])

    def test_archive_reaches_disk_before_it_is_renamed(self):
        needs_strace(self)
        # Beside the case's directory, which must hold only the run's files.
        trace = self.dir + ".trace"
        self.addCleanup(lambda: os.path.exists(trace) and os.remove(trace))
        command = traced(PROGRAM, "-o", trace, "-e",
                         "trace=openat,fsync,fdatasync,linkat,rename,renameat,renameat2")
        self.assert_joined(self.run_program(command=command))
        with open(trace) as log:
            calls = [line.split(None, 1)[1].strip() for line in log]

        def index_of(pattern, after=-1):
            for i, call in enumerate(calls):
                if i > after and re.search(pattern, call):
                    return i
            self.fail(f"no system call matching {pattern!r} in:\n" + "\n".join(calls))

        # The archive is written to a file that has no name, which it gets
        # only once it is on disk, and at once gives up for the archive's.
        created = index_of(r'^openat\(AT_FDCWD, "\.", .*O_TMPFILE.* = \d+$')
        descriptor = calls[created].rsplit("= ", 1)[1]
        synced = index_of(rf"^f(data)?sync\({descriptor}\) += 0$", created)
        linked = index_of(rf'^linkat\(.*"/proc/self/fd/{descriptor}", .*"Quorvane\.rar\.\d+-\d+'
                          r'\.part", AT_SYMLINK_FOLLOW\) += 0$', created)
        name = re.findall(r'"([^"]+)"', calls[linked])[-1]
        renamed = index_of(rf'^rename(at2?)?\(.*"{re.escape(name)}", .*"{ARCHIVE}".*\) += 0$',
                           created)
        self.assertLess(synced, linked, "the archive was given a name before it was synced")
        self.assertLess(linked, renamed)
        folder = index_of(r'"\.", .*O_DIRECTORY.* = \d+$', renamed)
        index_of(rf"^fsync\({calls[folder].rsplit('= ', 1)[1]}\) += 0$", folder)

    def test_name_found_taken_when_the_archive_is_named(self):
        # Another file took the name the run picked for its finished archive
        # in the moment before it was linked: the run picks another.
        needs_strace(self)
        command = traced(PROGRAM, "-o", "/dev/null", "-e", "trace=linkat",
                         "-e", "inject=linkat:error=EEXIST:when=1")
        self.assert_joined(self.run_program(command=command))

    def test_without_unnamed_files(self):
        # Where the file system cannot make unnamed files the run writes a
        # named file of its own, created exclusively, and renames it.
        needs_strace(self)
        earlier = b"earlier archive"
        self.put(ARCHIVE, earlier)
        status, out, err = self.run_program(command=without_unnamed_files(PROGRAM))
        self.assert_joined((status, out, strace_notes_removed(err)))


class HeldByAnotherProgram(JoinCase):
    """On Windows, other programs (indexers, virus scanners, viewers) open new
    files as they appear, sharing reads and writes but not deletion."""

    def setUp(self):
        if not HOLDER:
            self.skipTest("holding a file open is staged on Windows only")
        super().setUp()

    def hold(self, name):
        """Has another program open `name`; returns it and what it said."""
        holder = self.start(HOLDER + [name], stdin=subprocess.PIPE)
        return holder, holder.stdout.readline().decode("latin-1").strip()

    def release(self, holder):
        holder.stdin.write(b"\n")
        holder.stdin.close()
        self.assertEqual(holder.wait(timeout=RUN_TIMEOUT), 0)

    def test_unfinished_archive_cannot_be_held(self):
        run = self.start_held_in_grape()
        # Wine shows the unfinished file to Linux under its name.
        names = self.unfinished_names()
        self.assertEqual(len(names), 1, names)
        holder, said = self.hold(names[0])
        self.assertTrue(said.startswith("refused"), said)
        self.release(holder)
        # The pipe now gets grape.cnk's bytes, and the run goes on.
        self.chunks["grape.cnk"] = LONG_CHUNKS["grape.cnk"][:BYTE_COUNT["grape.cnk"]]
        feeder = os.open(self.path("grape.cnk"), os.O_WRONLY)
        try:
            os.write(feeder, self.chunks["grape.cnk"])
        finally:
            os.close(feeder)
        out, err = run.communicate(timeout=RUN_TIMEOUT)
        self.assertEqual((run.returncode, err), (0, b""))
        self.assert_files(CHUNK_NAMES + [ARCHIVE])
        self.assert_archive_exact()

    def test_earlier_archive_held_while_it_is_replaced(self):
        # The holder lets go half a second after the last chunk is in; the
        # run tries the rename again meanwhile.
        self.put(ARCHIVE, b"earlier archive")
        holder, said = self.hold(ARCHIVE)
        self.assertEqual(said, "held")
        run = self.start()
        self.read_through(run, progress(CHUNK_NAMES[-1]))
        time.sleep(0.5)
        self.release(holder)
        out, err = run.communicate(timeout=RUN_TIMEOUT)
        self.assertEqual((run.returncode, out.decode("latin-1"), err), (0, completion(), b""))
        self.assert_files(CHUNK_NAMES + [ARCHIVE])
        self.assert_archive_exact()


class Interruption(JoinCase):
    """A run stopped part-way leaves nothing of its own behind."""

    def interrupt_in_grape(self, signal_number, named, launcher=()):
        """Starts a run that waits inside grape.cnk, sends it the signal and
        returns its status. With `named`, the run writes a named unfinished
        archive, which must be there until the signal."""
        self.put(ARCHIVE, b"earlier archive")
        command = list(launcher) + (without_unnamed_files(PROGRAM) if named else PROGRAM)
        process = self.start_held_in_grape(command,
                                           preexec_fn=as_from_a_terminal(signal_number))
        if not WINDOWS:
            self.assertEqual(len(self.unfinished_names()), 1 if named else 0)
        program = child_pid(process) if named or launcher else process.pid
        os.kill(program, signal_number)
        # Promptly: the run would otherwise wait on the pipe for good.
        return process.wait(timeout=60)

    def assert_folder_as_before(self):
        self.assert_files(CHUNK_NAMES + [ARCHIVE])
        self.assertEqual(self.read(ARCHIVE), b"earlier archive")

    def test_signals_part_way(self):
        # Wine turns SIGINT into the console's Ctrl+C; the run then ends with
        # the Ctrl+C status, STATUS_CONTROL_C_EXIT, of which a Linux parent
        # sees the low byte.
        if WINDOWS:
            cases = [(signal.SIGINT, False)]
        else:
            needs_strace(self)
            cases = [(s, named) for named in (False, True) for s in TERMINATING_SIGNALS]
        for signal_number, named in cases:
            with self.subTest(signal=signal_name(signal_number), named=named):
                self.fresh_directory()
                status = self.interrupt_in_grape(signal_number, named)
                self.assertEqual(status, 0xC000013A & 0xFF if WINDOWS else -signal_number,
                                 "not ended as interrupted")
                self.assert_folder_as_before()

    def test_killed_part_way(self):
        # Nothing can handle SIGKILL (or End task on Windows): the system
        # itself removes the unfinished archive, on the disk and in memory.
        places = [("disk", SCRATCH)]
        if not WINDOWS and os.path.isdir("/dev/shm"):
            places.append(("tmpfs", "/dev/shm"))
        for place, parent in places:
            with self.subTest(place=place):
                self.fresh_directory(parent)
                self.put(ARCHIVE, b"earlier archive")
                process = self.start_held_in_grape()
                process.kill()
                process.wait(timeout=RUN_TIMEOUT)
                # Under wine the file goes once the wine server has closed
                # the killed program's handles, a moment later.
                deadline = time.monotonic() + 30
                while self.unfinished_names() and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assert_folder_as_before()

    def test_interrupted_as_process_1(self):
        # The first process of a pid namespace (a container without an init)
        # is spared a signal's default action by the kernel: the run must end
        # itself, with the status a shell gives an interrupted program.
        linux_only(self, "a pid namespace")
        unshare = ["unshare", "--pid", "--fork", "--mount-proc"]
        if (not shutil.which("unshare") or
                subprocess.run(unshare + ["true"], capture_output=True).returncode != 0):
            self.skipTest("this host does not allow a new pid namespace (root is needed)")
        status = self.interrupt_in_grape(signal.SIGINT, named=False, launcher=unshare)
        self.assertEqual(status, 128 + signal.SIGINT)
        self.assert_folder_as_before()

    def test_reader_of_the_output_goes_away(self):
        # As in `quorvane-join | head -c 1`: the join still completes.
        process = self.start()
        self.assertEqual(process.stdout.read(1), b"P")
        process.stdout.close()
        process.stderr.read()
        status = process.wait(timeout=RUN_TIMEOUT)
        self.assertEqual(status, 0)
        self.assert_files(CHUNK_NAMES + [ARCHIVE])
        self.assert_archive_exact()


class WaitForEnter(JoinCase):
    """The program holds the console open until Enter; at end of input it
    ends at once (every other case runs with standard input at end)."""

    def run_until_enter(self, last_line):
        process = self.start(stdin=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.read_through(process, last_line)
        self.assertIsNone(process.poll(), "ended without waiting for Enter")
        process.stdin.write(b"\n")
        process.stdin.close()
        process.stdout.read()
        return process.wait(timeout=RUN_TIMEOUT)

    def test_waits_after_completion(self):
        status = self.run_until_enter('All done OK. Press "Enter" to exit' + nl())
        self.assertEqual(status, 0)
        self.assertEqual(len(self.read(ARCHIVE)), make_chunks.ARCHIVE_SIZE)

    def test_waits_after_abort(self):
        self.remove_chunk("apple.cnk")
        self.assertEqual(self.run_until_enter(abort_prompt()), 1)
        self.assert_files(list(self.chunks))


def configure(argv):
    global PROGRAM, WINDOWS, HOLDER, SCRATCH, LONG_CHUNKS, LONG_CHUNK_DIR
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--program", required=True)
    parser.add_argument("--launcher", default="")
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("--holder", help="Windows program that holds a file open (hold_file.exe)")
    parser.add_argument("--chunks", help="directory of pre-generated sample chunks")
    parser.add_argument("--scratch", help="where the cases' directories are made")
    args, rest = parser.parse_known_args(argv)
    PROGRAM = shlex.split(args.launcher) + [os.path.abspath(args.program)]
    WINDOWS = args.windows
    if args.holder:
        HOLDER = shlex.split(args.launcher) + [os.path.abspath(args.holder)]
    SCRATCH = tempfile.mkdtemp(prefix="join-test-", dir=args.scratch)
    LONG_CHUNK_DIR = args.chunks or os.path.join(SCRATCH, "chunks")
    if all(os.path.isfile(os.path.join(LONG_CHUNK_DIR, n)) for n in CHUNK_NAMES):
        LONG_CHUNKS = make_chunks.read_chunks(LONG_CHUNK_DIR)
    else:
        LONG_CHUNKS = make_chunks.write_chunks(LONG_CHUNK_DIR)
    return rest


if __name__ == "__main__":
    remaining = configure(sys.argv[1:])
    try:
        unittest.main(argv=[sys.argv[0]] + remaining, verbosity=2)
    finally:
        shutil.rmtree(SCRATCH, ignore_errors=True)
