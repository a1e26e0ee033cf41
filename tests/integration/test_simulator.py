"""The simulator's own face: its command line, and its live panel on a pty
that acts as its terminal."""
import os
import re
import select
import signal
import subprocess
import time
import unittest

from fixture import SimulatorTest
from polling import wait_for
import skipping
from terminal import Session
from wire import LIGHTS, frame_of

SIM = os.environ["QBX3172_TEST_SIM"]
SOURCE_DIR = os.environ["QBX3172_SOURCE_DIR"]
USAGE = 64
# Bound for an answer: a hang, not a slow simulator.
ANSWER_BOUND_S = 10


def project_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        return re.search(r"project\(qbx3172 VERSION ([0-9.]+)", f.read()).group(1)


def exchange(path, values):
    """One frame to the simulator's pty; its answer, or b"" when none comes."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    try:
        os.write(fd, frame_of(values))
        if not select.select([fd], [], [], ANSWER_BOUND_S)[0]:
            return b""
        return os.read(fd, 16)
    finally:
        os.close(fd)


def send_last(path, values):
    """The frame after which the simulator exits: its answer may be gone with
    the pty."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    os.write(fd, frame_of(values))
    return fd


class CommandLine(SimulatorTest):
    def run_sim(self, *args):
        return subprocess.run([SIM] + list(args), capture_output=True, text=True, timeout=30)

    def test_version(self):
        p = self.run_sim("--version")
        self.assertEqual((p.returncode, p.stdout), (0, "qbx3172-sim %s\n" % project_version()))

    def test_usage_errors_exit_64(self):
        for args in (["--bogus"], ["stray"], ["--delay"], ["--delay", "soon"], ["--delay=-1"],
                     ["--baud", "10"], ["--exit-after", "0"], ["--then", "maybe"],
                     ["--replies", "R,,E"], ["--answer", "a b"], ["--latency-timer", "0"],
                     ["--latency-timer", "256"]):
            with self.subTest(args=args):
                p = self.run_sim(*args)
                self.assertEqual(p.returncode, USAGE, p.stderr)
                self.assertIn("qbx3172-sim:", p.stderr)
                self.assertEqual(p.stdout, "")  # no pty was opened

    def test_a_link_that_cannot_be_made_fails_before_the_pty_line(self):
        link = os.path.join(self.dir, "missing", "com1")
        p = self.run_sim("--link", link)
        self.assertEqual(p.returncode, 1, p.stderr)
        # A host that reads the pty line opens the line at once: none is printed.
        self.assertEqual(p.stdout, "")
        self.assertIn("cannot link %s: symlink(): No such file" % link, p.stderr)

    def test_started_with_stdout_and_stderr_closed_its_text_never_reaches_the_line(self):
        link = os.path.join(self.dir, "com1")

        def close_output():
            os.close(1)
            os.close(2)
        proc = subprocess.Popen([SIM, "--quiet", "--link", link], stdin=subprocess.DEVNULL,
                                preexec_fn=close_output)
        try:
            wait_for(lambda: os.path.islink(link), 10, "the link")
            fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
            try:
                # A bad frame (a value above 200) makes it write a report.
                bad = bytearray(frame_of([7] * LIGHTS))
                bad[1] = 201
                os.write(fd, bytes(bad) + frame_of([7] * LIGHTS))
                # The report went to /dev/null, not into the pty for the host to read.
                self.assertEqual(os.read(fd, 256), b"R")
            finally:
                os.close(fd)
        finally:
            proc.terminate()
            proc.wait(10)

    def test_frames_written_before_the_end_are_recorded_and_answered(self):
        # On a loaded machine the signal may come before the simulator's turn
        # to read what the host wrote last; stopped, it gets both at once.
        sim = self.start_sim("last", [])
        fd = os.open(sim.pty, os.O_RDWR | os.O_NOCTTY)
        self.addCleanup(os.close, fd)
        sim.proc.send_signal(signal.SIGSTOP)
        frames = [frame_of([k] * LIGHTS) for k in (1, 2)]
        os.write(fd, b"".join(frames))
        sim.proc.send_signal(signal.SIGTERM)
        sim.proc.send_signal(signal.SIGCONT)
        # Answered too (gone with the pty, which closes at the exit).
        self.assertIn("frames: 2 answers: 2 bad: 0", sim.stop())
        self.assertEqual(sim.frames(), frames)

    def test_values_after_equals_or_as_the_next_argument(self):
        for n, form in enumerate((["--replies=E", "--replies=T", "--delay=1"],
                                  ["--replies", "E", "--replies", "T", "--delay", "1"])):
            with self.subTest(form=form):
                # Stopped by the fixture when an assertion fails first.
                sim = self.start_sim("forms%d" % n, form)
                answers = [exchange(sim.pty, [7] * LIGHTS) for _ in range(3)]
                self.assertEqual(answers, [b"E", b"T", b"R"])
                sim.stop()
                self.assertEqual(sim.proc.returncode, 0)


