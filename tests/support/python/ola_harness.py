"""olad, its user and its configuration, the client, and the network namespace
they all run in.

olad's plugins broadcast and join multicast groups, so olad never runs on the
machine's own network: enter_namespace() re-executes the calling script in a
network namespace (and a PID namespace, so that every process it starts ends
with it) of its own and brings up lo there. olad runs as an unprivileged user
(it refuses root) with a private configuration folder in which every plugin
is disabled, and without its web server or its DNS-SD registration (the
latter would reach the host's avahi-daemon through D-Bus, outside the
namespace).
"""
import grp
import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from ola_plugins import PLUGINS, SERVER_FILES
from other_user import copies_for
from mount_namespace import unshare_then
from polling import wait_for
from simulator import Simulator
from skipping import exit_skipped

CLIENT = os.environ["QBX3172_TEST_OLA"]
# Preloaded into every run of the client: it could fall back to /dev/ttyS*.
GUARD = os.environ["QBX3172_TEST_OPEN_GUARD"]
INSIDE = "QBX3172_OLA_TEST_NAMESPACE"

E131_DEVICE = 1  # the only device when only E1.31 is enabled
# The E1.31 plugin takes no loopback interface (OLA's interface picker passes
# over them), so it gets a veth pair of the namespace's own.
E131_IP = "192.0.2.1"
TEST_USER = "qbx3172-test-olad"


# A /proc of the PID namespace's own.
UNSHARE = unshare_then("mount -t proc proc /proc", "--net", "--pid", "--fork", "--kill-child")
E131_LINK = ["qbx-e131", "qbx-e131p"]


def enter_namespace():
    """Re-executes the script in namespaces of its own; inside, sets them up.
    Where they cannot be made, olad never runs: the script ends as skipped
    (which fails under CI=true)."""
    if os.environ.get(INSIDE) == "1":
        for cmd in (["ip", "link", "set", "lo", "up"],
                    ["ip", "link", "set", "lo", "multicast", "on"]):
            subprocess.run(cmd, check=True)
        return
    if os.geteuid() != 0:
        exit_skipped("making a network namespace and running olad as its own user need root")
    run_again_inside(UNSHARE, ("unshare", "setpriv", "ip", "olad", "ola_set_dmx"),
                     "no namespace of our own here, so no olad: ")


def run_again_inside(unshare, tools, cannot):
    """Re-executes the script under the unshare command line, once the tools
    are there and the namespaces can be made; else the script ends as
    skipped, the reason beginning with cannot."""
    for tool in tools:
        if not shutil.which(tool):
            exit_skipped("%s is not installed" % tool)
    r = subprocess.run(unshare + ["true"], capture_output=True, text=True)
    if r.returncode != 0:
        exit_skipped(cannot + r.stderr.strip())
    env = dict(os.environ, **{INSIDE: "1"})
    os.execvpe("unshare", unshare + [sys.executable] + sys.argv, env)


# Without root, a user namespace of the test's own gives it one.
OWN_NETWORK = ["unshare", "--net"]
OWN_NETWORK_UNPRIVILEGED = ["unshare", "--user", "--map-root-user", "--net"]


def enter_own_network():
    """Re-executes the script in a network namespace of its own with lo up,
    made without root where the kernel allows it: for the cases that need no
    olad, so that the client never runs on the machine's own network."""
    if os.environ.get(INSIDE) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    unshare = OWN_NETWORK if os.geteuid() == 0 else OWN_NETWORK_UNPRIVILEGED
    run_again_inside(unshare, ("unshare", "ip"), "no network namespace of our own here: ")


def make_e131_link():
    """The veth pair that the E1.31 plugins bind to, both ends inside the
    namespace; multicast to 239.255.0.0/16 goes out on it and is looped back
    to the members of the group. False where veth is not to be had."""
    if subprocess.run(["ip", "link", "show", E131_LINK[0]], capture_output=True).returncode == 0:
        return True
    r = subprocess.run(["ip", "link", "add", E131_LINK[0], "type", "veth", "peer", "name",
                        E131_LINK[1]], capture_output=True, text=True)
    if r.returncode != 0:
        return False
    for cmd in (["ip", "addr", "add", E131_IP + "/24", "dev", E131_LINK[0]],
                ["ip", "link", "set", E131_LINK[1], "up"],
                ["ip", "link", "set", E131_LINK[0], "multicast", "on", "up"],
                ["ip", "route", "add", "239.255.0.0/16", "dev", E131_LINK[0]]):
        subprocess.run(cmd, check=True)
    return True


