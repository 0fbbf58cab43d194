"""What a user sees in a terminal window: the program's lines, in order, as
the terminal shows them, with the program's standard streams on a
pseudo-terminal rather than on pipes. Under wine the console is wine's own,
drawn on the terminal as a Windows console is drawn on the screen."""
import os
import pty
import re
import select
import sys
import time
import tty

from support import (CHUNK_NAMES, RUN_TIMEOUT, JoinCase, abort_prompt, completion, not_found,
                     progress_before, progress_through, settings, system_reason, wine_failure)

# A control sequence: ESC [, parameters, one final letter.
CONTROL_SEQUENCE = re.compile(rb"\x1b\[([0-9;?]*)([A-Za-z])")
# Wine's console hides the cursor while it draws what one write brought, and
# shows it again after: one such sequence a write.
CURSOR_HIDDEN = b"\x1b[?25l"


def shown(data):
    """The text a terminal shows for `data`, which only ever moves forward:
    a cursor moved forward leaves spaces, other control sequences show
    nothing, and a carriage return before a line end changes nothing."""
    def control(found):
        count, kind = found.groups()
        return b" " * int(count or 1) if kind == b"C" else b""
    return CONTROL_SEQUENCE.sub(control, data).replace(b"\r", b"").decode("latin-1")


class Terminal(JoinCase):
    """Complete and failed runs on a terminal: every line exactly as on a
    pipe, in the order the program wrote them across its standard output and
    error; under wine, each line is also one write to the console."""

    def run_on_terminal(self, last_line):
        """Runs the program with a pseudo-terminal for all three standard
        streams; presses Enter once `last_line` is shown. Returns all the
        program wrote to the terminal, and its status. A start that wine
        itself failed (see support.wine_failure) says nothing of the
        program, and is made again, once, as run_program does."""
        for attempt in (1, 2):
            written, status = self.run_on_terminal_once(last_line)
            failure = wine_failure(shown(written).encode("latin-1"))
            if not failure or attempt == 2:
                return written, status
            print(f"{failure}; running again: {written!r}", file=sys.stderr)

    def run_on_terminal_once(self, last_line):
        pid, terminal = pty.fork()
        if pid == 0:  # the child: becomes the program
            try:
                # Enter reaches the program as the carriage return a key
                # sends, not as the line feed a terminal's line discipline
                # would make of it (which wine's console takes for Ctrl+J).
                tty.setraw(0)
                os.chdir(self.dir)
                os.execvp(settings.program[0], settings.program)
            finally:
                os._exit(127)
        written = b""
        entered = False
        status = None
        deadline = time.monotonic() + RUN_TIMEOUT
        # Readable once the program has ended.
        program_ended = os.pidfd_open(pid)
        try:
            # Ends with the program, not with the terminal: wine's server and
            # services, started by the first Windows program, hold the
            # terminal open long after the program has gone.
            while status is None and time.monotonic() < deadline:
                if not entered and shown(written).endswith(last_line + "\n"):
                    os.write(terminal, b"\r")
                    entered = True
                ready, _, _ = select.select([terminal, program_ended], [], [],
                                            deadline - time.monotonic())
                if terminal in ready:
                    try:
                        written += os.read(terminal, 65536)
                    except OSError:  # the terminal's last holder has gone
                        pass
                if program_ended in ready:
                    status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
            # What the program wrote before it ended is in the terminal's
            # buffer by now.
            while select.select([terminal], [], [], 0)[0]:
                try:
                    data = os.read(terminal, 65536)
                except OSError:
                    break
                if not data:
                    break
                written += data
        finally:
            os.close(terminal)
            os.close(program_ended)
            if status is None:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
        self.assertIsNotNone(status, "the program did not end")
        return written, status

    def setUp(self):
        # A chroot or container may have no pseudo-terminals (no /dev/pts).
        try:
            for descriptor in pty.openpty():
                os.close(descriptor)
        except OSError as error:
            self.skipTest(f"a pseudo-terminal cannot be opened here ({error})")
        super().setUp()

    def test_lines_as_the_terminal_shows_them(self):
        # (way, what is done to the folder, the lines as the user reads
        # them, the status).
        before_kiwi = progress_before("kiwi.cnk") + not_found("kiwi.cnk")
        rows = [
            ("complete", lambda: None, progress_through(CHUNK_NAMES[-1]) + completion(), 0),
            ("a missing chunk", lambda: self.remove_chunk("kiwi.cnk"),
             before_kiwi + abort_prompt(), 1),
            ("a folder in a chunk's place, with the system's reason",
             lambda: (self.remove_chunk("kiwi.cnk"), os.mkdir(self.path("kiwi.cnk"))),
             before_kiwi + system_reason("EISDIR", "Access denied.") + abort_prompt(), 1),
        ]
        for way, stage, lines, status in rows:
            with self.subTest(way=way):
                self.fresh_directory()
                stage()
                expected = lines.replace("\r", "")
                written, actual_status = self.run_on_terminal(expected.splitlines()[-1])
                self.assertEqual(actual_status, status)
                # Whatever follows the last line (the Enter the terminal
                # echoes) is blank.
                text = shown(written)
                self.assertEqual(text[:len(expected)], expected)
                self.assertEqual(text[len(expected):].strip("\n"), "", text)
                if settings.windows:
                    lines_with_text = [line for line in expected.splitlines() if line]
                    self.assertEqual(written.count(CURSOR_HIDDEN), len(lines_with_text),
                                     f"console writes for {len(lines_with_text)} lines")