class LatencyTimer(SimulatorTest):
    """--latency-timer MS: each answer waits out the adapter's timer, unless
    62 bytes have gathered, which go at once."""

    def test_an_answer_waits_for_the_timer(self):
        sim = self.start_sim("timer", ["--latency-timer", "60"])
        for _ in range(3):
            start = time.monotonic()
            self.assertEqual(exchange(sim.pty, [7] * LIGHTS), b"R")
            self.assertGreaterEqual(time.monotonic() - start, 0.060)

    def test_a_full_packet_goes_before_the_timer(self):
        answer = bytes(range(0x41, 0x41 + 26)) * 3  # 78 bytes: a full packet and 16 more
        sim = self.start_sim("packet", ["--latency-timer", "255", "--answer", answer.hex()])
        fd = os.open(sim.pty, os.O_RDWR | os.O_NOCTTY)
        try:
            start = time.monotonic()
            os.write(fd, frame_of([7] * LIGHTS))
            self.assertTrue(select.select([fd], [], [], ANSWER_BOUND_S)[0], "no answer")
            first = os.read(fd, 256)
            first_at = time.monotonic() - start
            rest = b""
            while len(first) + len(rest) < len(answer):
                self.assertTrue(select.select([fd], [], [], ANSWER_BOUND_S)[0], "the answer's rest")
                rest += os.read(fd, 256)
            rest_at = time.monotonic() - start
        finally:
            os.close(fd)
        self.assertEqual(first + rest, answer)
        # The full packet came at once, the remainder after the timer.
        if first_at < 0.255:
            self.assertEqual(len(first), 62)
        self.assertGreaterEqual(rest_at, 0.255)


def light_rows(screen, shade):
    """The panel's rows of lights that show this shade (the legend left out)."""
    return [line for line in screen.lines() if shade * 2 in line and not line.startswith("ramp")]