class OladUser:
    """Debian's olad user, else one made for the test and removed after it."""

    def __init__(self):
        self.made = False
        try:
            pwd.getpwnam("olad")
            self.name = "olad"
        except KeyError:
            self.name = TEST_USER
            r = subprocess.run(["useradd", "--system", "--no-create-home", "--shell",
                                "/usr/sbin/nologin", TEST_USER])
            # 9: made meanwhile by a run beside this one, which removes it.
            assert r.returncode in (0, 9), "useradd failed"
            self.made = r.returncode == 0

    def remove(self):
        if self.made:
            subprocess.run(["userdel", TEST_USER], check=False)


def plain_env():
    """The environment for OLA's programs: no sanitizer runtime preloaded."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


def ola(*args, check=True, host=None):
    """One of OLA's command-line tools, against the olad on the default port
    (of the host given, else of the test's own namespace)."""
    prefix = host.prefix if host else []
    r = subprocess.run(prefix + list(args), capture_output=True, text=True, timeout=20,
                       env=plain_env())
    if check and r.returncode != 0:
        raise AssertionError("%s failed: %s%s" % (" ".join(args), r.stdout, r.stderr))
    return r.stdout


def port_open(port, host=None):
    if host:
        return subprocess.run(host.prefix + ["bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/%d" % port],
                              stderr=subprocess.DEVNULL).returncode == 0
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


class Host:
    """A machine of the test's own network: a network namespace inside the
    test's, with lo up and one address of 192.0.2.0/24 on a veth pair whose
    other end is on the bridge that joins the hosts. Multicast to
    239.255.0.0/16 (sACN) goes out on it. Commands run there through
    `prefix`."""
    BRIDGE = "qbx-hosts"

    def __init__(self, name, number):
        if os.environ.get(INSIDE) != "1":
            raise SystemExit("refusing to make hosts outside the test's own network namespace")
        self.name, self.ip = name, "192.0.2.%d" % (10 + number)
        # Its namespace lives as long as this process does.
        self.holder = subprocess.Popen(["unshare", "--net", "sleep", "infinity"])
        ours = os.readlink("/proc/self/ns/net")
        wait_for(lambda: self._ns() not in (None, ours), 10, "the namespace of " + name)
        self.prefix = ["nsenter", "--net=/proc/%d/ns/net" % self.holder.pid, "--"]
        if subprocess.run(["ip", "link", "show", self.BRIDGE], capture_output=True).returncode != 0:
            for cmd in (["ip", "link", "add", self.BRIDGE, "type", "bridge", "mcast_snooping", "0"],
                        ["ip", "link", "set", self.BRIDGE, "up"]):
                subprocess.run(cmd, check=True)
        inner, outer = "qbx-%s" % name, "qbx-%s-br" % name
        for cmd in (["ip", "link", "add", inner, "type", "veth", "peer", "name", outer],
                    ["ip", "link", "set", outer, "master", self.BRIDGE, "up"],
                    ["ip", "link", "set", inner, "netns", str(self.holder.pid)]):
            subprocess.run(cmd, check=True)
        for cmd in (["ip", "link", "set", "lo", "up"],
                    ["ip", "addr", "add", self.ip + "/24", "dev", inner],
                    ["ip", "link", "set", inner, "multicast", "on", "up"],
                    ["ip", "route", "add", "239.255.0.0/16", "dev", inner]):
            subprocess.run(self.prefix + cmd, check=True)

    def _ns(self):
        try:
            return os.readlink("/proc/%d/ns/net" % self.holder.pid)
        except OSError:
            return None

    def remove(self):
        self.holder.kill()
        self.holder.wait(10)


def can_make_hosts():
    """Whether veth pairs and a bridge can be had in this namespace."""
    for cmd in (["ip", "link", "add", "qbx-probe", "type", "bridge"],
                ["ip", "link", "del", "qbx-probe"]):
        if subprocess.run(cmd, capture_output=True).returncode != 0:
            return False
    return bool(shutil.which("nsenter"))


class Olad:
    """olad with every plugin disabled but E1.31 when asked for, and those of
    enabled: {plugin: its settings, "key = value" lines}."""

    def __init__(self, workdir, user, name="olad", rpc_port=9010, e131=False, patches=(),
                 host=None, e131_ports=1, enabled=None):
        self.conf = os.path.join(workdir, name + "-conf")
        self.log = os.path.join(workdir, name + ".log")
        self.user, self.rpc_port, self.host = user, rpc_port, host
        self.enabled = dict(enabled or {})
        if e131:
            self.enabled["e131"] = "ip = %s\ninput_ports = %d\noutput_ports = %d\n" % (
                host.ip if host else E131_IP, e131_ports, e131_ports)
        os.mkdir(self.conf)
        for plugin in PLUGINS:
            with open(os.path.join(self.conf, "ola-%s.conf" % plugin), "w") as f:
                if plugin in self.enabled:
                    f.write("enabled = true\n" + self.enabled[plugin])
                else:
                    f.write("enabled = false\n")
        if patches:
            with open(os.path.join(self.conf, "ola-port.conf"), "w") as f:
                f.writelines("%s = %d\n" % p for p in patches)
        shutil.chown(self.conf, user.name)
        for entry in os.listdir(self.conf):
            shutil.chown(os.path.join(self.conf, entry), user.name)
        self.proc = None
        self.start()

    def start(self):
        # Never on the machine's own network: only in the namespace that
        # enter_namespace() made.
        if os.environ.get(INSIDE) != "1":
            raise SystemExit("refusing to start olad outside the test's own network namespace")
        with open(self.log, "a") as log:
            self.proc = subprocess.Popen(
                (self.host.prefix if self.host else []) + ["setpriv", "--reuid=" + self.user.name, "--regid=nogroup", "--clear-groups",
                 "olad", "--no-http", "--no-register-with-dns-sd", "--config-dir", self.conf,
                 "--rpc-port", str(self.rpc_port), "--log-level", "3"],
                stdout=log, stderr=subprocess.STDOUT, env=plain_env())
        wait_for(lambda: port_open(self.rpc_port, self.host) or self.proc.poll() is not None, 15,
                 "olad's RPC port")
        assert self.proc.poll() is None, "olad exited: " + open(self.log).read()
        self.check_plugins()

    def check_plugins(self):
        # olad writes the file of every plugin it loads, from a thread of its
        # own (a read may catch one half written): none may be unknown, and
        # each comes to hold one "enabled" line, false for all but those
        # asked for.
        known = {"ola-%s.conf" % p for p in PLUGINS + SERVER_FILES}
        want = {p: ["true" if p in self.enabled else "false"] for p in PLUGINS}

        def enabled_lines():
            seen = {}
            for plugin in PLUGINS:
                with open(os.path.join(self.conf, "ola-%s.conf" % plugin)) as f:
                    seen[plugin] = [line.split("=", 1)[1].strip() for line in f
                                    if line.split("=", 1)[0].strip() == "enabled"]
            return seen
        deadline = time.monotonic() + 10
        while (seen := enabled_lines()) != want:
            assert time.monotonic() < deadline, "plugins not as configured: %s" % {
                p: v for p, v in seen.items() if v != want[p]}
            time.sleep(0.05)
        unknown = sorted(f for f in os.listdir(self.conf)
                         if f.startswith("ola-") and f not in known)
        assert not unknown, "olad loaded plugins this test does not disable: %s" % unknown

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
        if self.proc:
            self.proc.wait(10)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)


