#!/usr/bin/env python3
"""qbx3172-ola with olad, the simulator and OLA's own tools.

olad's plugins broadcast and join multicast groups, so olad never runs on the
machine's own network: this script re-executes itself in a network namespace
(and a PID namespace, so that every process it starts ends with it) of its
own, brings up lo there, and runs olad, the client, the simulator and OLA's
tools inside it. olad runs as an unprivileged user (it refuses root) with a
private configuration folder in which every plugin is disabled, and without
its web server or its DNS-SD registration (the latter would reach the host's
avahi-daemon through D-Bus, outside the namespace).
"""
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.environ["QBX3172_SOURCE_DIR"], "tests", "integration"))
from line_harness import LIGHTS, ZERO_FRAME, Sim, frame_of, wait_for  # noqa: E402

CLIENT = os.environ["QBX3172_TEST_OLA"]
GUARD = os.environ.get("QBX3172_TEST_OPEN_GUARD", "")
INSIDE = "QBX3172_OLA_TEST_NAMESPACE"
# Skipped, as CTest's SKIP_RETURN_CODE says.
SKIP = 77

# The plugins of OLA 0.10.9, by the names of their configuration files. A
# plugin that olad loads and this list misses fails the test (its file
# appears in the folder).
PLUGINS = ["artnet", "dmx4linux", "dummy", "e131", "espnet", "ftdidmx", "gpio",
           "karate", "kinet", "milinst", "opendmx", "openpixelcontrol", "osc",
           "pathport", "renard", "sandnet", "shownet", "spi", "stageprofi",
           "uartdmx", "usbdmx", "usbserial"]
SERVER_FILES = ["server", "universe", "port"]
E131_DEVICE = 1  # the only device when only E1.31 is enabled
# The E1.31 plugin takes no loopback interface (OLA's interface picker passes
# over them), so it gets a veth pair of the namespace's own.
E131_IP = "192.0.2.1"
TEST_USER = "qbx3172-test-olad"


def enter_namespace():
    if os.environ.get(INSIDE) == "1":
        for cmd in (["ip", "link", "set", "lo", "up"],
                    ["ip", "link", "set", "lo", "multicast", "on"],
                    ["ip", "link", "add", "qbx-e131", "type", "veth", "peer", "name", "qbx-e131p"],
                    ["ip", "addr", "add", E131_IP + "/24", "dev", "qbx-e131"],
                    ["ip", "link", "set", "qbx-e131p", "up"],
                    ["ip", "link", "set", "qbx-e131", "multicast", "on", "up"],
                    ["ip", "route", "add", "239.255.0.0/16", "dev", "qbx-e131"]):
            subprocess.run(cmd, check=True)
        return
    if os.geteuid() != 0:
        print("skipped: making a network namespace and running olad as its own user need root")
        sys.exit(SKIP)
    for tool in ("unshare", "setpriv", "ip", "olad", "ola_set_dmx"):
        if not shutil.which(tool):
            print("skipped: %s is not installed" % tool)
            sys.exit(SKIP)
    env = dict(os.environ, **{INSIDE: "1"})
    os.execvpe("unshare", ["unshare", "--net", "--pid", "--fork", "--kill-child",
                           "--mount-proc", sys.executable] + sys.argv, env)


class OladUser:
    """Debian's olad user, else one made for the test and removed after it."""

    def __init__(self):
        self.made = False
        try:
            pwd.getpwnam("olad")
            self.name = "olad"
        except KeyError:
            subprocess.run(["useradd", "--system", "--no-create-home", "--shell",
                            "/usr/sbin/nologin", TEST_USER], check=True)
            self.name = TEST_USER
            self.made = True

    def remove(self):
        if self.made:
            subprocess.run(["userdel", TEST_USER], check=False)


def plain_env():
    """The environment for OLA's programs: no sanitizer runtime preloaded."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    return env


def ola(*args, check=True):
    """One of OLA's command-line tools, against the olad on the default port."""
    r = subprocess.run(list(args), capture_output=True, text=True, timeout=20, env=plain_env())
    if check and r.returncode != 0:
        raise AssertionError("%s failed: %s%s" % (" ".join(args), r.stdout, r.stderr))
    return r.stdout


