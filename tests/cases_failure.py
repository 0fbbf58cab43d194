"""Runs that cannot complete: what they say, their status, and that they
leave nothing of their own and keep an earlier archive."""
import os
import shutil
import subprocess

import signal

from support import (ARCHIVE, CHUNK_NAMES, EARLIER, RUN_TIMEOUT, UNFINISHED, JoinCase, abort_prompt,
                     errno_reason, left_behind, not_found, progress, progress_before,
                     progress_through, reason, settings, strace_notes_removed, system_reason,
                     too_short, unreadable, unsafe_process, unwritable)
from staging import (NOBODY, ON_THE_UNFINISHED_ARCHIVE, as_from_a_terminal, as_nobody_or_skip, child_pid, limit_file_size,
                     Injection, StagedCase, linux_only, needs_strace, refusing,
                     root_namespace_or_skip, small_file_system, unnamed_file_refused,
                     without_unnamed_files)

class MissingChunk(JoinCase):

    def test_ways_a_chunk_is_missing(self):
        # (way, the chunk reported, what is done to the folder first); an
        # earlier archive, where one is put, is kept.
        def gone(*names):
            return lambda: [self.remove_chunk(name) for name in names]

        def directory_in_place_of_melon():
            self.remove_chunk("melon.cnk")
            os.mkdir(self.path("melon.cnk"))

        def lemon_in_other_letter_case():
            os.rename(self.path("lemon.cnk"), self.path("Lemon.cnk"))
            del self.chunks["lemon.cnk"]

        # A chunk that is not there says so in its one line, exactly as it
        # always has; a directory in its place is a chunk that cannot be
        # opened, whose line the system's reason follows.
        directory = system_reason("EISDIR", "Access denied.")
        rows = [("the first", "lemon.cnk", gone("lemon.cnk"), ""),
                ("one in the middle", "kiwi.cnk", gone("kiwi.cnk"), ""),
                ("the last", "pear.cnk", gone("pear.cnk"), ""),
                ("all of them", "lemon.cnk", gone(*CHUNK_NAMES), ""),
                ("a directory in its place", "melon.cnk", directory_in_place_of_melon, directory)]
        if not settings.windows:  # Windows names do not tell letter case apart
            rows.append(("its name in other letter case", "lemon.cnk", lemon_in_other_letter_case,
                         ""))
        for way, missing, make, why in rows:
            for earlier in (None, EARLIER):
                with self.subTest(way=way, earlier_archive=bool(earlier)):
                    self.fresh_directory()
                    make()
                    files = os.listdir(self.dir)
                    if earlier:
                        self.put(ARCHIVE, earlier)
                    self.assert_aborted(self.run_program(),
                                        progress_before(missing) + abort_prompt(),
                                        not_found(missing) + why, files, earlier)

    def test_lines_in_order_on_one_pipe(self):
        # As with 2>&1 | tee: the error comes after the progress before it,
        # and before the prompt.
        self.remove_chunk("kiwi.cnk")
        status, out, _ = self.run_program(one_pipe=True)
        self.assertEqual(out, progress_before("kiwi.cnk") + not_found("kiwi.cnk") + abort_prompt())
        self.assertEqual(status, 1)


