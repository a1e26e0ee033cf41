"""A simulator of the controller on a new pty, as every suite starts it."""
import os
import select
import signal
import subprocess
import time

from polling import wait_for

# Bounds for the simulator to come up and to end on SIGTERM: a hang, not a
# slow start or a slow sanitizer's report.
START_BOUND_S = 10
STOP_BOUND_S = 30


class Simulator:
    """One qbx3172-sim (or a program that plays one, given as command) on a
    new pty, recording each frame it gets into WORKDIR/NAME.record and its
    standard error into WORKDIR/NAME.stderr; behind the symlink link if given.
    """

    def __init__(self, workdir, name, args=(), link=None, command=None):
        self.record = os.path.join(workdir, name + ".record")
        self.errors = os.path.join(workdir, name + ".stderr")
        self.link = link
        cmd = list(command or [os.environ["QBX3172_TEST_SIM"]])
        cmd += ["--quiet", "--record", self.record] + list(args)
        if link:
            cmd += ["--link", link]
        with open(self.errors, "w") as err:
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=err)
        line = self._first_line()
        if not line.startswith("pty: "):
            self.kill()
            raise AssertionError("simulator did not start: %r %s" % (line, self.error_text()))
        self.pty = line.split()[1]
        if link:
            try:
                wait_for(lambda: os.path.realpath(link) == self.pty, START_BOUND_S, "the link")
            except AssertionError:
                self.kill()
                raise

    def _first_line(self):
        """The pty line, read under a deadline: a simulator that hangs
        before it prints must not hang the test."""
        out = self.proc.stdout.fileno()
        line = b""
        deadline = time.monotonic() + START_BOUND_S
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([out], [], [], left)[0]:
                break
            chunk = os.read(out, 1)
            if not chunk:
                break
            line += chunk
        return line.decode(errors="replace")

    @property
    def path(self):
        return self.link or self.pty

    def running(self):
        return self.proc.poll() is None

    def frames(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return [bytes.fromhex(line.strip()) for line in f if line.strip()]

    def error_text(self):
        with open(self.errors) as f:
            return f.read()

    def stop(self):
        """SIGTERM, then its standard error (the closing tally is its last
        line). It must have ended by itself with status 0: under the
        sanitizers a leak or a fault found at exit makes it another, and its
        report is in that standard error."""
        if self.running():
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(STOP_BOUND_S)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(10)
        self.proc.stdout.close()
        self._remove_link()
        errors = self.error_text()
        if self.proc.returncode != 0:
            raise AssertionError("the simulator %s exited %s, not 0:\n%s"
                                 % (self.path, self.proc.returncode, errors[-4000:]))
        return errors

    def kill(self):
        """SIGKILL: a pulled cable. Its link goes with it, as a USB adapter's
        device name does: the pty's number is free for the kernel to give to
        another test, which a probe through a dangling link would then reach."""
        if self.running():
            self.proc.kill()
        self.proc.wait(10)
        self.proc.stdout.close()
        self._remove_link()

    def _remove_link(self):
        # The link goes as the simulator's own exit would remove it.
        if self.link and os.path.islink(self.link) and os.readlink(self.link) == self.pty:
            os.unlink(self.link)
