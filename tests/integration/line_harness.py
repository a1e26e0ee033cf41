"""The simulator on ptys and the library in a child process of its own.

The library keeps its state per process, so every host runs in a forked
child that loads libqbx3172.so itself; the parent never loads it.
"""
import ctypes
import os
import pickle
import re
import resource
import select
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

LIBRARY = os.environ["QBX3172_TEST_LIBRARY"]
SIM = os.environ["QBX3172_TEST_SIM"]
CTL = os.environ.get("QBX3172_TEST_CTL", "")
SOURCE_DIR = os.environ["QBX3172_SOURCE_DIR"]

FRAME_START = 0xFD
FRAME_END = 0xFE
MAX_VALUE = 200
LIGHTS = 43


def _c_string(text):
    return bytes(text, "ascii").decode("unicode_escape")


def _read_source(path):
    with open(os.path.join(SOURCE_DIR, path)) as f:
        return f.read()


def channel_order():
    """The channel order from the library's own header."""
    text = _read_source("interface/driver.h")
    body = re.search(r"channel_order\[light_count\]\s*=\s*\{([^}]*)\}", text).group(1)
    return [int(v) for v in re.findall(r"\d+", body)]


def warning_texts():
    """Caption and format of the warning box, from the serial port's header."""
    text = _read_source("serial/serial_port.h")
    caption = re.search(r'warning_caption\s*=\s*"([^"]*)"', text).group(1)
    fmt = re.search(r'warning_format\s*=\s*((?:\s*"[^"]*")+)\s*;', text).group(1)
    fmt = "".join(_c_string(part) for part in re.findall(r'"([^"]*)"', fmt))
    return caption, fmt


def frame_of(values):
    order = channel_order()
    return bytes([FRAME_START] + [min(values[c], MAX_VALUE) for c in order] + [FRAME_END])


ZERO_FRAME = bytes([FRAME_START] + [0] * LIGHTS + [FRAME_END])

# A call on a silent or dead line makes at most three exchanges of a bit over
# a second each; this bound catches a hang, not a slow call.
CALL_BOUND_S = 20.0
# A wait that blocks costs next to no CPU and one that spins nearly all of the
# wall time; a loaded machine raises the first but never reaches the second.
# So CPU is bounded by this share of the wall time measured, as in
# tests/posix/spin_meter.h, never by a figure: the figures are the benchmarks'.
SPIN_SHARE = 0.25


def assert_blocked(test, cpu, wall):
    """Fails test when cpu seconds over wall seconds look like a spin."""
    test.assertLess(cpu, SPIN_SHARE * wall, "spinning: %.3f s of CPU over %.2f s" % (cpu, wall))


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


class Sim:
    """One simulator on a new pty; answers chosen by its options."""

    def __init__(self, workdir, name, args=(), link=None):
        self.record = os.path.join(workdir, name + ".record")
        self.errors = os.path.join(workdir, name + ".stderr")
        self.link = link
        cmd = [SIM, "--quiet", "--record", self.record] + list(args)
        if link:
            cmd += ["--link", link]
        with open(self.errors, "w") as err:
            self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("pty: "):
            self.proc.kill()
            raise AssertionError("simulator did not start: %r" % line)
        self.pty = line.split()[1]
        if link:
            wait_for(lambda: os.path.realpath(link) == self.pty, 5, "the link")

    @property
    def path(self):
        return self.link or self.pty

    def frames(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return [bytes.fromhex(line.strip()) for line in f if line.strip()]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(10)
        self.proc.stdout.close()
        with open(self.errors) as f:
            return f.read()

    def kill(self):
        self.proc.kill()
        self.proc.wait(10)
        self.proc.stdout.close()


class SimulatorTest(unittest.TestCase):
    """A test with a folder of its own and the simulators it starts there;
    at the end those still running are stopped and the folder removed."""
    folder_prefix = "qbx3172-"

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix=self.folder_prefix)
        self.sims = []

    def tearDown(self):
        for sim in self.sims:
            if sim.proc.poll() is None:
                sim.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start_sim(self, name, args, link=None):
        sim = Sim(self.dir, name, args, link)
        self.sims.append(sim)
        return sim


class Host:
    """The five exports, seen from the child process."""

    def __init__(self):
        lib = ctypes.CDLL(LIBRARY)
        self.lib = lib
        lib.qbx3172_initial.argtypes = [ctypes.c_int32]
        lib.qbx3172_set_light.argtypes = [ctypes.POINTER(ctypes.c_uint8)]
        lib.qbx3172_get_light.argtypes = [ctypes.c_int32]
        lib.qbx3172_reset_timeouts.argtypes = []
        lib.qbx3172_close.argtypes = []
        for f in ("initial", "set_light", "get_light", "reset_timeouts", "close"):
            getattr(lib, "qbx3172_" + f).restype = ctypes.c_int32

    def initial(self):
        return self.lib.qbx3172_initial(0)

    def set_light(self, values):
        buf = (ctypes.c_uint8 * LIGHTS)(*values)
        return self.lib.qbx3172_set_light(buf)

    def reset_timeouts(self):
        return self.lib.qbx3172_reset_timeouts()

    def close(self):
        return self.lib.qbx3172_close()

    @staticmethod
    def timed(call, *args):
        start = time.monotonic()
        result = call(*args)
        return result, time.monotonic() - start

    @staticmethod
    def cpu_seconds():
        u = resource.getrusage(resource.RUSAGE_SELF)
        return u.ru_utime + u.ru_stime

    @staticmethod
    def open_ttys():
        """Devices of this process's open files under /dev/pts."""
        found = []
        for fd in os.listdir("/proc/self/fd"):
            try:
                target = os.readlink("/proc/self/fd/" + fd)
            except OSError:
                continue
            if target.startswith("/dev/pts/"):
                found.append(target)
        return found


class HostProcess:
    """fn(Host()) run in a forked child with COM1 to COM4 mapped as given.

    ports: four paths; None maps the port to a path that does not exist.
    """

    def __init__(self, workdir, ports, fn):
        assert len(ports) == 4
        self.stderr_path = tempfile.mktemp(dir=workdir, suffix=".host-stderr")
        env = {}
        for n, path in enumerate(ports, 1):
            env["QBX3172_COM%d" % n] = path or os.path.join(workdir, "absent-com%d" % n)
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(read_end)
                fd = os.open(self.stderr_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
                os.dup2(fd, 2)
                os.environ.update(env)
                try:
                    outcome = ("ok", fn(Host()))
                except BaseException as e:  # reported to the parent
                    outcome = ("error", repr(e))
                data = pickle.dumps(outcome)
                with os.fdopen(write_end, "wb") as w:
                    w.write(data)
            finally:
                os._exit(0)
        os.close(write_end)
        self.pid = pid
        self.pipe = read_end

    def result(self, timeout=60):
        data = b""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
                raise AssertionError("host process hung")
            r, _, _ = select.select([self.pipe], [], [], left)
            chunk = os.read(self.pipe, 65536) if r else b""
            if r and not chunk:
                break
            data += chunk
        os.close(self.pipe)
        os.waitpid(self.pid, 0)
        with open(self.stderr_path) as f:
            self.stderr = f.read()
        kind, value = pickle.loads(data) if data else ("error", "host process died")
        if kind != "ok":
            raise AssertionError("host process failed: " + value + "\n" + self.stderr)
        return value


def run_host(workdir, ports, fn, timeout=60):
    host = HostProcess(workdir, ports, fn)
    value = host.result(timeout)
    return value, host.stderr
