"""A program on a pty that acts as its terminal, and what that terminal shows.

Session: a forked child plays the shell. It starts a new session with the pty
as its controlling terminal, starts the program in a process group of its
own, and hands the terminal's foreground to the program or keeps it, as the
test asks ('fg', 'bg'). Screen: the few control sequences a full-screen
program uses, applied to a grid of characters, with the scrollback above it.
"""
import fcntl
import os
import re
import select
import signal
import struct
import termios
import time

from host import die_with_parent


class Screen:
    """Characters only; styles are dropped. A character written past the
    last column wraps, as on a real terminal, and is counted."""

    def __init__(self, columns, rows):
        self.columns, self.rows = columns, rows
        self.grid = [[" "] * columns for _ in range(rows)]
        self.row = self.col = 0
        self.saved = (0, 0)
        self.top, self.bottom = 0, rows - 1
        self.cursor_shown = True
        self.history = []  # the lines scrolled off the top of the whole screen
        self.wrapped = 0
        self._pending = ""

    def resize(self, columns, rows):
        grid = [[" "] * columns for _ in range(rows)]
        for r in range(min(rows, self.rows)):
            for c in range(min(columns, self.columns)):
                grid[r][c] = self.grid[r][c]
        self.grid, self.columns, self.rows = grid, columns, rows
        self.top, self.bottom = 0, rows - 1
        self.row, self.col = min(self.row, rows - 1), min(self.col, columns - 1)

    def lines(self):
        return ["".join(r).rstrip() for r in self.grid]

    def text(self):
        return "\n".join(self.lines())

    def _line_feed(self):
        if self.row == self.bottom:
            # As a terminal keeps them: only from a region at the top.
            if self.top == 0:
                self.history.append("".join(self.grid[0]).rstrip())
            del self.grid[self.top]
            self.grid.insert(self.bottom, [" "] * self.columns)
        elif self.row < self.rows - 1:
            self.row += 1

    def _csi(self, private, params, final):
        args = [int(p) if p else 0 for p in params.split(";")] if params else []
        arg = lambda i, default: args[i] if len(args) > i and args[i] else default
        if final in "Hf":
            self.row = min(arg(0, 1), self.rows) - 1
            self.col = min(arg(1, 1), self.columns) - 1
        elif final == "K":
            mode = arg(0, 0)
            line = self.grid[self.row]
            span = range(self.col, self.columns) if mode == 0 else range(self.columns)
            for c in span:
                line[c] = " "
        elif final == "J":
            for r in range(self.rows):
                self.grid[r] = [" "] * self.columns
        elif final == "r":
            self.top = arg(0, 1) - 1
            self.bottom = min(arg(1, self.rows), self.rows) - 1
            self.row = self.col = 0
        elif final in "hl" and private == "?" and 25 in args:
            self.cursor_shown = final == "h"
        elif final == "A":
            self.row = max(self.row - arg(0, 1), 0)
        elif final == "B":
            self.row = min(self.row + arg(0, 1), self.rows - 1)
        # m (styles) and anything else leave the characters alone.

    def feed(self, data):
        text = self._pending + data.decode("latin-1")
        self._pending = ""
        i = 0
        while i < len(text):
            ch = text[i]
            if ch == "\x1b":
                m = re.match(r"\x1b(?:\[([?]?)([0-9;]*)([@-~])|([78]))", text[i:])
                if not m:
                    if len(text) - i < 16:
                        self._pending = text[i:]  # a sequence cut by the read
                        return
                    i += 1
                    continue
                if m.group(4) == "7":
                    self.saved = (self.row, self.col)
                elif m.group(4) == "8":
                    self.row, self.col = self.saved
                else:
                    self._csi(m.group(1), m.group(2), m.group(3))
                i += m.end()
                continue
            if ch == "\r":
                self.col = 0
            elif ch == "\n":
                self._line_feed()
            elif ch == "\b":
                self.col = max(self.col - 1, 0)
            elif ch >= " ":
                if self.col >= self.columns:
                    self.wrapped += 1
                    self.col = 0
                    self._line_feed()
                self.grid[self.row][self.col] = ch
                self.col += 1
            i += 1


def set_window(fd, columns, rows):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))


# The end of every redraw of the simulator's live panel (the cursor put back
# and shown), and the start of one (hidden).
REDRAW_END = b"\x1b8\x1b[?25h"
REDRAW_START = b"\x1b[?25l"


