"""The archive is written to a new file of the run's own and put in place
only once it is on disk; nothing else is ever opened for writing."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from support import (ARCHIVE, CHUNK_NAMES, EARLIER, RUN_TIMEOUT, UNFINISHED, WINE_LOST_ITS_SERVER,
                     BYTE_COUNT, JoinCase, abort_prompt, completion, left_behind, not_found,
                     progress, progress_before, progress_through, reason, settings, unwritable,
                     wine_failure)
from staging import (KNOWN_NAME, NOBODY, FolderWatch, as_from_a_terminal, as_nobody_or_skip, immutable_or_skip,
                     injection_shown, linux_only, needs_strace, picking_a_known_name, refusing,
                     traced, unnamed_file_refused, without_unnamed_files)


class SafeReplacement(JoinCase):

    def plant(self, kind, name, victim):
        """Puts a link named `name` into the case's directory."""
        if kind == "symbolic link":
            os.symlink(victim, self.path(name))
        elif kind == "dangling symbolic link":
            os.symlink(victim + ".absent", self.path(name))
        else:
            os.link(victim, self.path(name))

    def planted_run(self, place, kind, victim):
        """Plants links at `place` and runs the program; returns the
        outcome and the links that must still be there afterwards."""
        if place == "archive name":
            self.plant(kind, ARCHIVE, victim)
            return self.run_program(), []
        if place == "old name":
            self.plant(kind, "Quorvane.rar.part", victim)
            return self.run_program(), ["Quorvane.rar.part"]
        if settings.windows:
            # A wine process id is a small multiple of 4 that cannot be
            # known beforehand: every one is taken.
            planted = [f"{ARCHIVE}.{pid}.part" for pid in range(4, 4096, 4)]
            for name in planted:
                self.plant(kind, name, victim)
            return self.run_program(), planted
        self.plant(kind, KNOWN_NAME, victim)
        named = place == "first name picked, named archive"
        if not named:
            self.put(ARCHIVE, EARLIER)  # only a replacing run picks a name then
        command = picking_a_known_name(self, named)
        status, out, err = self.run_program(command=command)
        return (status, out, err), [KNOWN_NAME]

    def test_planted_links_are_left_alone(self):
        victim_dir = tempfile.mkdtemp(prefix="victim-", dir=settings.scratch)
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", victim_dir]))
        victim = os.path.join(victim_dir, "victim")
        places = ["archive name", "old name", "first name picked"]
        if not settings.windows:
            places.append("first name picked, named archive")
        for kind in ("symbolic link", "dangling symbolic link", "hard link"):
            for place in places:
                with self.subTest(kind=kind, place=place):
                    self.fresh_directory()
                    with open(victim, "wb") as out:
                        out.write(b"someone else's file")
                    outcome, planted = self.planted_run(place, kind, victim)
                    # Every planted link is still there, and nothing else is;
                    # what they lead to is as it was.
                    self.assert_joined(outcome, others=planted)
                    self.assertTrue(os.path.isfile(victim), "the file the links led to is gone")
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
                self.assert_folder_with_new_archive()

    def test_earlier_archive_open_in_another_program(self):
        # A viewer has the earlier archive open, and an indexer opens
        # Quorvane.rar by its name while the run waits in its last chunk:
        # the run completes, both keep reading the whole earlier archive,
        # and the name then leads to the new one. (Windows, where such a
        # holder can refuse the rename: HeldByAnotherProgram.)
        linux_only(self, "a Linux program holding the earlier archive open")
        self.put(ARCHIVE, EARLIER)
        with open(self.path(ARCHIVE), "rb") as viewer:
            run, feeder = self.start_held_in("pear.cnk")
            with open(self.path(ARCHIVE), "rb") as indexer:
                self.feed(feeder, "pear.cnk", run)
                self.assertEqual(self.finish(run), (0, completion(), ""))
                self.assertEqual((viewer.read(), indexer.read()), (EARLIER, EARLIER))
        self.assert_folder_with_new_archive()

    def test_two_runs_at_once(self):
        # The first run waits inside grape.cnk, a pipe, while a second run in
        # the same folder reads a plain grape.cnk put in the pipe's place:
        # it completes, or is killed while it waits inside kiwi.cnk, another
        # pipe. Neither disturbs the other's file.
        for second_is_killed in (False, True):
            with self.subTest(second_is_killed=second_is_killed):
                self.fresh_directory()
                first, grape_feeder = self.start_held_in("grape.cnk")
                self.restore_chunk("grape.cnk")
                if second_is_killed:
                    second, _ = self.start_held_in("kiwi.cnk")
                    second.kill()
                    second.wait(timeout=RUN_TIMEOUT)
                    self.restore_chunk("kiwi.cnk")
                else:
                    second = self.start()
                    self.assertEqual(self.finish(second),
                                     (0, progress_through(CHUNK_NAMES[-1]) + completion(), ""))
                    self.assert_archive_exact()
                self.assertEqual(first.poll(), None, "the first run did not wait")
                self.feed(grape_feeder, "grape.cnk", first)
                self.assertEqual(self.finish(first),
                                 (0, "".join(map(progress, CHUNK_NAMES[3:])) + completion(), ""))
                self.wait_for_unfinished_to_go()
                self.assert_folder_with_new_archive()

    def test_file_put_under_the_runs_name(self):
        # Another program puts a file of its own under the name of the run's
        # unfinished archive (where it has one) while the run copies: the
        # run must neither put that file in place nor remove it.
        needs_strace(self)
        for later_chunk_missing in (False, True):
            with self.subTest(later_chunk_missing=later_chunk_missing):
                self.fresh_directory()
                self.put(ARCHIVE, EARLIER)
                if later_chunk_missing:
                    self.remove_chunk("pear.cnk")
                run, feeder = self.start_held_in("grape.cnk", without_unnamed_files(self))
                [name] = self.unfinished_names()
                self.put("theirs", b"someone else's file")
                os.rename(self.path("theirs"), self.path(name))
                self.feed(feeder, "grape.cnk", run)
                if later_chunk_missing:
                    lines = (progress_before("pear.cnk")[len(progress_through("grape.cnk")):],
                             not_found("pear.cnk"))
                else:
                    lines = (progress_through(CHUNK_NAMES[-1])[len(progress_through("grape.cnk")):],
                             unwritable())
                self.assertEqual(self.finish(run), (1, lines[0] + abort_prompt(), lines[1]))
                self.assert_files(list(self.chunks) + [ARCHIVE, name])
                self.assertEqual(self.read(ARCHIVE), EARLIER)
                self.assertEqual(self.read(name), b"someone else's file")

    def restore_chunk(self, name):
        """Puts the plain sample chunk back in the place of a pipe, which a
        run that has it open keeps."""
        os.remove(self.path(name))
        self.put(name, settings.long_chunks[name])
        self.chunks[name] = settings.long_chunks[name]

    def trace_of_run(self, named, earlier=None):
        """Runs the program traced, after an earlier archive if given, and
        with `named` refused an unnamed file; returns the file system calls
        it made, in order."""
        needs_strace(self)
        if earlier:
            self.put(ARCHIVE, earlier)
        trace = self.dir + ".trace"  # beside the folder, which must hold only the run's files
        self.addCleanup(lambda: os.path.exists(trace) and os.remove(trace))
        refused = [unnamed_file_refused()] if named else []
        status, out, err = self.run_program(command=traced(
            settings.program, "-o", trace, *(o for r in refused for o in r.options()),
            "-e", "trace=openat,fsync,fdatasync,linkat,rename,renameat,renameat2"))
        self.assert_joined((status, out, err))
        with open(trace) as log:
            lines = log.read().splitlines()
        for injection in refused:
            self.assertTrue(injection_shown(lines, injection), f"{injection} not in the trace")
        return [line.split(None, 1)[1].strip() for line in lines]

    def test_archive_reaches_disk_before_it_has_its_name(self):
        # What matters: the archive's bytes are synced before the archive
        # can be found under Quorvane.rar; the folder is synced after, so
        # that the name lasts too. A first run makes no other name at all.
        for way in ("first run", "replacing an earlier archive", "named unfinished archive"):
            with self.subTest(way=way):
                self.fresh_directory()
                calls = self.trace_of_run(way.startswith("named"),
                                          None if way == "first run" else EARLIER)
                syncs = [(i, synced_file(calls, i)) for i, c in enumerate(calls)
                         if re.match(r"f(data)?sync\(\d+\) += 0$", c)]
                in_place = first_index(calls, lambda c: re.search(
                    rf'(link|rename)\w*\(.*, "{ARCHIVE}"(, \w+)?\) += 0$', c))
                archive_synced = next((i for i, f in syncs if f != "."), None)
                self.assertIsNotNone(archive_synced, "the archive was never synced")
                self.assertIsNotNone(in_place, "the archive never got its name")
                self.assertLess(archive_synced, in_place)
                folder_synced = next((i for i, f in syncs if f == "." and i > in_place), None)
                self.assertIsNotNone(folder_synced, "the folder was not synced after")
                other_names = [c for c in calls[:in_place] if UNFINISHED.search(c)]
                if way == "first run":
                    self.assertRegex(calls[in_place], rf'^linkat\(.*"{ARCHIVE}"')
                    self.assertEqual(other_names, [], "a first run made a name of its own")
                else:
                    self.assertNotEqual(other_names, [])
                    named_at = first_index(calls, lambda c: UNFINISHED.search(c))
                    if way == "replacing an earlier archive":
                        self.assertLess(archive_synced, named_at)

    def test_flushed_before_and_after_the_rename(self):
        # Windows: the archive's handle is flushed before the rename, so that
        # the name never leads to missing bytes, and through the same handle
        # after it, so that the name is on the disk before "All done OK".
        # Wine makes each flush an fsync of the file, which strace names as
        # it is at that call: the run's own name, then Quorvane.rar.
        if not settings.windows:
            self.skipTest("the Windows order; Linux's is checked by the sync cases")
        if not shutil.which("strace"):
            self.skipTest("strace is not installed (scripts/install-deps test installs it)")
        self.put(ARCHIVE, EARLIER)
        # Beside the folder, which must hold only the run's files.
        trace = os.path.realpath(self.dir) + ".trace"
        self.addCleanup(lambda: os.path.exists(trace) and os.remove(trace))
        command = ["strace", "-f", "-qq", "-y", "-o", trace, "-e", "trace=fsync,fdatasync"]
        self.assert_joined(self.run_program(command=command + settings.program))
        flushed = []
        folder = re.escape(os.path.realpath(self.dir))
        with open(trace) as log:
            for line in log:
                found = re.search(rf"f(?:data)?sync\(\d+<{folder}/([^>]*)>\) += 0$", line)
                name = found and ("own name" if UNFINISHED.search(found.group(1))
                                  else found.group(1))
                if name and (not flushed or flushed[-1] != name):
                    flushed.append(name)
        self.assertEqual(flushed, ["own name", ARCHIVE])

    def test_write_only_folder_reaches_disk_all_the_same(self):
        # A folder the run may write in but not read (mode 0300) cannot be
        # opened for its sync. The name gets to the disk all the same before
        # "All done OK": through the whole file system's sync, on a
        # descriptor of the run's own file, once it has its name.
        needs_strace(self)
        for way in ("first run", "replacing an earlier archive"):
            with self.subTest(way=way):
                self.fresh_directory()
                if way != "first run":
                    self.put(ARCHIVE, EARLIER)
                # Beside the folder, which must hold only the run's files.
                trace = os.path.realpath(self.dir) + ".trace"
                self.addCleanup(lambda: os.path.exists(trace) and os.remove(trace))
                command = traced(as_nobody_or_skip(self), "-o", trace, "-y", "-e",
                                 "trace=openat,fsync,syncfs,linkat,rename,renameat,renameat2")
                os.chown(self.dir, NOBODY, NOBODY)
                os.chmod(self.dir, 0o300)
                self.addCleanup(os.chmod, self.dir, 0o700)
                self.assert_joined(self.run_program(command=command))
                with open(trace) as log:
                    calls = [line.split(None, 1)[1].strip() for line in log]
                in_place = first_index(calls, lambda c: re.search(
                    rf'(link|rename)\w*\(.*, "{ARCHIVE}"(, \w+)?\) += 0$', c))
                self.assertIsNotNone(in_place, "the archive never got its name")
                after = calls[in_place:]
                refused = first_index(after, lambda c: re.match(
                    r'openat\(AT_FDCWD<[^>]*>, "\.", O_RDONLY.*O_DIRECTORY.* = -1 EACCES', c))
                self.assertIsNotNone(refused, "the folder was not refused to the run")
                folder = re.escape(os.path.realpath(self.dir))
                synced = first_index(after, lambda c: re.match(
                    rf"syncfs\(\d+<{folder}/[^>]*>.*\) += 0$", c))
                self.assertIsNotNone(synced, "the file system was not synced after the name")
                self.assertLess(refused, synced)

    def test_without_unnamed_files(self):
        # Where the file system or kernel cannot make unnamed files the run
        # writes a named file of its own, created exclusively, and renames
        # it; so it does where /proc is missing, through which an unnamed
        # file would get its name.
        needs_strace(self)
        # Without /proc nothing under /proc/self/fd is found, and an unnamed
        # file cannot be linked through it.
        for way in ("EOPNOTSUPP", "EISDIR", "EINVAL", "no /proc"):
            with self.subTest(way=way):
                self.fresh_directory()
                self.put(ARCHIVE, EARLIER)
                if way == "no /proc":
                    command = refusing(self, "access,linkat", "ENOENT", shows="/proc/self/fd/")
                else:
                    command = without_unnamed_files(self, error=way)
                status, out, err = self.run_program(command=command)
                self.assert_joined((status, out, err))


