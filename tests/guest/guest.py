"""A virtual machine of the test's own under QEMU, and the means to drive it.

The guest has no network device. Its console (ttyS0) carries the command
channel of agent.sh: the harness sends shell scripts and gets back each
one's status and output. QMP plugs and unplugs its devices. Its other
serial devices are the test's: each on a chardev whose far end is the
host's simulator (a pty, through QEMU's tty backend, which passes on the
line settings that the guest's driver gives the device) or a relay on a
socket whose closing is a pulled cable (Relay).

TCG by default: QBX3172_GUEST_ACCEL=kvm takes KVM where it boots a stock
kernel. Whatever a guest starts ends with it: QEMU is killed at close, on
every path.
"""
import base64
import ctypes
import hashlib
import json
import os
import queue
import select
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

# Generous bounds: they only catch a hang.
BOOT_BOUND_S = 180
COMMAND_BOUND_S = 120
QEMU = "qemu-system-x86_64"


def qemu_missing():
    """Why no guest can run here, or None."""
    if not shutil.which(QEMU):
        return "%s is not installed (Debian package qemu-system-x86)" % QEMU
    return None


PR_SET_PDEATHSIG = 1


def end_with_parent():
    """In QEMU's child before exec: a session of its own (no terminal's
    signals), and killed when the test's process ends, however it ends
    (a ctest time-out kills it without its cleanups)."""
    os.setsid()
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class GuestError(AssertionError):
    pass


class Qmp:
    """QEMU's machine protocol on its unix socket: commands and events."""

    def __init__(self, path, bound_s=BOOT_BOUND_S):
        deadline = time.monotonic() + bound_s
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise GuestError("QMP socket %s never opened" % path)
                time.sleep(0.05)
        self.buffer = b""
        self.events = []
        self._message(30)  # the greeting
        self.execute("qmp_capabilities")

    def _message(self, bound_s):
        deadline = time.monotonic() + bound_s
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                raise GuestError("no answer on QMP")
            chunk = self.sock.recv(65536)
            if not chunk:
                raise GuestError("QMP closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def execute(self, command, bound_s=30, **arguments):
        msg = {"execute": command}
        if arguments:
            msg["arguments"] = arguments
        self.sock.sendall(json.dumps(msg).encode() + b"\n")
        while True:
            m = self._message(bound_s)
            if "event" in m:
                self.events.append(m)
            elif "error" in m:
                raise GuestError("QMP %s: %s" % (command, m["error"]))
            elif "return" in m:
                return m["return"]

    def wait_event(self, name, bound_s=60, **data):
        """The first event of that name whose data holds data, seen before
        or after this call."""
        deadline = time.monotonic() + bound_s
        while True:
            for i, e in enumerate(self.events):
                if e["event"] == name and all(e.get("data", {}).get(k) == v for k, v in data.items()):
                    return self.events.pop(i)
            left = deadline - time.monotonic()
            if left <= 0:
                raise GuestError("no QMP event %s %s" % (name, data))
            try:
                m = self._message(left)
            except GuestError:
                continue
            if "event" in m:
                self.events.append(m)

    def close(self):
        self.sock.close()


class Guest:
    """One QEMU guest. kernel and initrd boot it; devices are further QEMU
    arguments; append goes on the kernel's command line."""

    def __init__(self, workdir, name, kernel, initrd, devices=(), append="", memory_mb=256,
                 boot_bound_s=BOOT_BOUND_S, cpu="max"):
        self.workdir, self.name = workdir, name
        self.console_log = os.path.join(workdir, name + ".console")
        self.qemu_log = os.path.join(workdir, name + ".qemu")
        qmp_path = os.path.join(workdir, name + ".qmp")
        accel = os.environ.get("QBX3172_GUEST_ACCEL", "tcg")
        cmd = [QEMU, "-M", "pc", "-accel", accel, "-cpu", cpu if accel == "tcg" else "host",
               "-m", str(memory_mb), "-smp", "1", "-nodefaults", "-no-user-config",
               "-display", "none", "-nic", "none", "-no-reboot",
               "-chardev", "stdio,id=console,signal=off", "-serial", "chardev:console",
               "-qmp", "unix:%s,server=on,wait=off" % qmp_path,
               "-kernel", kernel, "-initrd", initrd,
               "-append", "console=ttyS0 quiet loglevel=1 panic=-1 " + append] + list(devices)
        self.started = time.monotonic()
        self._answers = queue.Queue()
        # Commands that came in damaged and were sent again.
        self.garbled = 0
        self._next_id = 0
        self._log = open(self.console_log, "wb")
        with open(self.qemu_log, "w") as err:
            self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=err, preexec_fn=end_with_parent)
        self._reader = threading.Thread(target=self._read_console, daemon=True)
        self._reader.start()
        try:
            self.qmp = Qmp(qmp_path)
            self._answer("ready", boot_bound_s)
        except BaseException:
            self.close()
            raise
        self.boot_s = time.monotonic() - self.started

    def _read_console(self):
        pending = b""
        out = self.proc.stdout
        while True:
            chunk = out.read1(65536)
            if not chunk:
                self._answers.put(None)
                return
            self._log.write(chunk)
            self._log.flush()
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                at = line.find(b"@@")
                if at >= 0:
                    self._answers.put(line[at + 2:].rstrip(b"\r").decode(errors="replace"))

    def _answer(self, wanted_id, bound_s, resend=None):
        """The answer to wanted_id; resend() again whenever the agent says
        that a line came in damaged."""
        deadline = time.monotonic() + bound_s
        while True:
            left = deadline - time.monotonic()
            try:
                a = self._answers.get(timeout=max(left, 0.01))
            except queue.Empty:
                a = ""
            if a is None:
                raise GuestError("guest %s ended (QEMU exit %s); console in %s, QEMU's errors: %s" % (
                    self.name, self.proc.poll(), self.console_log, self.qemu_errors()))
            if a == "" and time.monotonic() >= deadline:
                raise GuestError("guest %s did not answer %s within %d s; console in %s" % (
                    self.name, wanted_id, bound_s, self.console_log))
            if a.split(" ")[0] == wanted_id:
                return a
            if a == "! garbled" and resend:
                self.garbled += 1
                resend()

    def qemu_errors(self):
        try:
            with open(self.qemu_log) as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def sh(self, script, bound_s=COMMAND_BOUND_S):
        """Runs the script in the guest: (status, output and errors)."""
        self._next_id += 1
        cid = "c%d" % self._next_id
        text = base64.b64encode(script.encode()).decode()
        line = "%s %s %s\n" % (cid, hashlib.md5(text.encode()).hexdigest(), text)

        def send():
            self.proc.stdin.write(line.encode())
            self.proc.stdin.flush()
        send()
        answer = self._answer(cid, bound_s, send).split(" ")
        out = base64.b64decode(answer[2]).decode(errors="replace") if len(answer) > 2 else ""
        return int(answer[1]), out

    def check(self, script, bound_s=COMMAND_BOUND_S):
        """Runs the script; its output, failing unless it exits 0."""
        status, out = self.sh(script, bound_s)
        if status != 0:
            raise GuestError("in guest %s, exit %d: %s\n%s" % (self.name, status, script, out))
        return out

    def wait_for(self, script, bound_s, what, step_s=0.1):
        """Runs the script until it exits 0: its output then."""
        deadline = time.monotonic() + bound_s
        while True:
            status, out = self.sh(script)
            if status == 0:
                return out
            if time.monotonic() > deadline:
                raise GuestError("in guest %s, timed out waiting for %s (last: %s)" % (
                    self.name, what, out.strip()[-500:]))
            time.sleep(step_s)

    def close(self):
        if self.garbled:
            print("guest %s: %d commands came in damaged and went again" % (self.name, self.garbled),
                  file=sys.stderr)
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, 9)
            except ProcessLookupError:
                pass
        self.proc.wait(30)
        self.proc.stdin.close()
        self._reader.join(10)
        self.proc.stdout.close()
        self._log.close()
        if getattr(self, "qmp", None):
            self.qmp.close()


