"""The simulator's own face: its command line, and its live panel on a pty
that acts as its terminal."""
import os
import re
import select
import signal
import subprocess
import unittest

from fixture import SimulatorTest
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
                     ["--replies", "R,,E"], ["--answer", "a b"]):
            with self.subTest(args=args):
                p = self.run_sim(*args)
                self.assertEqual(p.returncode, USAGE, p.stderr)
                self.assertIn("qbx3172-sim:", p.stderr)
                self.assertEqual(p.stdout, "")  # no pty was opened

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


def light_rows(screen, shade):
    """The panel's rows of lights that show this shade (the legend left out)."""
    return [line for line in screen.lines() if shade * 2 in line and not line.startswith("ramp")]


class Panel(unittest.TestCase):
    """The live panel as a user's terminal shows it."""

    def start(self, columns, foreground, *args):
        session = Session([SIM] + list(args), columns, 30, foreground)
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
        # After a ^C that the terminal echoes, if that was the ending.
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
        session.wait_for(lambda: "frames 1 " in session.screen.text(), "the panel")
        screen = session.screen
        self.assertEqual([len(r.strip()) for r in light_rows(screen, "@")], [2 * LIGHTS])
        self.assertTrue(any(t.startswith("ramp ") and t.endswith("@@200") for t in screen.lines()),
                        screen.text())
        self.assert_fits(screen)

        session.resize(60, 30)  # SIGWINCH to the foreground group
        session.wait_for(lambda: len(light_rows(screen, "@")) == 2, "the panel in two rows")
        self.assertEqual(sum(len(r.strip()) for r in light_rows(screen, "@")), 2 * LIGHTS)
        self.assert_fits(screen)

        session.background()  # returns once the shell has the terminal
        # A redraw that had begun before the switch is let through.
        session.pump_until_quiet(0.3)
        shown = screen.text()
        for _ in range(2):
            self.assertEqual(exchange(line, [0] * LIGHTS), b"R")
        session.pump(0.8)
        self.assertEqual(screen.text(), shown)

        session.foreground()
        session.wait_for(lambda: "frames 3 " in screen.text() and not light_rows(screen, "@"),
                         "the panel drawn again")
        self.assert_fits(screen)

        os.write(session.master, b"\x03")  # Ctrl-C
        self.assertEqual(session.exit_status(), 0)
        self.assert_left_clean(session, "frames: 3 answers: 3 bad: 0")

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
                    session.wait_for(lambda: "frames 1 " in session.screen.text(), "the panel")
                    os.kill(session.pid, getattr(signal, ending))
                self.assertEqual(session.exit_status(), 0)
                self.assert_left_clean(session, "frames: 1 answers: 1 bad: 0")


if __name__ == "__main__":
    unittest.main()
