"""The library in a child process of its own, as a host loads it.

The library keeps its state per process, so every host runs in a forked
child that loads libqbx3172.so itself; the parent never loads it.
"""
import ctypes
import os
import pickle
import resource
import select
import signal
import tempfile
import time

from wire import LIGHTS

# A call on a silent or dead line makes at most three exchanges of a bit over
# a second each; this bound catches a hang, not a slow call.
CALL_BOUND_S = 20.0
PR_SET_PDEATHSIG = 1


def program_name():
    """The name that the library's warnings begin with in a host forked from
    this process, where its standard error is no terminal: the base name of
    the program it was started as."""
    with open("/proc/self/cmdline", "rb") as f:
        return os.path.basename(f.read().split(b"\0")[0]).decode()


def die_with_parent():
    """In a forked child: SIGKILL when its parent ends, whatever ends it
    (kept across exec)."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class Host:
    """The five exports, seen from the child process."""

    def __init__(self):
        lib = ctypes.CDLL(os.environ["QBX3172_TEST_LIBRARY"])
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
        # A host that ends without closing leaves its lock files, as a killed
        # one does. In the folder that all tests share, a later test's pty of
        # the same number would find one naming a live process once the pid
        # comes round again (pid_max is 32768 on many machines): so a folder
        # of the test's own.
        locks = os.path.join(workdir, "locks")
        os.makedirs(locks, exist_ok=True)
        env = {"QBX3172_LOCK_DIR": locks}
        for n, path in enumerate(ports, 1):
            env["QBX3172_COM%d" % n] = path or os.path.join(workdir, "absent-com%d" % n)
        read_end, write_end = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                # Ended with the test process, whatever ends that.
                die_with_parent()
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
                self.end()
                raise AssertionError("host process hung")
            r, _, _ = select.select([self.pipe], [], [], left)
            chunk = os.read(self.pipe, 65536) if r else b""
            if r and not chunk:
                break
            data += chunk
        self._reap(0)
        with open(self.stderr_path) as f:
            self.stderr = f.read()
        kind, value = pickle.loads(data) if data else ("error", "host process died")
        if kind != "ok":
            raise AssertionError("host process failed: " + value + "\n" + self.stderr)
        return value

    def _reap(self, sig):
        if self.pid is None:
            return
        if sig:
            try:
                os.kill(self.pid, sig)
            except ProcessLookupError:
                pass
        os.waitpid(self.pid, 0)
        os.close(self.pipe)
        self.pid = None

    def end(self):
        """Kills the child if it still runs; nothing it started outlives it."""
        self._reap(signal.SIGKILL)


def run_host(workdir, ports, fn, timeout=60):
    """fn(Host()) in a child; its value and its standard error. The child is
    ended on every path."""
    host = HostProcess(workdir, ports, fn)
    try:
        return host.result(timeout), host.stderr
    finally:
        host.end()