class Panel(unittest.TestCase):
    """The live panel as a user's terminal shows it."""

    def start(self, columns, foreground, *args):
        """The simulator with these arguments, or the program args names."""
        argv = list(args) if args and args[0].startswith("/") else [SIM] + list(args)
        session = Session(argv, columns, 30, foreground)
        self.addCleanup(session.close)
        session.wait_for(lambda: b"pty: " in session.raw, "the pty line")
        line = re.search(rb"pty: (\S+)", session.raw).group(1).decode()
        return session, line

    def assert_fits(self, screen):
        self.assertEqual(screen.wrapped, 0, screen.text())
        for text in screen.lines():
            self.assertLess(len(text), screen.columns, screen.text())

    def assert_left_clean(self, session, summary):
        screen = session.screen
        self.assertTrue(screen.cursor_shown)
        self.assertEqual((screen.top, screen.bottom), (0, screen.rows - 1))  # all rows scroll again
        lines = screen.lines()
        summary_row = next(i for i, t in enumerate(lines) if t.endswith(summary))
        header_row = next(i for i, t in enumerate(lines) if t.startswith("qbx3172-sim "))
        # The final state stays on top; what comes next starts below it.
        self.assertLess(header_row, summary_row)
        self.assertGreater(screen.row, summary_row)
        self.assertEqual(screen.col, 0)

    def test_follows_the_terminal_width_and_the_foreground(self):
        session, line = self.start(100, False)
        self.assertEqual(exchange(line, [200] * LIGHTS), b"R")
        # Started in the background: nothing but the pty line.
        session.pump(0.8)
        self.assertEqual(session.raw, b"pty: %s\r\n" % line.encode())

        session.foreground()
        session.wait_drawn(lambda: "frames 1 " in session.screen.text(), "the panel")
        screen = session.screen
        self.assertEqual([len(r.strip()) for r in light_rows(screen, "@")], [2 * LIGHTS])
        self.assertTrue(any(t.startswith("ramp ") and t.endswith("@@200") for t in screen.lines()),
                        screen.text())
        self.assert_fits(screen)

        session.resize(60, 30)  # SIGWINCH to the foreground group
        session.wait_drawn(lambda: len(light_rows(screen, "@")) == 2, "the panel in two rows")
        self.assertEqual(sum(len(r.strip()) for r in light_rows(screen, "@")), 2 * LIGHTS)
        self.assert_fits(screen)

        session.background()  # returns once the shell has the terminal
        # A redraw that had begun before the switch is let through whole.
        session.wait_for(session.redraw_ended, "the redraw under way to end")
        shown, since = screen.text(), len(session.raw)
        for _ in range(2):
            self.assertEqual(exchange(line, [0] * LIGHTS), b"R")
        # The window is the check: in the background no later state is drawn.
        session.pump(0.8)
        later = session.raw[since:]
        self.assertNotIn(b"frames 2", later)
        self.assertNotIn(b"frames 3", later)
        self.assertEqual(screen.text(), shown)

        session.foreground()
        session.wait_drawn(lambda: "frames 3 " in screen.text() and not light_rows(screen, "@"),
                           "the panel drawn again")
        self.assert_fits(screen)

        os.write(session.master, b"\x03")  # Ctrl-C
        self.assertEqual(session.exit_status(), 0)
        self.assert_left_clean(session, "frames: 3 answers: 3 bad: 0")

    def test_keeps_what_was_on_the_screen_and_folds_its_header_between_words(self):
        before = ["before %d" % n for n in range(1, 41)]  # more than the screen holds
        script = 'for n in $(seq 1 40); do echo "before $n"; done; exec "$0" "$@"'
        for columns in (100, 60, 40):
            with self.subTest(columns=columns):
                session, line = self.start(columns, True, "/bin/sh", "-c", script, SIM)
                screen = session.screen
                self.assertEqual(exchange(line, [100] * LIGHTS), b"R")
                session.wait_drawn(lambda: "frames 1 " in screen.text() + " ", "the panel")
                self.assert_fits(screen)
                # Each item of the header whole, on one row.
                text = screen.lines()
                for item in ("qbx3172-sim", "on " + line, "frames 1", "answers 1", "bad 0", "last answer R"):
                    self.assertTrue(any(item in t for t in text), "%r cut:\n%s" % (item, screen.text()))
                os.write(session.master, b"\x03")  # Ctrl-C
                self.assertEqual(session.exit_status(), 0)
                self.assert_left_clean(session, "frames: 1 answers: 1 bad: 0")
                # What the screen showed before went into the scrollback whole
                # and in order, the pty line last; nothing was painted over.
                history = screen.history
                pty_row = history.index("pty: " + line)
                shown_before = history[pty_row - (screen.rows - 2):pty_row]
                self.assertEqual(shown_before, before[-len(shown_before):], "\n".join(history))
                self.assertTrue(screen.lines()[0].startswith("qbx3172-sim  on " + line), screen.text())

    def test_numbers_show_each_value_under_its_channel(self):
        values = [(n * 37 + 5) % 201 for n in range(LIGHTS)]
        session, line = self.start(100, True, "--numbers")
        self.assertEqual(exchange(line, values), b"R")
        session.wait_for(lambda: "frames 1 " in session.screen.text(), "the panel")
        screen = session.screen
        self.assert_fits(screen)
        lines = screen.lines()
        # A row of channel numbers, then a row of their values, right-aligned
        # four columns each; no ramp.
        shown = {}
        for channels, row in zip(lines, lines[1:]):
            if not re.fullmatch(r"(\s*\d+)+", channels) or channels.strip().split()[0] not in ("0", str(len(shown))):
                continue
            for end in range(3, len(channels) + 1, 4):
                label = channels[end - 3:end].strip()
                if label:
                    shown[int(label)] = int(row[end - 3:end])
        self.assertEqual(shown, dict(enumerate(values)), screen.text())
        self.assertFalse(any(t.startswith("ramp") for t in lines))
        os.write(session.master, b"\x03")  # Ctrl-C
        self.assertEqual(session.exit_status(), 0)

    def test_numbers_in_plain_lines(self):
        values = [(n * 11) % 201 for n in range(LIGHTS)]
        sim = subprocess.Popen([SIM, "--no-panel", "--numbers", "--exit-after", "1"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: sim.poll() is None and sim.kill())
        pty = sim.stdout.readline().decode().split()[1]
        fd = send_last(pty, values)
        self.addCleanup(os.close, fd)
        out, _ = sim.communicate(timeout=ANSWER_BOUND_S)
        last = out.decode().splitlines()[-1]
        self.assertEqual(last.split("|")[1], " ".join(str(v) for v in values), last)

    def test_leaves_the_screen_clean_at_exit(self):
        for ending in ("exit-after", "SIGTERM", "SIGHUP"):
            with self.subTest(ending=ending):
                args = ["--exit-after", "1"] if ending == "exit-after" else []
                session, line = self.start(80, True, *args)
                if ending == "exit-after":
                    fd = send_last(line, [100] * LIGHTS)
                    self.addCleanup(os.close, fd)
                else:
                    self.assertEqual(exchange(line, [100] * LIGHTS), b"R")
                    session.wait_drawn(lambda: "frames 1 " in session.screen.text(), "the panel")
                    os.kill(session.pid, getattr(signal, ending))
                self.assertEqual(session.exit_status(), 0)
                self.assert_left_clean(session, "frames: 1 answers: 1 bad: 0")


if __name__ == "__main__":
    skipping.main()