def first_index(calls, matches):
    return next((i for i, call in enumerate(calls) if matches(call)), None)


def synced_file(calls, index):
    """What the descriptor synced by calls[index] was opened on: ".", the
    folder; else the archive (a name of its own, or none)."""
    descriptor = re.match(r"f(data)?sync\((\d+)\)", calls[index]).group(2)
    opened = next(c for c in reversed(calls[:index]) if c.startswith("openat(")
                  and c.rsplit("= ", 1)[1] == descriptor)
    return "." if re.match(r'openat\(AT_FDCWD, "\.", .*O_DIRECTORY', opened) else "archive"


class HeldByAnotherProgram(JoinCase):
    """On Windows, other programs (indexers, virus scanners, viewers) open new
    files as they appear, sharing reads and writes but not deletion, and act
    on files by their names."""

    def setUp(self):
        if not settings.holder:
            self.skipTest("holding a file open is staged on Windows only")
        super().setUp()

    def hold(self, name):
        """Has another program open `name`; returns it and what it said."""
        for attempt in (1, 2):
            holder = self.start(settings.holder + [name], stdin=subprocess.PIPE)
            said = holder.stdout.readline().decode("latin-1").strip()
            if said:
                return holder, said
            # See run_program: now and then wine loses its own server, and
            # the holder ends without a word; it is started again, once.
            error = holder.stderr.read()
            if WINE_LOST_ITS_SERVER not in error or attempt == 2:
                return holder, f"nothing, and on standard error {error!r}"
            print(f"wine lost its server; starting the holder again: {error!r}", file=sys.stderr)

    def start_with_earlier_archive_held(self):
        """An earlier archive that another program holds for good, and a run
        held in its last chunk, which takes Enter on a pipe and Ctrl+C as
        from a terminal. Returns the holder, the run, the chunk's feeder and
        the name of the run's file."""
        self.put(ARCHIVE, EARLIER)
        holder, said = self.hold(ARCHIVE)
        self.assertEqual(said, "held")
        run, feeder = self.start_held_in("pear.cnk", stdin=subprocess.PIPE,
                                         preexec_fn=as_from_a_terminal(signal.SIGINT))
        [name] = self.unfinished_names()
        return holder, run, feeder, name

    def release(self, holder):
        holder.stdin.write(b"\n")
        holder.stdin.close()
        self.assertEqual(holder.wait(timeout=RUN_TIMEOUT), 0)

    def test_unfinished_archive_cannot_be_held(self):
        run, feeder = self.start_held_in("grape.cnk")
        # Wine shows the unfinished file to Linux under its name.
        names = self.unfinished_names()
        self.assertEqual(len(names), 1, names)
        holder, said = self.hold(names[0])
        self.assertTrue(said.startswith("refused"), said)
        # Refused, the holder ends at once, without waiting for a line.
        self.assertEqual(holder.wait(timeout=RUN_TIMEOUT), 0)
        self.feed(feeder, "grape.cnk", run)
        status, _, err = self.finish(run)
        self.assertEqual((status, err), (0, ""))
        self.assert_folder_with_new_archive()

    def replace_held_archive(self, release_after):
        """A run that replaces an earlier archive which another program
        holds, from before the run until `release_after` seconds after the
        last chunk's bytes are in (None: until the run has ended). Returns
        the run's status and output."""
        self.put(ARCHIVE, EARLIER)
        holder, said = self.hold(ARCHIVE)
        self.assertEqual(said, "held")
        run, feeder = self.start_held_in("pear.cnk")
        self.feed(feeder, "pear.cnk", run)
        if release_after is not None:
            time.sleep(release_after)
            self.release(holder)
        outcome = self.finish(run)
        if release_after is None:
            self.release(holder)
        return outcome

    def test_file_renamed_onto_the_unfinished_archive(self):
        # Another Windows program tries to put a file of its own under the
        # run's name while the run copies: Windows refuses, since the run
        # holds its file open, and the run goes on as if nothing happened.
        self.put(ARCHIVE, EARLIER)
        run, feeder = self.start_held_in("grape.cnk")
        [name] = self.unfinished_names()
        self.put("theirs", b"someone else's file")
        move = settings.program[:-1] + ["cmd", "/c", "move", "/y", "theirs", name]
        for attempt in (1, 2):
            moved = subprocess.run(move, cwd=self.dir, capture_output=True, timeout=RUN_TIMEOUT)
            # See run_program: now and then wine itself fails to start.
            if not wine_failure(moved.stderr) or attempt == 2:
                break
        self.assertEqual((moved.returncode, moved.stderr.strip()), (1, b"Access denied."), moved)
        self.feed(feeder, "grape.cnk", run)
        status, _, err = self.finish(run)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(self.read("theirs"), b"someone else's file")
        os.remove(self.path("theirs"))
        self.assert_folder_with_new_archive()

    def test_earlier_archive_held_for_a_moment(self):
        # The run tries the rename again for about two seconds; the holder
        # lets go half-way through them.
        self.assertEqual(self.replace_held_archive(release_after=1.0), (0, completion(), ""))
        self.assert_folder_with_new_archive()

    def test_earlier_archive_held_for_good(self):
        # Once its attempts run out the run gives up, keeping the earlier
        # archive and leaving nothing of its own.
        self.assertEqual(self.replace_held_archive(release_after=None),
                         (1, abort_prompt(), unwritable() + reason("Access denied.")))
        self.wait_for_unfinished_to_go()
        self.assert_folder_as_before()

    def test_mark_cannot_be_put_back(self):
        # Another program holds the earlier archive for good, so the rename
        # fails; meanwhile the run's file has been made read-only (its
        # permissions changed from outside), so the mark for deletion,
        # lifted for the rename, cannot be put back: the run removes the
        # file by name instead of leaving it unmarked.
        self.put(ARCHIVE, EARLIER)
        holder, said = self.hold(ARCHIVE)
        self.assertEqual(said, "held")
        run, feeder = self.start_held_in("pear.cnk")
        [name] = self.unfinished_names()
        os.chmod(self.path(name), 0o444)
        self.feed(feeder, "pear.cnk", run)
        outcome = self.finish(run)
        self.release(holder)
        self.assertEqual(outcome, (1, abort_prompt(), unwritable() + reason("Access denied.")))
        self.wait_for_unfinished_to_go()
        self.assert_folder_as_before()

    def test_interrupted_with_a_file_it_cannot_remove(self):
        # As above, and then the file can be neither made writable again nor
        # removed (immutable: wine refuses to delete a read-only file), so
        # the failed run's removal fails too. Ctrl+C in the wait for Enter
        # finds it there: the interrupted run names it, as a failed one
        # would after the wait. Both are set once the last byte is in (an
        # immutable file takes no more), while the run tries the rename
        # again for about two seconds.
        holder, run, feeder, name = self.start_with_earlier_archive_held()
        self.feed(feeder, "pear.cnk", run)
        deadline = time.monotonic() + RUN_TIMEOUT
        while os.stat(self.path(name)).st_size < sum(BYTE_COUNT.values()):
            self.assertLess(time.monotonic(), deadline, "the last chunk never went in")
            time.sleep(0.005)
        os.chmod(self.path(name), 0o444)
        immutable_or_skip(self, self.path(name))
        self.read_through(run, abort_prompt())
        os.kill(run.pid, signal.SIGINT)
        status = run.wait(timeout=RUN_TIMEOUT)
        err = run.stderr.read().decode("latin-1")
        self.release(holder)
        denied = reason("Access denied.")
        self.assertEqual((status, err), (0xC000013A & 0xFF,
                                         unwritable() + denied + left_behind(name) + denied))
        self.assert_files(CHUNK_NAMES + [ARCHIVE, name])
        self.assertEqual(self.read(ARCHIVE), EARLIER)

    def test_file_put_under_its_name_after_a_failed_removal(self):
        # The run's file, made read-only from outside, cannot have its mark
        # put back after a failed rename, and is left to be removed by name.
        # Meanwhile another program's file has taken that name (staged from
        # Linux while the run copies; on Windows a sync tool can do it once
        # the run has let its file go), held by an indexer, so that the
        # failed run's first removal cannot even look at it. Once it has
        # tried, the indexer lets go: the removal after Enter, and the
        # Ctrl+C handler's, each see a file that is not the run's, and
        # leave it.
        for way in ("Enter", "Ctrl+C"):
            with self.subTest(way=way):
                self.fresh_directory()
                holder, run, feeder, name = self.start_with_earlier_archive_held()
                os.chmod(self.path(name), 0o444)
                os.remove(self.path(name))
                self.put(name, b"someone else's file")
                indexer, said = self.hold(name)
                self.assertEqual(said, "held")
                watch = FolderWatch(self, self.dir)
                self.feed(feeder, "pear.cnk", run)
                self.read_through(run, abort_prompt())
                watch.wait_for_close(name)
                self.release(indexer)
                if way == "Enter":
                    run.stdin.write(b"\n")
                    run.stdin.flush()
                else:
                    os.kill(run.pid, signal.SIGINT)
                status = run.wait(timeout=RUN_TIMEOUT)
                err = run.stderr.read().decode("latin-1")
                self.release(holder)
                self.assertEqual((status, err), (1 if way == "Enter" else 0xC000013A & 0xFF,
                                                 unwritable() + reason("Access denied.")))
                self.assert_files(CHUNK_NAMES + [ARCHIVE, name])
                self.assertEqual(self.read(name), b"someone else's file")
                self.assertEqual(self.read(ARCHIVE), EARLIER)