def port_open(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


class Olad:
    def __init__(self, workdir, user, name="olad", rpc_port=9010, e131=False, patches=()):
        self.conf = os.path.join(workdir, name + "-conf")
        self.log = os.path.join(workdir, name + ".log")
        self.user, self.rpc_port, self.e131 = user, rpc_port, e131
        os.mkdir(self.conf)
        for plugin in PLUGINS:
            with open(os.path.join(self.conf, "ola-%s.conf" % plugin), "w") as f:
                if plugin == "e131" and e131:
                    f.write("enabled = true\nip = %s\ninput_ports = 1\noutput_ports = 1\n" % E131_IP)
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
        with open(self.log, "a") as log:
            self.proc = subprocess.Popen(
                ["setpriv", "--reuid=" + self.user.name, "--regid=nogroup", "--clear-groups",
                 "olad", "--no-http", "--no-register-with-dns-sd", "--config-dir", self.conf,
                 "--rpc-port", str(self.rpc_port), "--log-level", "3"],
                stdout=log, stderr=subprocess.STDOUT, env=plain_env())
        wait_for(lambda: port_open(self.rpc_port) or self.proc.poll() is not None, 15,
                 "olad's RPC port")
        assert self.proc.poll() is None, "olad exited: " + open(self.log).read()
        self.check_plugins()

    def check_plugins(self):
        # olad writes the file of every plugin it loads; none may be unknown,
        # and every one but the E1.31 plugin asked for stays disabled.
        def conf_files():
            return sorted(f for f in os.listdir(self.conf) if f.startswith("ola-"))
        known = {"ola-%s.conf" % p for p in PLUGINS + SERVER_FILES}
        unknown = [f for f in conf_files() if f not in known]
        assert not unknown, "olad loaded plugins this test does not disable: %s" % unknown
        for plugin in PLUGINS:
            with open(os.path.join(self.conf, "ola-%s.conf" % plugin)) as f:
                enabled = [line.split("=", 1)[1].strip() for line in f
                           if line.split("=", 1)[0].strip() == "enabled"]
            want = "true" if plugin == "e131" and self.e131 else "false"
            assert enabled == [want], "ola-%s.conf: enabled = %s" % (plugin, enabled)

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


class Client:
    def __init__(self, workdir, port, args=(), name="client"):
        self.out_path = os.path.join(workdir, name + ".stdout")
        self.err_path = os.path.join(workdir, name + ".stderr")
        env = dict(os.environ)
        for n in range(1, 5):
            env.pop("QBX3172_COM%d" % n, None)
        # The open() guard keeps any fault away from the machine's own ttyS
        # ports; a sanitizer runtime already preloaded stays first.
        if GUARD:
            env["LD_PRELOAD"] = ":".join(p for p in (env.get("LD_PRELOAD"), GUARD) if p)
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen([CLIENT, "--port", port] + list(args),
                                         stdout=out, stderr=err, env=env)

    def out(self):
        with open(self.out_path) as f:
            return f.read()

    def err(self):
        with open(self.err_path) as f:
            return f.read()

    def stop(self):
        """SIGTERM; the exit status and what the client wrote."""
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


def set_dmx(universe, values):
    ola("ola_set_dmx", "-u", str(universe), "-d", universe_frame(values))


def light_frames(sim):
    """What reached the controller, the probe's zero sets left out."""
    return [f for f in sim.frames() if f != ZERO_FRAME]


def wait_for_frame(sim, frame, timeout=15, what="the set"):
    wait_for(lambda: frame in sim.frames(), timeout, what)


class OlaClientTest(unittest.TestCase):
    user = None

    @classmethod
    def setUpClass(cls):
        cls.user = OladUser()

    @classmethod
    def tearDownClass(cls):
        cls.user.remove()

    def setUp(self):
        self.workdir = tempfile.mkdtemp(prefix="qbx3172-ola-")
        os.chmod(self.workdir, 0o755)
        self.cleanups = []

    def tearDown(self):
        for fn in reversed(self.cleanups):
            fn()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def olad(self, **kw):
        d = Olad(self.workdir, self.user, **kw)
        self.cleanups.append(d.stop)
        return d

    def sim(self, name="sim", args=(), tty="sim"):
        s = Sim(self.workdir, name, args, link=os.path.join(self.workdir, tty + ".tty"))
        self.cleanups.append(lambda: s.proc.poll() is None and s.kill())
        return s

    def client(self, port, args=(), name="client"):
        c = Client(self.workdir, port, args, name)
        self.cleanups.append(c.kill)
        return c

    def assert_clean_exit(self, client):
        rc = client.stop()
        self.assertEqual(rc, 0, client.err())

    def wait_connected(self, client, times=1):
        wait_for(lambda: client.out().count("connected to olad") >= times, 20,
                 "the client to register with olad")

    def test_channels_at_two_start_addresses(self):
        self.olad()
        sims = {1: self.sim("first", tty="first"), 470: self.sim("last", tty="last")}
        clients = {start: self.client(s.path, ["--start", str(start)], "client%d" % start)
                   for start, s in sims.items()}
        for c in clients.values():
            self.wait_connected(c)
        # Every channel differs; both windows hold values above 200.
        universe = [(c * 37 + 11) % 256 for c in range(512)]
        self.assertTrue(any(v > 200 for v in universe[:LIGHTS]))
        self.assertTrue(any(v > 200 for v in universe[469:]))
        set_dmx(1, universe)
        for start, s in sims.items():
            want = frame_of(universe[start - 1:start - 1 + LIGHTS])
            wait_for_frame(s, want, what="channels %d to %d" % (start, start + 42))
            self.assertEqual(light_frames(s), [want])
        for c in clients.values():
            self.assert_clean_exit(c)

    def test_unchanged_frame_waits_for_the_refresh(self):
        self.olad()
        s = self.sim()
        c = self.client(s.path, ["--refresh", "2"])
        self.wait_connected(c)
        first = [100] * LIGHTS
        set_dmx(1, first)
        wait_for_frame(s, frame_of(first))
        sent_at = time.monotonic()
        # The same 43 channels again, then a change past them only.
        set_dmx(1, first)
        set_dmx(1, first + [7])
        second = [50] * LIGHTS
        set_dmx(1, second)
        wait_for_frame(s, frame_of(second))
        self.assertLess(time.monotonic() - sent_at, 1.5, "the check needs to end before the refresh")
        self.assertEqual(light_frames(s), [frame_of(first), frame_of(second)])
        changed_at = time.monotonic()
        wait_for(lambda: len(light_frames(s)) == 3, 10, "the refresh")
        self.assertGreater(time.monotonic() - changed_at, 1.5)
        self.assertEqual(light_frames(s)[-1], frame_of(second))
        self.assert_clean_exit(c)

    def test_burst_never_goes_back_and_keeps_the_last(self):
        self.olad()
        s = self.sim(args=["--baud", "38400"])
        c = self.client(s.path)
        self.wait_connected(c)

        def frame_number(f):
            return f[1] * 200 + f[2]
        # Frame i carries i in two lights that go first on the wire, so the
        # record gives it back; the rest of the lights are a fixed pattern.
        order_first = frame_of(list(range(LIGHTS)))[1:3]
        burst = []
        for i in range(500):
            values = [(k * 3) % 200 + 1 for k in range(LIGHTS)]
            values[order_first[0]], values[order_first[1]] = divmod(i, 200)
            burst.append(values)
        # As fast as the streaming client takes them. It stays connected a
        # while after the last one: when it exits at once, the frames that
        # olad has not read yet are lost.
        streamer = subprocess.Popen(["ola_streaming_client", "-u", "1"], stdin=subprocess.PIPE,
                                    text=True, env=plain_env())
        for v in burst:
            streamer.stdin.write(universe_frame(v) + "\n")
        streamer.stdin.flush()
        time.sleep(0.5)
        streamer.stdin.close()
        self.assertEqual(streamer.wait(20), 0)
        wait_for_frame(s, frame_of(burst[-1]), 20, "the last frame of the burst")
        time.sleep(0.2)
        got = light_frames(s)
        for f in got:
            self.assertEqual(f, frame_of(burst[frame_number(f)]))
        numbers = [frame_number(f) for f in got]
        self.assertEqual(numbers, sorted(numbers), "an older set went out after a newer one")
        self.assertEqual(numbers[-1], 499)
        # Faster than the wire: most frames were replaced, none queued.
        self.assertLess(len(set(numbers)), 400)
        self.assert_clean_exit(c)
        self.assertEqual(light_frames(s)[-1], frame_of(burst[-1]))

    def test_olad_killed_and_started_again(self):
        d = self.olad()
        s = self.sim()
        c = self.client(s.path)
        self.wait_connected(c)
        before = [10] * LIGHTS
        set_dmx(1, before)
        wait_for_frame(s, frame_of(before))
        d.kill()
        wait_for(lambda: "lost the connection to olad" in c.err(), 10, "the client to see olad go")
        d.start()
        self.wait_connected(c, times=2)
        after = [210] * LIGHTS
        set_dmx(1, after)
        wait_for_frame(s, frame_of(after), what="a frame after olad came back")
        self.assert_clean_exit(c)

    def test_simulator_killed_and_started_again(self):
        self.olad()
        s = self.sim()
        c = self.client(s.path)
        self.wait_connected(c)
        scene = [(k * 5) % 200 for k in range(LIGHTS)]
        set_dmx(1, scene)
        wait_for_frame(s, frame_of(scene))
        s.kill()
        wait_for(lambda: "lost the controller" in c.err(), 20, "the client to see the controller go")
        again = self.sim("again")
        self.assertEqual(again.path, s.path)
        # The scene comes back with no new frame: it is sent once found.
        wait_for_frame(again, frame_of(scene), 20, "the scene on the new controller")
        self.assertIn("found the controller", c.out())
        later = [1] * LIGHTS
        set_dmx(1, later)
        wait_for_frame(again, frame_of(later))
        self.assert_clean_exit(c)

    def test_client_started_before_olad(self):
        s = self.sim()
        c = self.client(s.path)
        wait_for(lambda: "olad is not reachable" in c.err(), 10, "the client to miss olad")
        time.sleep(1)
        self.olad()
        self.wait_connected(c)
        scene = [201] * LIGHTS
        set_dmx(1, scene)
        wait_for_frame(s, frame_of(scene))
        self.assert_clean_exit(c)

    def test_off_at_exit_after_the_last_set(self):
        self.olad()
        s = self.sim()
        c = self.client(s.path, ["--off-at-exit"])
        self.wait_connected(c)
        scene = [99] * LIGHTS
        set_dmx(1, scene)
        wait_for_frame(s, frame_of(scene))
        self.assert_clean_exit(c)
        self.assertEqual(s.frames()[-2:], [frame_of(scene), ZERO_FRAME])

    def test_sacn_from_olad_to_the_controller(self):
        # OLA sends: the olad on the default port (where OLA's tools go) has
        # its E1.31 output port on universe 1. The client's olad receives
        # E1.31 universe 1 on an input port patched to its universe 1.
        self.olad(name="sacn-sender", e131=True)
        ola("ola_patch", "-d", str(E131_DEVICE), "-p", "0", "-u", "1")
        self.assertIn("patched to universe 1", ola("ola_dev_info"))
        receiver = self.olad(name="sacn-receiver", rpc_port=9011, e131=True,
                             patches=[("11-%d-I-0" % E131_DEVICE, 1)])
        s = self.sim()
        c = self.client(s.path, ["--rpc-port", "9011"])
        self.wait_connected(c)
        scene = [(k * 11 + 3) % 256 for k in range(LIGHTS)]
        set_dmx(1, scene)
        wait_for_frame(s, frame_of(scene), what="the set sent as sACN")
        with open(receiver.log) as f:
            self.assertIn("Added new E1.31 source", f.read())
        # The receiving olad restarted: sACN gets through again.
        receiver.kill()
        receiver.start()
        self.wait_connected(c, times=2)
        later = [(k * 13 + 5) % 256 for k in range(LIGHTS)]
        set_dmx(1, later)
        wait_for_frame(s, frame_of(later), what="sACN after the receiver came back")
        self.assert_clean_exit(c)


if __name__ == "__main__":
    enter_namespace()
    unittest.main()
