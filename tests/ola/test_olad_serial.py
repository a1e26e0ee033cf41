#!/usr/bin/env python3
"""olad's serial plugins and the controller's port, inside a network
namespace of the test's own (ola_harness), with a lock folder of its own.

olad's USB serial and StageProfi plugins, on by default, open the serial
devices of their device patterns and keep them with a UUCP lock file: here
they are the only plugins on, and their pattern matches only a link to the
simulator's pty. The client's fault names olad and the fix; after each of
the documented changes, olad leaves the port alone and the client drives the
controller."""
import os
import pwd
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

import skipping
from ola_harness import INSIDE, Client, Olad, OladUser, enter_namespace, ola, universe_frame
from polling import wait_for
from simulator import Simulator
from wire import LIGHTS, frame_of

# OLA's lock folder, and the library's by default: a tmpfs of the test's own
# mount namespace, never the machine's.
LOCK_DIRS = ["/run/lock", "/var/lock"]
# The plugins of Debian's olad that open serial devices while on by default,
# by the names of their files and their ids (ola_plugin_info).
SERIAL_PLUGINS = {"usbserial": 5, "stageprofi": 8}
# What the reason says of a port that olad holds.
OLAD_ADVICE = ("olad's serial plugins take USB serial adapters: set enabled = false in "
               "/etc/ola/ola-usbserial.conf and /etc/ola/ola-stageprofi.conf, then restart olad")


def private_lock_folders():
    if os.environ.get(INSIDE) != "1":
        raise SystemExit("refusing to mount over the lock folders outside the test's namespaces")
    for folder in sorted({os.path.realpath(d) for d in LOCK_DIRS}):
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "qbx3172-test-locks", folder],
                       check=True)


