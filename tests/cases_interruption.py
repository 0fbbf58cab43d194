"""A run stopped part-way leaves nothing of its own behind, and ends as an
interrupted program does."""
import os
import signal

from support import (ARCHIVE, CHUNK_NAMES, EARLIER, RUN_TIMEOUT, UNFINISHED, WINE_LOST_ITS_SERVER,
                     JoinCase,
                     completion, progress_through, settings, signal_name)
from staging import (ON_THE_UNFINISHED_ARCHIVE, SANITIZER_LEAVES_FAULTS, Injection, StagedCase,
                     as_from_a_terminal, child_pid, linux_only, needs_strace, queue_signal,
                     refusing, root_namespace_or_skip, staged, unnamed_file_refused,
                     without_unnamed_files)


# The signals of a fault, here sent by another process, as `kill` sends them.
FAULT_SIGNALS = [signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGTRAP,
                 signal.SIGSYS, signal.SIGABRT]


def terminating_signals():
    """Every signal of this system whose default action ends a process and
    that a program can catch: all of them less SIGKILL and SIGSTOP, the stop
    and default-ignored signals, the faults (above), the two the program
    ignores on purpose (SIGPIPE, SIGXFSZ) and those the C library keeps for
    itself (between the last classic signal and SIGRTMIN)."""
    spared = {signal.SIGKILL, signal.SIGSTOP, signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU,
              signal.SIGCHLD, signal.SIGCONT, signal.SIGURG, signal.SIGWINCH,
              signal.SIGPIPE, signal.SIGXFSZ, *FAULT_SIGNALS}
    kept_by_the_c_library = set(range(signal.SIGSYS + 1, signal.SIGRTMIN))
    return sorted(s for s in signal.valid_signals()
                  if s not in spared and s not in kept_by_the_c_library)


class Interruption(JoinCase):

    def interrupt_in_grape(self, signal_number, named, launcher=()):
        """Starts a run that waits inside grape.cnk, sends it the signal and
        returns its status and what it wrote. With `named`, the run writes a
        named unfinished archive, which must be there until the signal."""
        self.put(ARCHIVE, EARLIER)
        command = list(launcher) + (without_unnamed_files(self) if named
                                    else settings.program)
        process, _ = self.start_held_in("grape.cnk", command, env=SANITIZER_LEAVES_FAULTS,
                                        preexec_fn=as_from_a_terminal(signal_number))
        if not settings.windows:
            self.assertEqual(len(self.unfinished_names()), 1 if named else 0)
        program = child_pid(process) if named or launcher else process.pid
        os.kill(program, signal_number)
        # Promptly: the run would otherwise wait on the pipe for good.
        status = process.wait(timeout=60)
        return status, process.stdout.read(), process.stderr.read()

    def test_signals_part_way(self):
        # Wine turns SIGINT into the console's Ctrl+C; the run then ends with
        # the Ctrl+C status, STATUS_CONTROL_C_EXIT, of which a Linux parent
        # sees the low byte, and writes nothing more: no line twice.
        # On Linux the run writes a named file here, which only the
        # program's own handler can remove (an unnamed one the kernel frees
        # whatever the program does; see InterruptionAtItsName for the
        # moment it has a name).
        if settings.windows:
            cases = [(signal.SIGINT, False)]
        else:
            needs_strace(self)
            cases = [(s, True) for s in terminating_signals() + FAULT_SIGNALS]
        for signal_number, named in cases:
            with self.subTest(signal=signal_name(signal_number), named=named):
                self.fresh_directory()
                status, out, _ = self.interrupt_in_grape(signal_number, named)
                self.assertEqual(status, 0xC000013A & 0xFF if settings.windows else -signal_number,
                                 "not ended as interrupted")
                self.assertEqual(out, b"", "written after the interruption")
                self.assert_folder_as_before()

    def test_signal_ignored_from_the_start_stays_ignored(self):
        # As under nohup, or for a job a script starts with &: a signal that
        # whoever started the run ignores does not end it.
        linux_only(self, "a signal ignored from the start")
        full_run = progress_through(CHUNK_NAMES[-1]) + completion()
        for signal_number in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT):
            for named in (False, True):
                with self.subTest(signal=signal_name(signal_number), named=named):
                    self.fresh_directory()
                    command = without_unnamed_files(self) if named else None
                    process, feeder = self.start_held_in(
                        "grape.cnk", command,
                        preexec_fn=lambda: signal.signal(signal_number, signal.SIG_IGN))
                    os.kill(child_pid(process) if named else process.pid, signal_number)
                    self.feed(feeder, "grape.cnk", process)
                    out = process.stdout.read().decode("latin-1")
                    self.assertEqual(process.wait(timeout=RUN_TIMEOUT), 0)
                    self.assertEqual(progress_through("grape.cnk") + out, full_run)
                    self.assert_folder_with_new_archive()

    def test_killed_part_way(self):
        # Nothing can handle SIGKILL (or End task on Windows): the system
        # itself removes the unfinished archive, on the disk and in memory.
        places = [("disk", settings.scratch)]
        if not settings.windows and os.path.isdir("/dev/shm"):
            places.append(("tmpfs", "/dev/shm"))
        for place, parent in places:
            with self.subTest(place=place):
                self.fresh_directory(parent)
                self.put(ARCHIVE, EARLIER)
                process, _ = self.start_held_in("grape.cnk")
                process.kill()
                process.wait(timeout=RUN_TIMEOUT)
                self.wait_for_unfinished_to_go()
                self.assert_folder_as_before()

    def test_interrupted_as_process_1(self):
        # The first process of a pid namespace (a container without an init)
        # is spared a signal's default action by the kernel: the run must end
        # itself, with the status a shell gives an interrupted program.
        unshare = root_namespace_or_skip(self, "--pid", "--fork", "--mount-proc")
        status, _, _ = self.interrupt_in_grape(signal.SIGINT, named=False, launcher=unshare)
        self.assertEqual(status, 128 + signal.SIGINT)
        self.assert_folder_as_before()

    def test_reader_of_the_output_goes_away(self):
        # As in `quorvane-join | head -c 1`: the join still completes.
        for attempt in (1, 2):
            process = self.start()
            first = process.stdout.read(1)
            process.stdout.close()
            err = process.stderr.read()
            status = process.wait(timeout=RUN_TIMEOUT)
            # See run_program: wine now and then loses its own server.
            if not (settings.windows and WINE_LOST_ITS_SERVER in err and attempt == 1):
                break
        self.assertEqual((first, status), (b"P", 0), err)
        self.assert_folder_with_new_archive()


