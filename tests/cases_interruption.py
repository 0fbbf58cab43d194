"""A run stopped part-way leaves nothing of its own behind, and ends as an
interrupted program does."""
import os
import signal

from support import (ARCHIVE, CHUNK_NAMES, RUN_TIMEOUT, WINE_LOST_ITS_SERVER, JoinCase,
                     as_from_a_terminal, child_pid, needs_strace, root_namespace_or_skip, settings,
                     signal_name, without_unnamed_files)

EARLIER = b"earlier archive"

# Every signal whose default action ends a process and that a program can
# catch, but for the two the program ignores on purpose (SIGPIPE, SIGXFSZ).
TERMINATING_SIGNALS = [signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM,
                       signal.SIGUSR1, signal.SIGUSR2, signal.SIGALRM, signal.SIGVTALRM,
                       signal.SIGPROF, signal.SIGXCPU, signal.SIGPOLL, signal.SIGPWR,
                       signal.SIGSTKFLT, signal.SIGRTMIN, signal.SIGRTMIN + 5, signal.SIGRTMAX]
# The signals of a fault, here sent by another process, as `kill` sends them.
FAULT_SIGNALS = [signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGTRAP,
                 signal.SIGSYS, signal.SIGABRT]


class Interruption(JoinCase):

    def interrupt_in_grape(self, signal_number, named, launcher=()):
        """Starts a run that waits inside grape.cnk, sends it the signal and
        returns its status and what it wrote. With `named`, the run writes a
        named unfinished archive, which must be there until the signal."""
        self.put(ARCHIVE, EARLIER)
        command = list(launcher) + (without_unnamed_files(settings.program) if named
                                    else settings.program)
        # A sanitizer build would take a fault signal for a crash of its own,
        # report it and end with status 1.
        environment = dict(os.environ, ASAN_OPTIONS="handle_segv=0:handle_sigbus=0:handle_sigfpe=0")
        process, _ = self.start_held_in("grape.cnk", command, env=environment,
                                        preexec_fn=as_from_a_terminal(signal_number))
        if not settings.windows:
            self.assertEqual(len(self.unfinished_names()), 1 if named else 0)
        program = child_pid(process) if named or launcher else process.pid
        os.kill(program, signal_number)
        # Promptly: the run would otherwise wait on the pipe for good.
        status = process.wait(timeout=60)
        return status, process.stdout.read(), process.stderr.read()

    def assert_folder_as_before(self):
        self.assert_files(CHUNK_NAMES + [ARCHIVE])
        self.assertEqual(self.read(ARCHIVE), EARLIER)

    def test_signals_part_way(self):
        # Wine turns SIGINT into the console's Ctrl+C; the run then ends with
        # the Ctrl+C status, STATUS_CONTROL_C_EXIT, of which a Linux parent
        # sees the low byte, and writes nothing more: no line twice.
        if settings.windows:
            cases = [(signal.SIGINT, False)]
        else:
            needs_strace(self)
            cases = [(s, named) for named in (False, True)
                     for s in TERMINATING_SIGNALS + FAULT_SIGNALS]
        for signal_number, named in cases:
            with self.subTest(signal=signal_name(signal_number), named=named):
                self.fresh_directory()
                status, out, _ = self.interrupt_in_grape(signal_number, named)
                self.assertEqual(status, 0xC000013A & 0xFF if settings.windows else -signal_number,
                                 "not ended as interrupted")
                self.assertEqual(out, b"", "written after the interruption")
                self.assert_folder_as_before()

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
        self.assert_files(CHUNK_NAMES + [ARCHIVE])
        self.assert_archive_exact()