class OladSerialPluginsTest(unittest.TestCase):
    user = None

    @classmethod
    def setUpClass(cls):
        assert os.environ.get("QBX3172_TEST_OPEN_GUARD"), "the open() guard is not built"
        private_lock_folders()
        cls.user = OladUser()

    @classmethod
    def tearDownClass(cls):
        cls.user.remove()

    def setUp(self):
        # No lock file of a case before: its pid may name a live process now.
        for name in os.listdir(LOCK_DIRS[0]):
            os.unlink(os.path.join(LOCK_DIRS[0], name))
        self.workdir = tempfile.mkdtemp(prefix="qbx3172-olad-serial-")
        os.chmod(self.workdir, 0o755)
        self.cleanups = []

    def tearDown(self):
        for fn in reversed(self.cleanups):
            fn()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def controller(self):
        """The simulator, and a link to its pty that the plugins' device
        patterns match, named as the library and OLA both name its lock file
        (LCK..pts_N): OLA by the name it opens, the library by the device's."""
        sim = Simulator(self.workdir, "sim")
        self.cleanups.append(lambda: sim.running() and sim.kill())
        devices = os.path.join(self.workdir, "dev")
        os.mkdir(devices)
        os.chmod(devices, 0o755)
        link = os.path.join(devices, os.path.relpath(sim.pty, "/dev").replace("/", "_"))
        os.symlink(sim.pty, link)
        os.chown(sim.pty, pwd.getpwnam(self.user.name).pw_uid, -1)
        return sim, link

    def olad_on(self, link):
        d = Olad(self.workdir, self.user, enabled={
            "stageprofi": "device = %s\n" % link,
            "usbserial": "device_dir = %s\ndevice_prefix = %s\n" % (
                os.path.dirname(link), os.path.basename(link).split("_")[0] + "_")})
        self.cleanups.append(d.stop)
        return d

    def lock_file(self, link):
        return os.path.join(LOCK_DIRS[0], "LCK.." + os.path.basename(link))

    def lock_pid(self, link):
        try:
            with open(self.lock_file(link)) as f:
                return int(f.read().strip() or 0)
        except (OSError, ValueError):
            return 0

    def hold_port_in_olad(self, d, link):
        """Stops olad while it holds the port with its lock file, so that the
        client meets what a stock olad does to a USB adapter."""
        def stopped_holding():
            if self.lock_pid(link) != d.proc.pid:
                return False
            d.proc.send_signal(signal.SIGSTOP)
            if self.lock_pid(link) == d.proc.pid:
                return True
            d.proc.send_signal(signal.SIGCONT)  # it let go meanwhile
            return False
        wait_for(stopped_holding, 30, "olad to take the port")
        self.cleanups.append(lambda: d.proc.poll() is None and d.proc.send_signal(signal.SIGCONT))

    def client(self, link):
        c = Client(self.workdir, link, ["--levels", "cap"],
                   env_extra={"QBX3172_LOCK_DIR": LOCK_DIRS[0]})
        self.cleanups.append(c.kill)
        return c

    def plugins_off_by_the_files(self, d):
        # What the guide says: enabled = false in their files, then restart olad.
        for plugin in SERIAL_PLUGINS:
            path = os.path.join(d.conf, "ola-%s.conf" % plugin)
            with open(path) as f:
                text = f.read()
            with open(path, "w") as f:
                f.write(re.sub(r"(?m)^enabled = true$", "enabled = false", text))
            del d.enabled[plugin]
        d.stop()
        d.start()

    def plugins_off_by_olad(self, d):
        # Or olad itself, at once, keeping it in those files.
        for plugin, number in SERIAL_PLUGINS.items():
            ola("ola_plugin_state", "--plugin-id", str(number), "--state", "disable")
            self.assertIn("Active: False", ola("ola_plugin_state", "--plugin-id", str(number)))
            with open(os.path.join(d.conf, "ola-%s.conf" % plugin)) as f:
                self.assertIn("enabled = false", f.read().splitlines())
            del d.enabled[plugin]
        d.stop()
        d.start()

    def test_plugins_off_in_their_files(self):
        self.fault_then_change(self.plugins_off_by_the_files)

    def test_plugins_off_through_olad(self):
        self.fault_then_change(self.plugins_off_by_olad)

    def wait(self, predicate, timeout, what, c, d):
        """wait_for, and on a time-out what the client, olad and the lock
        folder show."""
        try:
            wait_for(predicate, timeout, what)
        except AssertionError as e:
            with open(d.log) as f:
                olad_log = f.read()[-3000:]
            raise AssertionError("%s\nclient:\n%s%s\nlocks: %s\nolad:\n%s" % (
                e, c.out()[-1500:], c.err()[-3000:], os.listdir(LOCK_DIRS[0]), olad_log)) from None

    def fault_then_change(self, change):
        sim, link = self.controller()
        d = self.olad_on(link)
        self.hold_port_in_olad(d, link)
        c = self.client(link)
        reason = "held by pid %d (olad), which holds its lock file %s" % (d.proc.pid, self.lock_file(link))
        self.wait(lambda: reason in c.err(), 30, "the client's fault naming olad", c, d)
        line = [l for l in c.err().splitlines() if reason in l][0]
        self.assertIn(OLAD_ADVICE, line)
        d.proc.send_signal(signal.SIGCONT)
        # What it does with the port: its probes reach the controller.
        self.wait(lambda: "bad frame" in sim.error_text(), 30, "olad's probes on the line", c, d)

        with open(d.log) as f:
            before = len(f.read())
        self.wait(lambda: "connected to olad" in c.out(), 30, "the client to register with olad", c, d)
        registered = c.out().count("connected to olad")
        change(d)
        # Started again, olad says that it leaves them off: it loads its
        # plugins after it answers on its RPC port, so the lines may come later.
        def log_since():
            with open(d.log) as f:
                return f.read()[before:]
        for name in ("StageProfi", "Serial USB"):
            said = "Skipping %s because it was disabled" % name
            self.wait(lambda: said in log_since(), 30, "olad to say it leaves %s off" % name, c, d)
        # The client takes the port and drives the controller; the lock file
        # is its own.
        # A probe waits 100 ms for each answer: on a loaded machine (the
        # sanitizers' builds beside other suites) several may miss it.
        self.wait(lambda: "found the controller" in c.out(), 90, "the client to find the controller", c, d)
        self.wait(lambda: c.out().count("connected to olad") > registered, 30,
                  "the client to register with olad started again", c, d)
        scene = [(k * 37 + 11) % 201 for k in range(LIGHTS)]
        ola("ola_set_dmx", "-u", "1", "-d", universe_frame(scene))
        self.wait(lambda: frame_of(scene) in sim.frames(), 30, "the scene on the controller", c, d)
        self.assertEqual(self.lock_pid(link), c.proc.pid)
        self.assertEqual(c.stop(), 0, c.err())
        self.assertEqual(c.refused(), "", "the client opened the machine's own serial ports")


if __name__ == "__main__":
    enter_namespace()
    skipping.main()
