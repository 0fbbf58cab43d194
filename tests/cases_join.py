"""A complete join, and the wait for Enter at the end of every run."""
import os
import re
import signal
import subprocess

import make_chunks
from make_chunks import CHUNKS
from support import (ARCHIVE, BYTE_COUNT, EARLIER, RUN_TIMEOUT, UNFINISHED, JoinCase,
                     abort_prompt,
                     completion, nl, settings, signal_name)
from staging import (StagedCase, as_from_a_terminal, child_pid, needs_strace, refusing,
                     unnamed_file_refused, without_unnamed_files)


class CompleteJoin(StagedCase):

    def test_long_chunks_give_only_their_counted_bytes(self):
        self.assert_joined(self.run_program())
        # Where one chunk ends and the next begins, as a reader of the layout
        # would check it: banana.cnk's bytes right after lemon.cnk's, and the
        # last byte pear.cnk's last counted one.
        archive = self.read(ARCHIVE)
        banana_start = BYTE_COUNT["lemon.cnk"]
        self.assertEqual(archive[banana_start:banana_start + BYTE_COUNT["banana.cnk"]],
                         self.chunks["banana.cnk"][:BYTE_COUNT["banana.cnk"]])
        self.assertEqual(archive[-1], self.chunks["pear.cnk"][BYTE_COUNT["pear.cnk"] - 1])

    def test_chunks_exactly_their_count(self):
        for index, (name, count) in enumerate(CHUNKS):
            self.put(name, make_chunks.chunk_data(index, name, count, exact=True))
        self.assert_joined(self.run_program())

    def test_refused_system_calls_the_run_survives(self):
        # (call, error, which of its calls, on which file, an earlier
        # archive, more injections): where the kernel cannot copy a chunk
        # itself (another file system, a special file, an older kernel) the
        # bytes go through the program, for every chunk or from one chunk on;
        # the hint to start writing, the sync of the folder (once the
        # archive is in place) and the random part of a name of the run's
        # own are only helps; a name found taken is picked again.
        needs_strace(self)
        named = [unnamed_file_refused()]
        rows = [("copy_file_range", error, "1+", None, None, []) for error in
                ("EXDEV", "EINVAL", "ENOSYS", "EOPNOTSUPP")]
        rows += [("copy_file_range", "EXDEV", "1+", "grape.cnk", None, []),
                 ("copy_file_range", "EIO", "1", "pear.cnk", None, []),
                 ("sync_file_range", "ENOSYS", "1+", None, EARLIER, []),
                 ("fsync", "EIO", "1", ".", EARLIER, []),
                 ("getrandom", "ENOSYS", "1+", None, EARLIER, named),
                 ("linkat", "EEXIST", "1", ARCHIVE, None, [])]
        for call, error, when, path, earlier, also in rows:
            with self.subTest(call=call, error=error, when=when, path=path,
                              earlier_archive=bool(earlier)):
                self.fresh_directory()
                if earlier:
                    self.put(ARCHIVE, earlier)
                # The folder, as strace -y shows it, is the case's own.
                shows = (re.escape(os.path.basename(self.dir)) + ">" if path == "."
                         else re.escape(path or ""))
                command = refusing(self, call, error, when, shows, path, also)
                self.assert_joined(self.run_program(command=command))
        # The first fresh name picked for a replacing archive found taken.
        self.fresh_directory()
        self.put(ARCHIVE, EARLIER)
        fresh_link = self.position_of("linkat", UNFINISHED.pattern, earlier=EARLIER)
        command = refusing(self, "linkat", "EEXIST", str(fresh_link), UNFINISHED.pattern)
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


class WaitForEnter(JoinCase):
    """The program holds the console open until Enter; at end of input it
    ends at once (every other case runs with standard input at end)."""

    def run_until_enter(self, last_line):
        process = self.start(stdin=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.read_through(process, last_line)
        self.assert_waits_for_enter(process)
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


    def test_signal_while_waiting_keeps_the_archive(self):
        # Once "All done OK" is said the archive is in place, and may be
        # another run's by now: an interruption then ends the run as
        # interrupted and keeps it, the first archive (linked to its name
        # at once) and a replacing one, with or without unnamed files.
        if settings.windows:
            rows = [(signal.SIGINT, False, earlier) for earlier in (None, EARLIER)]
        else:
            needs_strace(self)
            rows = [(signal_number, named, earlier) for signal_number in (signal.SIGTERM, signal.SIGHUP)
                    for named in (False, True) for earlier in (None, EARLIER)]
        for signal_number, named, earlier in rows:
            with self.subTest(signal=signal_name(signal_number), named=named,
                              earlier_archive=bool(earlier)):
                self.fresh_directory()
                if earlier:
                    self.put(ARCHIVE, earlier)
                command = without_unnamed_files(self) if named else None
                process = self.start(command, stdin=subprocess.PIPE,
                                     preexec_fn=as_from_a_terminal(signal_number))
                self.read_through(process, completion())
                program = child_pid(process) if named else process.pid
                self.assert_waits_for_enter(process, program)
                os.kill(program, signal_number)
                status = process.wait(timeout=RUN_TIMEOUT)
                self.assertEqual(status, 0xC000013A & 0xFF if settings.windows else -signal_number)
                self.assert_folder_with_new_archive()