class InterruptionAtItsName(StagedCase):
    """Runs that strace stops at the moment the complete archive has just
    been given a name, and that another process then sends a signal, as
    `kill` does."""

    def setUp(self):
        linux_only(self, "a run stopped at a system call")
        needs_strace(self)
        super().setUp()

    def signalled_at(self, call, when, signal_number, options=(), shows=""):
        launcher, program = self.start_stopped_at(
            call, when, options, shows, env=SANITIZER_LEAVES_FAULTS,
            preexec_fn=as_from_a_terminal(signal_number))
        os.kill(program, signal_number)
        os.kill(program, signal.SIGCONT)
        return launcher.wait(timeout=RUN_TIMEOUT)

    def test_first_archive_once_it_has_its_name(self):
        # A first archive is linked to Quorvane.rar before the run lets go
        # of its descriptor. From then on it is in place, synced, and may
        # be another run's by now: neither a signal nor a failing close may
        # remove it.
        close = self.call_number("close", "linkat", 1)
        for way in ("SIGTERM", "SIGSEGV", "close fails"):
            with self.subTest(way=way):
                self.fresh_directory()
                if way == "close fails":
                    command = refusing(self, "close", "EIO", str(close),
                                       ON_THE_UNFINISHED_ARCHIVE)
                    status, out, err = self.run_program(command=command)
                    self.assert_joined((status, out, err))
                    continue
                signal_number = signal.Signals[way]
                self.assertEqual(self.signalled_at("close", close, signal_number,
                                                   shows=ON_THE_UNFINISHED_ARCHIVE),
                                 -signal_number)
                self.assert_folder_with_new_archive()

    def test_between_the_runs_own_name_and_the_rename(self):
        # A run that replaces an earlier archive names its complete file with
        # a name of its own and closes it before the rename: a signal then
        # removes that name, the signals of a fault sent by another process
        # included, with or without unnamed files.
        signals = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP] + FAULT_SIGNALS
        for named in (False, True):
            options = [unnamed_file_refused()] if named else []
            # Named: the close after the sync; unnamed: the close after the
            # link to the run's own name, the second link.
            after, nth = ("fsync", 1) if named else ("linkat", 2)
            close = self.call_number("close", after, nth, options, earlier=EARLIER)
            for signal_number in signals:
                with self.subTest(named=named, signal=signal_name(signal_number)):
                    self.fresh_directory()
                    self.put(ARCHIVE, EARLIER)
                    status = self.signalled_at("close", close, signal_number, options,
                                               ON_THE_UNFINISHED_ARCHIVE)
                    self.assertEqual(status, -signal_number)
                    self.assert_folder_as_before()

    def test_right_after_the_rename_over_the_earlier_archive(self):
        # The complete archive has just taken the earlier one's place: a
        # signal leaves it, and nothing of the run's is left, with or without
        # unnamed files.
        for named in (False, True):
            options = [unnamed_file_refused()] if named else []
            when = self.position_of("rename", rf'"{ARCHIVE}"\)', options, EARLIER)
            with self.subTest(named=named):
                self.fresh_directory()
                self.put(ARCHIVE, EARLIER)
                status = self.signalled_at("rename", str(when), signal.SIGTERM, options,
                                           shows=rf'"{ARCHIVE}"\)')
                self.assertEqual(status, -signal.SIGTERM)
                self.assert_folder_with_new_archive()

    def test_signal_as_the_runs_own_name_is_made(self):
        # A signal that arrives right as the run makes a name of its own
        # (creates its named file, or links its complete file to a fresh
        # name) waits until the run has noted the name, and then removes
        # it. Without /proc, the run makes a named file.
        no_proc = [Injection("access", "error=ENOENT", shows="/proc/self/fd/")]
        for named in (False, True):
            call, options = ("openat", no_proc) if named else ("linkat", [])
            when = self.position_of(call, UNFINISHED.pattern, options, EARLIER)
            with self.subTest(named=named):
                self.fresh_directory()
                self.put(ARCHIVE, EARLIER)
                status = self.signalled_at(call, when, signal.SIGTERM, options,
                                           UNFINISHED.pattern)
                self.assertEqual(status, -signal.SIGTERM)
                self.assert_folder_as_before()

    def test_a_real_fault(self):
        # A fault of the run's own ends it untouched: after it nothing the
        # handler would read can be trusted, so its named file is left, as a
        # crash may leave it. strace delivers SIGSEGV as the kernel raises a
        # fault (si_code SI_KERNEL, which no other process can send), here
        # as the run syncs its named file; the same signal from another
        # process removes that file (test_between_the_runs_own_name_and_the_rename).
        self.put(ARCHIVE, EARLIER)
        fault = Injection("fsync", "signal=SIGSEGV", "1", ON_THE_UNFINISHED_ARCHIVE)
        command = staged(self, [unnamed_file_refused(), fault])
        status, out, err = self.run_program(command=command,
                                            preexec_fn=as_from_a_terminal(signal.SIGSEGV))
        self.assertEqual((status, out, err),
                         (-signal.SIGSEGV, progress_through(CHUNK_NAMES[-1]), ""))
        left = self.unfinished_names()
        self.assertEqual(len(left), 1, left)
        self.assert_files(CHUNK_NAMES + [ARCHIVE] + left)
        self.assertEqual(self.read(ARCHIVE), EARLIER)

    def test_fault_signals_queued_by_another_process(self):
        # sigqueue and its kin can send a fault signal with any code below
        # 0, claiming any sender, the run itself included; only a real fault
        # (a code above 0) leaves the named file alone.
        si_queue, si_mesgq, si_asyncio = -1, -3, -4
        for code, claims_the_run in ((si_mesgq, False), (si_asyncio, False), (si_queue, True)):
            with self.subTest(si_code=code, claims_to_be_the_run=claims_the_run):
                self.fresh_directory()
                self.put(ARCHIVE, EARLIER)
                process, _ = self.start_held_in(
                    "grape.cnk", without_unnamed_files(self),
                    env=SANITIZER_LEAVES_FAULTS, preexec_fn=as_from_a_terminal(signal.SIGSEGV))
                self.assertEqual(len(self.unfinished_names()), 1)
                program = child_pid(process)
                queue_signal(program, signal.SIGSEGV, code, program if claims_the_run else 1)
                self.assertEqual(process.wait(timeout=RUN_TIMEOUT), -signal.SIGSEGV)
                self.assert_folder_as_before()