def client_env(guard_log):
    """The client's environment: no COM port named, the library just built,
    and the open() guard preloaded, logging what it refuses to guard_log."""
    env = dict(os.environ)
    for n in range(1, 5):
        env.pop("QBX3172_COM%d" % n, None)
    # The library just built, by path: under a sanitizer, dlopen() is the
    # runtime's and does not see the client's run path.
    env["QBX3172_LIBRARY"] = os.environ["QBX3172_TEST_LIBRARY"]
    # The open() guard keeps any fault away from the machine's own ttyS
    # ports; a sanitizer runtime already preloaded stays first.
    env["LD_PRELOAD"] = ":".join(p for p in (env.get("LD_PRELOAD"), GUARD) if p)
    env["QBX3172_OPEN_GUARD_LOG"] = guard_log
    return env


def refused_paths(guard_log):
    """The paths that the open() guard refused, one a line."""
    if not os.path.exists(guard_log):
        return ""
    with open(guard_log) as f:
        return f.read()


class Client:
    """The client on the port, its output in files of its own; or with tty (a
    descriptor) its output there; closed_fds (of 0, 1 and 2) are closed when
    it starts. With host, it runs on that host; env_extra adds to its
    environment; wrap is a command that runs it (and execs it, so that the
    client keeps the pid); with user, it runs as that user, from copies of
    the client, the library and the guard in a folder of that user's own (the
    build tree may be closed to it)."""

    def __init__(self, workdir, port, args=(), name="client", tty=None, closed_fds=(),
                 host=None, env_extra=None, wrap=(), user=None):
        self.out_path = os.path.join(workdir, name + ".stdout")
        self.err_path = os.path.join(workdir, name + ".stderr")
        self.guard_log = os.path.join(workdir, name + ".refused")
        client = CLIENT
        if user:
            home = os.path.join(workdir, name + "-" + user)
            client, library, guard = copies_for(user, home, CLIENT, os.environ["QBX3172_TEST_LIBRARY"], GUARD)
            self.guard_log = os.path.join(home, "refused")
            wrap = ["setpriv", "--reuid=" + user, "--regid=" + grp.getgrgid(pwd.getpwnam(user).pw_gid).gr_name,
                    "--clear-groups", "--"] + list(wrap)
        env = client_env(self.guard_log)
        if user:
            env["QBX3172_LIBRARY"] = library
            env["LD_PRELOAD"] = env["LD_PRELOAD"].replace(GUARD, guard)
        # The clients run in the test's PID namespace: the pid in a lock file
        # of theirs names another process outside it (often a kernel thread,
        # always alive), and one left by a killed client would keep a later
        # test off a pty of the same number. So their lock files stay in a
        # folder of the test's own.
        locks = os.path.join(workdir, "locks")
        os.makedirs(locks, exist_ok=True)
        os.chmod(locks, 0o1777)
        env["QBX3172_LOCK_DIR"] = locks
        env.update(env_extra or {})
        prefix = (host.prefix if host else []) + list(wrap)
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            streams = {"stdout": out, "stderr": err}
            if tty is not None:
                streams = {"stdin": subprocess.DEVNULL, "stdout": tty, "stderr": tty}
            self.proc = subprocess.Popen(prefix + [client, "--port", port] + list(args), env=env,
                                         preexec_fn=lambda: [os.close(fd) for fd in closed_fds],
                                         **streams)

    def out(self):
        with open(self.out_path) as f:
            return f.read()

    def err(self):
        with open(self.err_path) as f:
            return f.read()

    def refused(self):
        """The paths that the open() guard refused the client."""
        return refused_paths(self.guard_log)

    def stop(self):
        """SIGTERM, then the exit status."""
        if self.proc.poll() is None:
            self.proc.terminate()
        rc = self.proc.wait(30)
        return rc

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)


