"""qbx3172-ctl under test: every run preloads the open() guard and checks
afterwards that the guard refused nothing, so no fault can reach the
machine's own /dev/ttyS* and none goes unnoticed."""
import os
import subprocess

from fixture import SimulatorTest
from other_user import copies_for
from wire import LIGHTS

CTL = os.environ["QBX3172_TEST_CTL"]
GUARD = os.environ["QBX3172_TEST_OPEN_GUARD"]
LIBRARY = os.environ["QBX3172_TEST_LIBRARY"]

USAGE, NOTHING_SENT, INTERRUPTED, OUTPUT_GONE = 64, 65, 130, 141
# Generous: only a hang or a spin should reach it.
RUN_BOUND_S = 60
PROBE_ACCEPTED = "R,R"


# Runs a program as the unprivileged user.
AS_NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"]


class ToolTest(SimulatorTest):
    folder_prefix = "qbx3172-ctl-"

    def setUp(self):
        super().setUp()
        os.chmod(self.dir, 0o755)
        self.guard_log = os.path.join(self.dir, "guard.log")

    def sim(self, *args, link=None):
        return self.start_sim("sim%d" % len(self.sims), args, link)

    def environment(self, com=None, extra=None):
        """The tool's environment: no QBX3172_COMn unless com maps them."""
        env = {k: v for k, v in os.environ.items() if not k.startswith("QBX3172_COM")}
        env.update(com or {})
        env.update(extra or {})
        env["QBX3172_LIBRARY"] = LIBRARY
        env["LD_PRELOAD"] = ":".join(p for p in (os.environ.get("LD_PRELOAD"), GUARD) if p)
        env["QBX3172_OPEN_GUARD_LOG"] = self.guard_log
        return env

    def check_guard(self, errors, log=None):
        # ld.so only warns when it cannot preload: the run was then unguarded.
        self.assertNotIn("cannot be preloaded", errors, "the open() guard was not loaded")
        log = log or self.guard_log
        refused = open(log).read() if os.path.exists(log) else ""
        self.assertEqual(refused, "", "the tool tried to open the machine's serial ports")

    def nobody_copies(self, env):
        """The tool, the library and the guard copied into a folder of the
        unprivileged user's own: the build tree may be closed to it."""
        home = os.path.join(self.dir, "nobody")
        ctl, library, guard = copies_for("nobody", home, CTL, LIBRARY, GUARD)
        env["QBX3172_LIBRARY"] = library
        env["LD_PRELOAD"] = env["LD_PRELOAD"].replace(GUARD, guard)
        env["QBX3172_OPEN_GUARD_LOG"] = os.path.join(home, "guard.log")
        return ctl, env

    def ctl(self, *args, com=None, extra=None, stdin=None, as_nobody=False):
        ctl, env, prefix = CTL, self.environment(com, extra), []
        if as_nobody:
            (ctl, env) = self.nobody_copies(env)
            prefix = AS_NOBODY + preloaded_by_env(env)
        p = subprocess.run(prefix + [ctl] + list(args), env=env,
                           input=stdin, capture_output=True, text=True, timeout=RUN_BOUND_S)
        self.check_guard(p.stderr, env["QBX3172_OPEN_GUARD_LOG"])
        return p

    def popen(self, *args, com=None, extra=None, stderr=subprocess.PIPE):
        """The tool left running; killed at the end of the test if it still runs."""
        proc = subprocess.Popen([CTL] + list(args), env=self.environment(com, extra), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=stderr, text=True)
        self.addCleanup(end_process, proc)
        return proc

    def popen_watched(self, *args, name="tool", extra=None):
        """The tool left running, its standard error in a file so that the
        test can read it while the tool runs: (proc, a function giving that
        error text so far)."""
        err_path = os.path.join(self.dir, name + ".stderr")
        with open(err_path, "w") as err_file:
            proc = self.popen(*args, extra=extra, stderr=err_file)

        def errors():
            with open(err_path) as f:
                return f.read()
        return proc, errors


def preloaded_by_env(env):
    """What goes in front of the tool, after the programs that start it
    (setpriv, unshare, sh), so that env(1) preloads the guard into the tool
    alone: in a cross build it is built for the tool's architecture. Takes
    LD_PRELOAD out of env."""
    return ["env", "LD_PRELOAD=" + env.pop("LD_PRELOAD")]


def end_process(proc):
    """Kills proc if it still runs, and reaps it."""
    if proc.poll() is None:
        proc.kill()
    proc.wait(RUN_BOUND_S)
    for stream in (proc.stdin, proc.stdout, proc.stderr):
        if stream:
            stream.close()


def values_of(pairs):
    values = [0] * LIGHTS
    for ch, v in pairs.items():
        values[ch] = v
    return values