class DamagedChunk(JoinCase):

    def test_short_chunks(self):
        # (chunk, bytes it holds): empty, one byte short, far too short.
        for name, size in (("lemon.cnk", 0), ("banana.cnk", 3_665_432), ("pear.cnk", 1000)):
            with self.subTest(chunk=name, size=size):
                self.fresh_directory()
                self.put(ARCHIVE, EARLIER)
                self.put(name, self.chunks[name][:size])
                self.assert_aborted(self.run_program(),
                                    progress_through(name) + abort_prompt(),
                                    too_short(name, size), CHUNK_NAMES, EARLIER)

    def test_pipe_whose_writer_goes_away_early(self):
        # A pipe in the chunk's place ends where its last writer lets go, as
        # a short file ends: the run holds it open for reading only, or it
        # would wait on itself for good.
        self.put(ARCHIVE, EARLIER)
        run, feeder = self.start_held_in("grape.cnk")
        feeder.write(settings.long_chunks["grape.cnk"][:1000])
        feeder.close()
        # At once, once the pipe has ended; a run that still waits on it
        # would wait for good.
        try:
            outcome = self.finish(run, timeout=20)
        except subprocess.TimeoutExpired:
            self.fail("the run still waits on a pipe whose writer has gone")
        self.assertEqual(outcome, (1, abort_prompt(), too_short("grape.cnk", 1000)))
        self.wait_for_unfinished_to_go()
        self.assert_folder_as_before()

    def test_chunk_elsewhere_with_the_archives_inode_number(self):
        # Only device and inode together tell a file: a chunk on another
        # file system whose inode number is the unfinished archive's is
        # still a chunk to read. Two new tmpfs hand out the same small
        # numbers: the run's folder is one, and in the other files are made
        # until one has the archive's number; banana.cnk then leads to it.
        linux_only(self, "a chunk on another file system")
        page = 4096
        used = sum(-(-len(content) // page) * page for content in self.chunks.values())
        folder, elsewhere = self.path("here"), self.path("elsewhere")
        small_file_system(self, folder, used + (40 << 20))
        small_file_system(self, elsewhere, 8 << 20)
        self.dir = folder
        for name, content in self.chunks.items():
            self.put(name, content)
        run, feeder = self.start_held_in("lemon.cnk")
        # The unfinished archive is the run's first descriptor after the
        # standard streams.
        archive = self.held_file(run, 3)
        inode = archive.st_ino
        twin = None
        for number in range(4 * inode + 100):
            candidate = os.path.join(elsewhere, f"file{number}")
            with open(candidate, "wb") as out:
                out.write(self.chunks["banana.cnk"] if number == 0 else b"")
            if os.stat(candidate).st_ino == inode:
                twin = candidate
                break
        if twin is None:
            self.skipTest("tmpfs handed out no file with the archive's inode number")
        with open(twin, "wb") as out:
            out.write(self.chunks["banana.cnk"])
        self.assertNotEqual(os.stat(twin).st_dev, archive.st_dev)
        os.remove(self.path("banana.cnk"))
        os.symlink(twin, self.path("banana.cnk"))
        self.feed(feeder, "lemon.cnk", run)
        status, _, err = self.finish(run)
        self.assertEqual((status, err), (0, ""))
        self.assert_archive_exact()

    def test_ways_a_chunk_cannot_be_read(self):
        # (way, the chunk, a link put in its place or None, the calls
        # refused or None, the reason line): /proc/self/mem fails to read at
        # offset 0 (EIO), under wine too; grape.cnk fails however it is
        # read, after the kernel has copied the two before it; banana.cnk
        # leads to the archive being written, through the run's own
        # descriptor (the first after the standard streams), and read while
        # it grows would make a wrong archive: the run refuses it, which no
        # reason line follows; melon.cnk cannot be told from that archive,
        # since the system will not say which file it is (a share that
        # answers fstat with EIO), and is refused with the system's reason.
        read_error = system_reason("EIO", "Not ready.")
        rows = [("a read error", "kiwi.cnk", "/proc/self/mem", None, read_error),
                ("a read error after the kernel's copies", "grape.cnk", None,
                 dict(calls="copy_file_range,read", error="EIO", path="grape.cnk",
                      shows="grape.cnk"), read_error),
                ("the archive being written", "banana.cnk", "/proc/self/fd/3", None, ""),
                ("a chunk whose identity cannot be taken", "melon.cnk", None,
                 dict(calls="newfstatat", error="EIO", path="melon.cnk", shows="melon.cnk"),
                 read_error)]
        if settings.windows:  # the others can only be staged on Linux
            rows = rows[:1]
        for way, chunk, link, refused, why in rows:
            with self.subTest(way=way):
                self.fresh_directory()
                self.put(ARCHIVE, EARLIER)
                command = None
                if refused:
                    command = refusing(self, **refused)
                if link:
                    self.remove_chunk(chunk)
                    os.symlink(link, self.path(chunk))
                self.assert_aborted(self.run_program(command=command),
                                    progress_through(chunk) + abort_prompt(),
                                    unreadable(chunk) + why, CHUNK_NAMES, EARLIER)

    def test_chunk_that_leads_to_the_unfinished_archive_by_name(self):
        # banana.cnk is made a link to the run's unfinished file once the
        # run has made it. Windows shares that file with no one, so the open
        # fails; on Linux (a named unfinished file) it opens, and is refused.
        command = None if settings.windows else without_unnamed_files(self)
        self.put(ARCHIVE, EARLIER)
        run, feeder = self.start_held_in("lemon.cnk", command)
        [name] = self.unfinished_names()
        self.remove_chunk("banana.cnk")
        os.symlink(name, self.path("banana.cnk"))
        self.feed(feeder, "lemon.cnk", run)
        # The lemon.cnk line has been read already.
        if settings.windows:
            lines = (abort_prompt(), not_found("banana.cnk") + reason("Sharing violation."))
        else:
            lines = (progress("banana.cnk") + abort_prompt(), unreadable("banana.cnk"))
        self.assertEqual(self.finish(run), (1, *lines))
        self.wait_for_unfinished_to_go()
        self.assert_folder_as_before()

class UnwritableArchive(StagedCase):

    def test_archive_cannot_be_created(self):
        # The run stops before it looks at any chunk: started in a folder
        # that has been deleted, where no file can be created (a read-only
        # folder would not stop root), or on a full disk.
        linux_only(self, "a folder where nothing can be created")
        for way in ("deleted folder", "disk full"):
            with self.subTest(way=way):
                self.fresh_directory()
                if way == "deleted folder":
                    gone = self.path("gone")
                    os.mkdir(gone)

                    def enter_deleted_folder():
                        os.chdir(gone)
                        os.rmdir(gone)

                    outcome = self.run_program(preexec_fn=enter_deleted_folder)
                else:
                    outcome = self.run_program(
                        command=without_unnamed_files(self, error="ENOSPC"))
                status, out, err = outcome
                # A deleted folder: the kernel answers as it does for its
                # kind of file system.
                reasons = ([errno_reason("EPERM"), errno_reason("ENOENT")]
                           if way == "deleted folder" else [errno_reason("ENOSPC")])
                self.assertEqual((status, out), (1, abort_prompt()))
                self.assertIn(err, [unwritable() + why for why in reasons])
                self.assert_files(CHUNK_NAMES)

    def test_identity_of_the_new_file_cannot_be_taken(self):
        # The system cannot tell the new file's device and inode (a share
        # that answers fstat with EIO): the run could not tell its file from
        # one another program put under its name later, so it stops and
        # removes what it made, a named file included.
        for named in (False, True):
            also = [unnamed_file_refused()] if named else []
            when = self.position_of("newfstatat", ON_THE_UNFINISHED_ARCHIVE, also, EARLIER)
            with self.subTest(named_unfinished_archive=named):
                self.fresh_directory()
                self.put(ARCHIVE, EARLIER)
                command = refusing(self, "newfstatat", "EIO", str(when),
                                   ON_THE_UNFINISHED_ARCHIVE, also=also)
                self.assert_aborted(self.run_program(command=command), abort_prompt(),
                                    unwritable() + errno_reason("EIO"), CHUNK_NAMES, EARLIER)

    def test_finished_archive_cannot_be_put_in_place(self):
        os.mkdir(self.path(ARCHIVE))
        self.assert_aborted(self.run_program(),
                            progress_through(CHUNK_NAMES[-1]) + abort_prompt(),
                            unwritable() + system_reason("EISDIR", "Access denied."),
                            CHUNK_NAMES + [ARCHIVE])

    def test_failed_sync(self):
        # The disk reports that the archive's bytes may not all be on it:
        # the run fails, and an earlier archive stays.
        needs_strace(self)
        for named, earlier, error in ((False, None, "EIO"), (False, EARLIER, "EIO"),
                                      (True, EARLIER, "EIO"), (False, EARLIER, "ENOSPC")):
            with self.subTest(named_unfinished_archive=named, earlier_archive=bool(earlier),
                              error=error):
                self.fresh_directory()
                if earlier:
                    self.put(ARCHIVE, earlier)
                also = [unnamed_file_refused()] if named else []
                command = refusing(self, "fsync", error, "1", ON_THE_UNFINISHED_ARCHIVE,
                                   also=also)
                status, out, err = self.run_program(command=command)
                self.assert_aborted((status, out, err),
                                    progress_through(CHUNK_NAMES[-1]) + abort_prompt(),
                                    unwritable() + errno_reason(error), CHUNK_NAMES, earlier)

    def test_disk_full_part_way(self):
        linux_only(self, "a file size limit")
        # 10,000,000 bytes is reached inside grape.cnk, the third chunk, in
        # the middle of the kernel's copy of it.
        self.put(ARCHIVE, EARLIER)
        outcome = self.run_program(preexec_fn=limit_file_size(10_000_000))
        self.assert_aborted(outcome, progress_through("grape.cnk") + abort_prompt(),
                            unwritable() + errno_reason("EFBIG"), CHUNK_NAMES, EARLIER)

    def test_append_only_folder(self):
        # A name made in an append-only folder can neither be renamed nor
        # removed. A first archive is linked to its final name at once; a
        # run that would need a name of its own fails before it makes one.
        needs_strace(self)
        full_run = progress_through(CHUNK_NAMES[-1])
        for named, earlier in ((False, None), (False, EARLIER), (True, None), (True, EARLIER)):
            with self.subTest(named_unfinished_archive=named, earlier_archive=bool(earlier)):
                self.fresh_directory()
                if earlier:
                    self.put(ARCHIVE, earlier)
                self.make_append_only()
                command = without_unnamed_files(self) if named else None
                status, out, err = self.run_program(command=command)
                outcome = (status, out, err)
                if not named and not earlier:
                    self.assert_joined(outcome)
                else:
                    self.assert_aborted(outcome, ("" if named else full_run) + abort_prompt(),
                                        unwritable(), CHUNK_NAMES, earlier)

    def test_folder_whose_flags_are_hidden(self):
        # Its owner may write in an append-only folder without listing it,
        # so the folder cannot be opened to read its flags; where they cannot
        # be learnt at all (a share's EIO), no name is made either, and the
        # system's reason is given. A run that needs a name of its own then
        # fails before it makes one.
        needs_strace(self)
        for way in ("write-only folder", "flags unreadable"):
            with self.subTest(way=way):
                self.fresh_directory()
                self.put(ARCHIVE, EARLIER)
                if way == "write-only folder":
                    command = as_nobody_or_skip(self)
                    os.chown(self.dir, NOBODY, NOBODY)
                    os.chmod(self.dir, 0o300)
                    self.addCleanup(os.chmod, self.dir, 0o700)
                    self.make_append_only()
                    why = ""
                else:
                    command = refusing(self, "statx", "EIO", shows=r'"\."')
                    why = errno_reason("EIO")
                status, out, err = self.run_program(command=command)
                self.assert_aborted((status, out, err),
                                    progress_through(CHUNK_NAMES[-1]) + abort_prompt(),
                                    unwritable() + why, CHUNK_NAMES, EARLIER)

    def test_new_file_comes_out_read_only(self):
        # A share may hand out new files read-only, and Windows cannot mark a
        # read-only file for deletion: the run clears the attribute through
        # its handle and marks the file again, or else removes it, or names
        # it if even that fails. Staged under wine by a folder whose default
        # ACL makes new files read-only; the run's umask decides whether wine
        # may clear the attribute (wine cannot remove a read-only file).
        if not settings.windows:
            self.skipTest("marking a file for deletion is Windows' own")
        if not shutil.which("setfacl"):
            self.skipTest("setfacl is not installed (scripts/install-deps test installs it)")
        # Wine's server creates the files, and keeps the umask of the run
        # that started it for later runs: a run held in a pipe keeps it up
        # meanwhile, started with the usual one.
        self.start_held_in("lemon.cnk")
        for umask in (0o022, 0o277):
            with self.subTest(umask=oct(umask)):
                self.fresh_directory()
                self.put(ARCHIVE, EARLIER)
                acl = subprocess.run(["setfacl", "-d", "-m", "u::r,g::-,o::-", self.dir],
                                     capture_output=True, text=True)
                if acl.returncode != 0:
                    self.skipTest("setfacl: " + acl.stderr.strip())
                outcome = self.run_program(preexec_fn=lambda: os.umask(umask))
                if umask == 0o022:
                    self.assert_joined(outcome)
                    continue
                left = self.unfinished_names()
                self.assertEqual(len(left), 1, left)
                denied = reason("Access denied.")
                self.assert_aborted(outcome, abort_prompt(),
                                    unwritable() + denied + left_behind(left[0]) + denied,
                                    CHUNK_NAMES + left, EARLIER)

    def make_append_only(self):
        if not shutil.which("chattr"):
            self.skipTest("chattr is not installed")
        attempt = subprocess.run(["chattr", "+a", self.dir], capture_output=True, text=True)
        if attempt.returncode != 0:
            self.skipTest("chattr +a: " + attempt.stderr.strip())
        self.addCleanup(subprocess.run, ["chattr", "-a", self.dir], check=True)

    def test_no_dev_null_for_a_closed_standard_input(self):
        # A closed standard stream is given /dev/null before anything else;
        # where there is none, the run says why it cannot go on.
        unshare = root_namespace_or_skip(self, "--mount")
        command = unshare + ["sh", "-c", 'mount -t tmpfs tmpfs /dev && exec "$0" <&-',
                             *settings.program]
        self.assertEqual(self.run_program(command=command),
                         (1, abort_prompt(), unsafe_process() + errno_reason("ENOENT")))
        self.assert_files(CHUNK_NAMES)


class SystemReason(JoinCase):
    """A failure the system caused: the error line exactly as always, then
    the system's own reason, for the code of the call that failed, on the
    line after it."""

    def small_file_system(self, free, read_only=False):
        """Makes the case's folder a new tmpfs that holds the chunks and an
        earlier archive with about `free` bytes to spare, read-only if
        asked: a real full disk or read-only mount, on Linux and under
        wine."""
        page = 4096
        used = sum(-(-len(content) // page) * page for content in self.chunks.values())
        mount_point = self.path("small")
        small_file_system(self, mount_point, used + 16 * page + free)
        self.dir = mount_point
        for name, content in self.chunks.items():
            self.put(name, content)
        self.put(ARCHIVE, EARLIER)
        if read_only:
            subprocess.run(["mount", "-o", "remount,ro", mount_point], check=True)

    def hold_exclusively(self, name):
        """Has another Windows program open `name`, sharing it with no one,
        until the case ends. A chunk is a link to the sample every case
        shares, and Windows shares a file per file, not per name: the held
        one is made a copy of the case's own first."""
        self.put(name, self.read(name))
        holder = self.start(settings.holder + ["--exclusive", name], stdin=subprocess.PIPE)
        self.assertEqual(holder.stdout.readline().strip(), b"held")
        self.addCleanup(holder.stdin.close)

    def test_reason_follows_the_error_line(self):
        # (way, where: linux, windows or both, how it is staged, the lines
        # on standard output or None for some progress lines and the
        # prompt, the error line, the reason line).
        full_run = progress_through(CHUNK_NAMES[-1]) + abort_prompt()
        rows = [
            ("a full disk", "both", lambda: self.small_file_system(free=5_000_000), None,
             unwritable(), system_reason("ENOSPC", "Disk full.")),
            ("a read-only file system", "both",
             lambda: self.small_file_system(free=1 << 20, read_only=True), abort_prompt(),
             unwritable(), system_reason("EROFS", "Access denied.")),
            ("a chunk the user may not read", "linux",
             lambda: refusing(self, "openat", "EACCES", path="kiwi.cnk", shows="kiwi.cnk"),
             progress_before("kiwi.cnk") + abort_prompt(), not_found("kiwi.cnk"),
             errno_reason("EACCES")),
            ("a chunk another program holds", "windows",
             lambda: self.hold_exclusively("kiwi.cnk"),
             progress_before("kiwi.cnk") + abort_prompt(), not_found("kiwi.cnk"),
             reason("Sharing violation.")),
            ("a refused rename over the earlier archive", "linux",
             lambda: refusing(self, "rename", "EBUSY", shows=rf'"{ARCHIVE}"\)'),
             full_run, unwritable(), errno_reason("EBUSY")),
        ]
        platform = "windows" if settings.windows else "linux"
        for way, where, stage, out, error_line, why in rows:
            if where not in ("both", platform):
                continue
            with self.subTest(way=way):
                if where == "windows" and not settings.holder:
                    self.skipTest("no program to hold a file was given (--holder)")
                self.fresh_directory()
                self.put(ARCHIVE, EARLIER)
                command = stage()
                status, actual_out, err = self.run_program(command=command)
                self.assertEqual((status, err), (1, error_line + why))
                if out is None:
                    self.assertTrue(actual_out.endswith(abort_prompt()), actual_out)
                    self.assertIn(actual_out[:-len(abort_prompt())],
                                  [progress_before(name) for name in CHUNK_NAMES])
                else:
                    self.assertEqual(actual_out, out)
                self.wait_for_unfinished_to_go()
                self.assert_files(list(self.chunks) + [ARCHIVE])
                self.assertEqual(self.read(ARCHIVE), EARLIER)


class RemovalThatFails(StagedCase):
    """On a network share that stops answering, the run's named file may
    refuse removal for a while, or for good: staged by failing unlink with
    EHOSTDOWN once, or every time. The run tries again; what it cannot
    remove it names, so the user can delete it later."""

    def setUp(self):
        needs_strace(self)
        super().setUp()
        self.put(ARCHIVE, EARLIER)

    def command(self, for_good):
        return refusing(self, "unlink", "EHOSTDOWN", "1+" if for_good else "1",
                        UNFINISHED.pattern, also=[unnamed_file_refused()])

    def assert_left(self, err, for_good, others, chunks):
        """Nothing of the run left, or its one file named on standard error."""
        left = self.unfinished_names()
        self.assertEqual(len(left), 1 if for_good else 0, left)
        self.assertEqual(err, "".join(others) + "".join(left_behind(n) + errno_reason("EHOSTDOWN")
                                                        for n in left))
        self.assert_files(chunks + [ARCHIVE] + left)
        self.assertEqual(self.read(ARCHIVE), EARLIER)

    def test_after_a_failed_run(self):
        for for_good in (False, True):
            with self.subTest(for_good=for_good):
                self.fresh_directory()
                self.put(ARCHIVE, EARLIER)
                self.remove_chunk("pear.cnk")
                status, out, err = self.run_program(command=self.command(for_good))
                self.assertEqual((status, out), (1, progress_before("pear.cnk") + abort_prompt()))
                self.assert_left(err, for_good, [not_found("pear.cnk")],
                                 CHUNK_NAMES[:-1])

    def test_after_an_interruption(self):
        for for_good in (False, True):
            with self.subTest(for_good=for_good):
                self.fresh_directory()
                self.put(ARCHIVE, EARLIER)
                run, _ = self.start_held_in("grape.cnk", self.command(for_good),
                                            preexec_fn=as_from_a_terminal(signal.SIGINT))
                os.kill(child_pid(run), signal.SIGINT)
                self.assertEqual(run.wait(timeout=RUN_TIMEOUT), -signal.SIGINT)
                err = strace_notes_removed(run.stderr.read().decode("latin-1"))
                self.assert_left(err, for_good, [], CHUNK_NAMES)

    def test_name_cannot_be_checked_on_the_second_try(self):
        # The share stops answering the check (lstat) too when the run tries
        # again after the wait: a name that cannot be checked is still the
        # run's, so the file is named, not taken for another program's.
        unlink_once = Injection("unlink", "error=EHOSTDOWN", "1", UNFINISHED.pattern)
        also = [unnamed_file_refused(), unlink_once]
        # By its name, not through the descriptor.
        check = rf'AT_FDCWD[^,]*, "{UNFINISHED.pattern}"'
        second_check = self.position_of("newfstatat", check, also, EARLIER,
                                        missing=["pear.cnk"], nth=2)
        self.fresh_directory()
        self.put(ARCHIVE, EARLIER)
        self.remove_chunk("pear.cnk")
        command = refusing(self, "newfstatat", "EHOSTDOWN", str(second_check), check,
                           also=also)
        status, out, err = self.run_program(command=command)
        self.assertEqual((status, out), (1, progress_before("pear.cnk") + abort_prompt()))
        self.assert_left(err, True, [not_found("pear.cnk")], CHUNK_NAMES[:-1])