def universe_frame(values):
    return ",".join(str(v) for v in values)


class ClientTest(unittest.TestCase):
    """A folder of the test's own, and the simulators and clients it starts
    there, ended on every path; no client may have opened the machine's own
    serial ports."""

    def setUp(self):
        assert os.environ.get("QBX3172_TEST_OPEN_GUARD"), "the open() guard is not built"
        self.workdir = tempfile.mkdtemp(prefix="qbx3172-ola-")
        os.chmod(self.workdir, 0o755)
        self.cleanups = []
        self.clients = []

    def tearDown(self):
        for fn in reversed(self.cleanups):
            fn()
        for c in self.clients:
            self.assertEqual(c.refused(), "", "the client opened the machine's own serial ports")
        shutil.rmtree(self.workdir, ignore_errors=True)

    def sim(self, name="sim", args=(), tty="sim"):
        s = Simulator(self.workdir, name, args, link=os.path.join(self.workdir, tty + ".tty"))
        self.cleanups.append(lambda: s.proc.poll() is None and s.kill())
        return s

    def client(self, port, args=(), name="client", levels="cap", **kw):
        """levels: cap keeps a frame's levels as the controller's (0 to 200);
        None leaves the client's default."""
        c = Client(self.workdir, port, (["--levels", levels] if levels else []) + list(args), name, **kw)
        self.cleanups.append(c.kill)
        self.clients.append(c)
        return c

    def assert_clean_exit(self, client):
        rc = client.stop()
        self.assertEqual(rc, 0, client.err())
