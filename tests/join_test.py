#!/usr/bin/env python3
"""Black-box tests for quorvane-join.

Every case runs the built program in a fresh directory filled with sample
chunks and checks what a user would see: the archive's bytes, the exact
console output, the exit status and which files are left.

    join_test.py --program PATH [--launcher CMD] [--windows]
                 [--chunks DIR] [--scratch DIR] [unittest arguments]

--launcher runs the program through another command (for example wine);
--windows expects CR LF line ends and skips what only Linux can stage.
"""
import argparse
import os
import resource
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_chunks  # noqa: E402
from make_chunks import CHUNKS  # noqa: E402

CHUNK_NAMES = [name for name, _ in CHUNKS]
BYTE_COUNT = dict(CHUNKS)
ARCHIVE = "Quorvane.rar"
PARTIAL = "Quorvane.rar.part"
RUN_TIMEOUT = 300

# Filled in by configure() from the command line.
PROGRAM = []          # launcher words followed by the program
WINDOWS = False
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


def unwritable():
    return f'The archive "{ARCHIVE}" could not be written. Operation aborted.' + nl()


def limit_file_size(limit):
    """A preexec function that makes writes past `limit` bytes fail (EFBIG)."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


class JoinCase(unittest.TestCase):
    """A fresh directory holding the eight long sample chunks."""

    def setUp(self):
        self.fresh_directory()

    def fresh_directory(self):
        self.dir = tempfile.mkdtemp(prefix="case-", dir=SCRATCH)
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

    def run_program(self, args=(), preexec_fn=None):
        result = subprocess.run(PROGRAM + list(args), cwd=self.dir,
                                stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=RUN_TIMEOUT, preexec_fn=preexec_fn)
        return (result.returncode, result.stdout.decode("latin-1"),
                result.stderr.decode("latin-1"))

    def assert_files(self, expected):
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(expected))

    def assert_joined(self, outcome):
        status, out, err = outcome
        self.assertEqual(err, "")
        self.assertEqual(out, progress_through(CHUNK_NAMES[-1]) + completion())
        self.assertEqual(status, 0)
        self.assert_files(CHUNK_NAMES + [ARCHIVE])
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

    def test_arguments_are_ignored(self):
        for args in (["extra"], ["--help"], ["-o", "other.rar", "lemon.cnk"]):
            with self.subTest(args=args):
                self.assert_joined(self.run_program(args))

    def test_earlier_archive_and_stale_partial_file_are_replaced(self):
        for earlier in (b"an older archive", b"\xff" * (make_chunks.ARCHIVE_SIZE + 4096)):
            with self.subTest(earlier_size=len(earlier)):
                self.put(ARCHIVE, earlier)
                self.put(PARTIAL, b"left over from an interrupted run")
                self.assert_joined(self.run_program())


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


class ShortChunk(JoinCase):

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


class UnwritableArchive(JoinCase):

    def test_archive_cannot_be_created(self):
        # The partial file's name is taken by a directory: no chunk is opened.
        os.mkdir(self.path(PARTIAL))
        earlier = b"earlier archive"
        self.put(ARCHIVE, earlier)
        self.assert_aborted(self.run_program(), abort_prompt(), unwritable(),
                            CHUNK_NAMES + [PARTIAL], earlier)

    def test_finished_archive_cannot_be_put_in_place(self):
        os.mkdir(self.path(ARCHIVE))
        self.assert_aborted(self.run_program(),
                            progress_through(CHUNK_NAMES[-1]) + abort_prompt(),
                            unwritable(), CHUNK_NAMES + [ARCHIVE])

    def test_disk_full_part_way(self):
        if WINDOWS:
            self.skipTest("the file size limit can only be staged on Linux")
        # 10,000,000 bytes is reached inside grape.cnk, the third chunk.
        earlier = b"earlier archive"
        self.put(ARCHIVE, earlier)
        outcome = self.run_program(preexec_fn=limit_file_size(10_000_000))
        self.assert_aborted(outcome, progress_through("grape.cnk") + abort_prompt(),
                            unwritable(), CHUNK_NAMES, earlier)


class WaitForEnter(JoinCase):
    """The program holds the console open until Enter; at end of input it
    ends at once (every other case runs with standard input at end)."""

    def run_until_enter(self, last_line):
        with subprocess.Popen(PROGRAM, cwd=self.dir, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL) as process:
            # A program that never prints the awaited line would block the
            # read below for good; the watchdog ends it so the case fails.
            watchdog = threading.Timer(RUN_TIMEOUT, process.kill)
            watchdog.start()
            try:
                while True:
                    line = process.stdout.readline().decode("latin-1")
                    self.assertNotEqual(line, "", "output ended before " + repr(last_line))
                    if line == last_line:
                        break
                self.assertIsNone(process.poll(), "ended without waiting for Enter")
                process.stdin.write(b"\n")
                process.stdin.close()
                process.stdout.read()
                return process.wait(timeout=RUN_TIMEOUT)
            finally:
                watchdog.cancel()
                if process.poll() is None:
                    process.kill()

    def test_waits_after_completion(self):
        status = self.run_until_enter('All done OK. Press "Enter" to exit' + nl())
        self.assertEqual(status, 0)
        self.assertEqual(len(self.read(ARCHIVE)), make_chunks.ARCHIVE_SIZE)

    def test_waits_after_abort(self):
        self.remove_chunk("apple.cnk")
        self.assertEqual(self.run_until_enter(abort_prompt()), 1)
        self.assert_files(list(self.chunks))


def configure(argv):
    global PROGRAM, WINDOWS, SCRATCH, LONG_CHUNKS, LONG_CHUNK_DIR
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--program", required=True)
    parser.add_argument("--launcher", default="")
    parser.add_argument("--windows", action="store_true")
    parser.add_argument("--chunks", help="directory of pre-generated sample chunks")
    parser.add_argument("--scratch", help="where the cases' directories are made")
    args, rest = parser.parse_known_args(argv)
    PROGRAM = shlex.split(args.launcher) + [os.path.abspath(args.program)]
    WINDOWS = args.windows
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