class Session:
    """argv on a new pty of this size, in the foreground or not.

    The terminal echoes control keys as themselves, not as "^C": the line
    discipline's worker writes an echo whenever it runs, which may be after
    the program's last line, and a "^C" drawn there would be the worker's
    timing, not the program's output."""

    def __init__(self, argv, columns, rows, foreground):
        self.master, slave = os.openpty()
        self.slave_name = os.ttyname(slave)
        attrs = termios.tcgetattr(slave)
        attrs[3] &= ~termios.ECHOCTL
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        # Held as the library holds a port, for as long as the program has
        # it as its terminal: a probe elsewhere on the machine that reaches
        # this pty by a stale path passes it over, instead of writing frames
        # into it and setting it raw (no more Ctrl-C).
        fcntl.flock(slave, fcntl.LOCK_EX | fcntl.LOCK_NB)
        set_window(self.master, columns, rows)
        self.screen = Screen(columns, rows)
        self.raw = b""
        commands_r, self._commands = os.pipe()
        self._status, status_w = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(self.master)
                os.close(self._commands)
                os.close(self._status)
                os.setsid()
                fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
                # The shell hands the terminal on from the background.
                signal.signal(signal.SIGTTOU, signal.SIG_IGN)
                program = os.fork()
                if program == 0:
                    # Never outlives the shell, even one that fails here.
                    die_with_parent()
                    os.setpgid(0, 0)
                    for fd in (0, 1, 2):
                        os.dup2(slave, fd)
                    os.execv(argv[0], argv)
                try:
                    os.setpgid(program, program)
                except PermissionError:
                    pass  # the program has set it itself and gone on to exec
                if foreground:
                    os.tcsetpgrp(slave, program)
                os.write(status_w, b"%d\n" % program)
                while True:
                    command = os.read(commands_r, 1)
                    if command == b"f":
                        os.tcsetpgrp(slave, program)
                    elif command == b"b":
                        os.tcsetpgrp(slave, os.getpgrp())
                    else:
                        break
                    # Acknowledged once the terminal's foreground has changed.
                    os.write(status_w, command + b"\n")
                _, status = os.waitpid(program, 0)
                os.write(status_w, b"%d\n" % os.waitstatus_to_exitcode(status))
            finally:
                os._exit(0)
        os.close(slave)
        os.close(commands_r)
        os.close(status_w)
        self.shell = pid
        self.pid = int(self._read_status_line())

    def _read_status_line(self, timeout=30):
        line = b""
        deadline = time.monotonic() + timeout
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self._status], [], [], left)[0]:
                raise AssertionError("the session's shell did not answer")
            chunk = os.read(self._status, 1)
            if not chunk:
                raise AssertionError("the session's shell ended")
            line += chunk
        return line.decode().strip()

    def _switch(self, command):
        os.write(self._commands, command)
        if self._read_status_line() != command.decode():
            raise AssertionError("the session's shell did not switch the foreground")

    def foreground(self):
        """Returns once the program has the terminal."""
        self._switch(b"f")

    def background(self):
        """Returns once the shell has the terminal again."""
        self._switch(b"b")

    def resize(self, columns, rows):
        self.screen.resize(columns, rows)
        set_window(self.master, columns, rows)

    def pump(self, seconds):
        """Applies what the program writes for this long."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            if select.select([self.master], [], [], left)[0]:
                try:
                    data = os.read(self.master, 65536)
                except OSError:  # the last program on the pty closed it
                    data = b""
                if not data:
                    time.sleep(min(left, 0.05))
                    continue
                self.raw += data
                self.screen.feed(data)

    def redraw_ended(self):
        """Whether every redraw begun so far has been written whole: one
        reaches the pty in several writes, and a screen read in between
        shows half of it."""
        start = self.raw.rfind(REDRAW_START)
        return start < 0 or self.raw.rfind(REDRAW_END) > start

    def wait_drawn(self, predicate, what, timeout=20):
        """Waits for a screen on which predicate holds, at the end of a
        redraw."""
        self.wait_for(lambda: predicate() and self.redraw_ended(), what, timeout)

    def wait_for(self, predicate, what, timeout=20):
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for %s; the screen:\n%s"
                                     % (what, self.screen.text()))
            self.pump(0.05)

    def exit_status(self, timeout=30):
        """The program's exit status, once it has ended; the output to its
        end is applied to the screen."""
        os.write(self._commands, b"w")
        status = int(self._read_status_line(timeout))
        self.pump(0.2)
        return status

    def close(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            os.write(self._commands, b"w")
        except OSError:
            pass
        os.waitpid(self.shell, 0)
        for fd in (self.master, self._commands, self._status):
            os.close(fd)
