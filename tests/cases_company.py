"""Honest company: other runs of the program in the same folder. One case
holds a run (strace) at the moments that matter while another completes;
the stress starts runs together, round after round, with no staging but
the kind of file system, and checks each round as a user would look at the
folder afterwards: whatever goes wrong there is what two users who start
the program at once would meet."""
import os
import signal
import subprocess
import sys
import tempfile

import make_chunks
from support import (ARCHIVE, CHUNK_NAMES, EARLIER, RUN_TIMEOUT, UNFINISHED, JoinCase,
                     completion, progress_through, settings, strace_notes_removed, wine_failure)
from staging import (StagedCase, linux_only, small_file_system, unnamed_file_refused,
                     without_unnamed_files)

# A fault that shows in one round of a hundred goes unseen through 460
# rounds with a chance of 0.99 ** 460, under 1%.
ROUNDS = 460
# Both Windows builds are made from one source, so the 64-bit build, which
# every x86-64 host runs at full speed, carries the full rounds for the
# Windows file logic. The PE32, which users get and which some hosts run
# only through an emulator at a fraction of the speed, has what is its own
# (its compiler's 32-bit code, wine's 32-bit side) proven with company in 46
# rounds: a fault that shows in one round of ten goes unseen with a chance
# of 0.9 ** 46, under 1%.
PE32_ROUNDS = 46
# Wine fails to start a program about once in a thousand starts (see
# support.wine_failure); more than one start in a hundred is not that.
MOST_WINE_FAILURES = 0.01
BYSTANDER = "notes.txt"


class RunHeldWhileAnotherCompletes(StagedCase):
    """One run held by strace at a moment of its putting in place, while a
    second run in the same folder completes; then the first goes on. Both
    are done, the archive is the new one, and nothing of either is left."""

    def test_held_between_its_check_and_after_its_rename(self):
        linux_only(self, "a run stopped at a system call")
        # The check that the run's name still leads to its file (by the
        # name, not through the descriptor), and the rename right after it.
        moments = (("newfstatat", rf'AT_FDCWD[^,]*, "{UNFINISHED.pattern}"'),
                   ("rename", rf'"{ARCHIVE}"\)'))
        for named in (False, True):
            options = [unnamed_file_refused()] if named else []
            for call, shows in moments:
                when = self.position_of(call, shows, options, EARLIER)
                with self.subTest(named=named, held_at=call):
                    self.fresh_directory()
                    self.put(ARCHIVE, EARLIER)
                    held, program = self.start_stopped_at(call, str(when), options, shows)
                    self.assert_joined(self.run_program(), self.unfinished_names())
                    os.kill(program, signal.SIGCONT)
                    self.assert_joined(self.finish(held))


class RunsAtOnce(JoinCase):
    """Two runs, and three, in one folder at once: each says "All done OK"
    with nothing on standard error, the archive is then exactly the new
    one, a file beside it is untouched and nothing else is left. Half of
    the Linux settings write a named unfinished archive (as on a file
    system without unnamed files), as Windows always does; most rounds
    replace an earlier archive."""

    def setUp(self):
        super().setUp()
        # A tmpfs of its own: fast enough for hundreds of rounds, and the
        # file system where runs at once were seen to go wrong most often.
        self.root = os.path.join(self.dir, "tmpfs")
        small_file_system(self, self.root, 1 << 30)
        self.samples = os.path.join(self.root, "samples")
        make_chunks.write_chunks(self.samples)
        self.chunks = make_chunks.read_chunks(self.samples)
        self.expected = make_chunks.expected_archive(self.chunks)
        if settings.holder:
            # A Windows program held open all along keeps wine's server up,
            # which would otherwise start anew for every round.
            with open(os.path.join(self.root, "held"), "wb"):
                pass
            holder = self.start(settings.holder + ["tmpfs/held"], stdin=subprocess.PIPE)
            self.assertEqual(holder.stdout.readline().strip(), b"held")

    def round_folder(self, earlier):
        """A fresh folder of chunks (links to the samples), a bystander
        file and, if asked, an earlier archive."""
        self.dir = tempfile.mkdtemp(prefix="round-", dir=self.root)
        for name in CHUNK_NAMES:
            os.link(os.path.join(self.samples, name), self.path(name))
        self.put(BYSTANDER, b"a file of the user's own")
        if earlier:
            self.put(ARCHIVE, EARLIER)
        return os.stat(self.path(BYSTANDER))

    def one_round(self, runs, named, earlier):
        """Runs `runs` programs at once in a fresh folder; returns what went
        wrong, or None, and how many of the runs wine did not start."""
        bystander = self.round_folder(earlier)
        commands = [without_unnamed_files(self) if named else settings.program
                    for _ in range(runs)]
        started = [subprocess.Popen(command, cwd=self.dir, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                   for command in commands]
        outcomes = []
        not_started = 0
        for run in started:
            out, err = run.communicate(timeout=RUN_TIMEOUT)
            if wine_failure(err):
                # Wine's, not the program's: counted apart, and bounded.
                print(f"{wine_failure(err)}: {err!r}", file=sys.stderr)
                not_started += 1
                continue
            outcomes.append((run.returncode, out.decode("latin-1"),
                             strace_notes_removed(err.decode("latin-1"))))
        wrong = []
        joined = (0, progress_through(CHUNK_NAMES[-1]) + completion(), "")
        wrong += [f"a run ended with {outcome}" for outcome in outcomes if outcome != joined]
        left = sorted(set(os.listdir(self.dir)) - set(CHUNK_NAMES) - {BYSTANDER, ARCHIVE})
        if left:
            wrong.append(f"left in the folder: {left}")
        now = os.stat(self.path(BYSTANDER))
        if ((now.st_ino, now.st_size, now.st_mtime_ns) !=
                (bystander.st_ino, bystander.st_size, bystander.st_mtime_ns)
                or self.read(BYSTANDER) != b"a file of the user's own"):
            wrong.append("the bystander file was changed")
        if not os.path.isfile(self.path(ARCHIVE)):
            wrong.append("no archive")
        elif self.read(ARCHIVE) != self.expected:
            wrong.append("the archive is not the new one"
                         + (" but the earlier one" if self.read(ARCHIVE) == EARLIER else ""))
        subprocess.run(["rm", "-rf", self.dir], check=True)
        return "; ".join(wrong) or None, not_started

    def test_runs_started_together(self):
        rounds = PE32_ROUNDS if settings.pe32 else ROUNDS
        for named in (False,) if settings.windows else (False, True):
            for runs in (2, 3):
                with self.subTest(runs=runs, named=named):
                    bad = []
                    not_started = 0
                    for number in range(rounds):
                        # Every fourth round is a first archive.
                        what, failed_starts = self.one_round(runs, named, number % 4 != 0)
                        not_started += failed_starts
                        if what:
                            bad.append((number, what))
                    self.assertEqual(bad[:5], [], f"{len(bad)} of {rounds} rounds went wrong")
                    if not_started:
                        print(f"runs={runs}: wine did not start {not_started} of "
                              f"{runs * rounds} runs", file=sys.stderr)
                    self.assertLessEqual(not_started, MOST_WINE_FAILURES * runs * rounds,
                                         "wine failed to start the program too often")