class Relay:
    """A pulled cable in a socket: QEMU's chardev listens on a unix socket,
    and this relay connects it to the simulator's pty. Closing the socket
    is the far end going, which QEMU's FTDI adapter takes as an unplug;
    connecting again plugs it in again."""

    def __init__(self, path, pty):
        self.path, self.pty = path, pty
        self.sock = None
        self.stop_pipe = os.pipe()
        self.thread = None

    def connect(self, bound_s=30):
        deadline = time.monotonic() + bound_s
        while True:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(self.path)
                break
            except OSError:
                s.close()
                if time.monotonic() > deadline:
                    raise GuestError("chardev socket %s never opened" % self.path)
                time.sleep(0.05)
        self.sock = s
        self.tty = os.open(self.pty, os.O_RDWR | os.O_NOCTTY)
        self.thread = threading.Thread(target=self._copy, daemon=True)
        self.thread.start()

    def _copy(self):
        ends = {self.sock.fileno(): self.tty, self.tty: self.sock.fileno()}
        while True:
            ready = select.select([self.sock.fileno(), self.tty, self.stop_pipe[0]], [], [])[0]
            if self.stop_pipe[0] in ready:
                return
            for fd in ready:
                try:
                    data = os.read(fd, 4096)
                except OSError:
                    return
                if not data:
                    return
                os.write(ends[fd], data)

    def pull(self):
        os.write(self.stop_pipe[1], b"x")
        self.thread.join(10)
        os.read(self.stop_pipe[0], 1)
        self.sock.close()
        os.close(self.tty)
        self.sock = None

    def close(self):
        if self.sock:
            self.pull()
        for fd in self.stop_pipe:
            os.close(fd)
