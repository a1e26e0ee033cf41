"""What the guest suites share: the check that a guest can run here, a class
of tests with one guest of its own and the simulators behind its serial
devices, and the programs under test run in the guest as a user in the
dialout group, as in the field.

Where no guest can run (no QEMU, no kernel package to be had), a suite
says so in one line and exits with the skip status that CTest is told of;
under CI=true it fails with that reason (tests/support/python/skipping.py).
"""
import os
import shlex
import shutil
import signal
import sys
import tempfile
import time
import unittest

import guest
import guest_images
import skipping
from ola_plugins import PLUGINS
from polling import wait_for
from simulator import Simulator

HERE = os.path.dirname(os.path.abspath(__file__))
USER = "tester"
# The guest's own accounts: a user in dialout, as Debian's serial lines are
# root:dialout 0660.
PASSWD = b"root:x:0:0:root:/root:/bin/sh\ntester:x:1000:1000:tester:/tmp:/bin/sh\n"
GROUP = b"root:x:0:\ndialout:x:20:tester\ntester:x:1000:\n"
MDEV_CONF = b"ttyS[0-9]+ root:dialout 660\nttyUSB[0-9]+ root:dialout 660\nttyACM[0-9]+ root:dialout 660\n"
LIBRARY_IN_GUEST = "/usr/lib/x86_64-linux-gnu/libqbx3172.so.1"


def unavailable(reason):
    skipping.exit_skipped("no guest can run here: " + reason)


def main():
    """unittest.main, once it is known that a guest can run here. SIGTERM
    (ctest ending a run) ends it through its cleanups."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    reason = guest.qemu_missing()
    if not reason:
        try:
            guest_images.kernel()
        except guest_images.Unavailable as e:
            reason = str(e)
    if reason:
        unavailable(reason)
    skipping.main()


# QEMU's xHCI controller, on which the FTDI adapters sit.
XHCI = ["-device", "qemu-xhci,id=xhci"]


def on_simulator(chardev, sim):
    """The chardev on the simulator's pty, through QEMU's tty backend, which
    passes the line settings that the guest's driver gives on to it."""
    return ["-chardev", "serial,id=%s,path=%s" % (chardev, sim.pty)]


def ftdi_adapter(chardev, device_id="ser0", usb_port=1):
    """QEMU's FTDI adapter on the chardev, at that port of XHCI."""
    return ["-device", "usb-serial,chardev=%s,id=%s,bus=xhci.0,port=%d" % (chardev, device_id, usb_port)]


def plug_ftdi(g, chardev="c0", device_id="ser0", usb_port=1):
    g.qmp.execute("device_add", driver="usb-serial", chardev=chardev, id=device_id, bus="xhci.0",
                  port=str(usb_port))


def unplug(g, device_id):
    """device_del, once the guest has let the device go."""
    g.qmp.execute("device_del", id=device_id)
    g.qmp.wait_event("DEVICE_DELETED", device=device_id)


class GuestTest(unittest.TestCase):
    """A class of tests with a guest of its own, booted once for the class.
    Subclasses name their simulators and the arguments of each in
    simulators (each becomes an attribute of the class), and say what the
    guest has in guest_devices(), which runs once they are up."""
    guest_name = "guest"
    simulators = {"answering": ()}
    # QEMU's CPU model under TCG.
    cpu = "max"

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="qbx3172-guest-")
        os.chmod(cls.dir, 0o755)
        cls.sims = []
        cls.guest = None
        try:
            cls.start_simulators()
            cls.guest = cls.boot()
        except guest_images.Unavailable as e:
            cls.tearDownClass()
            unavailable(str(e))
        except BaseException:
            cls.tearDownClass()
            raise
        print("%s: booted in %.1f s" % (cls.__name__, cls.guest.boot_s), file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        if cls.guest:
            cls.guest.close()
        for sim in cls.sims:
            if sim.running():
                sim.stop()
        if os.environ.get("QBX3172_GUEST_KEEP"):
            print("guest: kept %s" % cls.dir, file=sys.stderr)
        else:
            shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def start_simulators(cls):
        for name, args in cls.simulators.items():
            setattr(cls, name, cls.sim(name, *args))

    @classmethod
    def sim(cls, name, *args):
        s = Simulator(cls.dir, name, args)
        cls.sims.append(s)
        return s

    def frames_after(self, sim, before, count):
        """The frames that sim got after the first before, once there are count."""
        wait_for(lambda: len(sim.frames()) >= before + count, 30, "the frames at the simulator")
        return sim.frames()[before:]

    @classmethod
    def guest_devices(cls):
        return []

    @classmethod
    def boot(cls):
        k = guest_images.kernel()
        build = os.environ["QBX3172_GUEST_BUILD"]
        files = {
            "agent.sh": os.path.join(HERE, "agent.sh"),
            "usr/bin/qbx3172-ctl": os.environ["QBX3172_TEST_CTL"],
            LIBRARY_IN_GUEST.lstrip("/"): os.environ["QBX3172_TEST_LIBRARY"],
            "etc/passwd": PASSWD,
            "etc/group": GROUP,
            "etc/mdev.conf": MDEV_CONF,
        }
        initrd = guest_images.busybox_initramfs(k, files, os.path.join(HERE, "busybox_init.sh"),
                                                os.path.join(build, "images"))
        return guest.Guest(cls.dir, cls.guest_name, k.vmlinuz, initrd, cls.guest_devices())


def as_user(command):
    """A shell command line that runs command (a list) as the test user."""
    return "su -s /bin/sh %s -c %s" % (USER, shlex.quote("exec " + " ".join(map(shlex.quote, command))))


class GuestProcess:
    """A program left running in the guest as the test user: its pid, its
    output and errors in files of the guest's, its exit status once it has
    ended."""

    def __init__(self, g, name, command):
        self.g, self.name = g, name
        self.files = {k: "/run/%s.%s" % (name, k) for k in ("pid", "out", "err", "status")}
        g.check("rm -f %s %s %s %s" % tuple(self.files.values()))
        inner = "echo $$ >%s; exec %s" % (self.files["pid"], as_user(command))
        g.check("( sh -c %s >%s 2>%s; echo $? >%s ) </dev/null >/dev/null 2>&1 &" % (
            shlex.quote(inner), self.files["out"], self.files["err"], self.files["status"]))
        self.pid = int(g.wait_for("cat %s" % self.files["pid"], 30, name + "'s pid"))

    def signal(self, name):
        self.g.check("kill -%s %d" % (name, self.pid))

    def errors(self):
        return self.g.sh("cat %s" % self.files["err"])[1]

    def output(self):
        return self.g.sh("cat %s" % self.files["out"])[1]

    def wait(self, bound_s=60):
        """Its exit status, once it has ended."""
        return int(self.g.wait_for("cat %s" % self.files["status"], bound_s, self.name + " to end"))

    def cpu_seconds(self):
        """Its CPU time and the guest's clock, in seconds."""
        out = self.g.check("cat /proc/%d/stat /proc/uptime" % self.pid).splitlines()
        fields = out[0].rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / 100.0, float(out[1].split()[0])

    def wait_errors(self, text, bound_s, what, count=1):
        """Until its errors hold text count times."""
        deadline = time.monotonic() + bound_s
        while self.errors().count(text) < count:
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for %s; its errors:\n%s" % (what, self.errors()))
            time.sleep(0.1)


# The systemd guest's own files: the command channel as a service on the
# console; olad with every plugin disabled (it needs none: sources are OLA's
# own tools in the guest), without its web server or DNS-SD.
OLA_ARGS = b'DAEMON_ARGS="--syslog --log-level 3 --config-dir /etc/ola --no-http --no-register-with-dns-sd"\n'


def read(name):
    with open(os.path.join(HERE, name), "rb") as f:
        return f.read()


def systemd_files():
    files = {"/usr/local/sbin/guest-agent": read("agent.sh"),
             "/etc/systemd/system/guest-agent.service": read("guest-agent.service"),
             "/etc/default/ola": OLA_ARGS}
    for plugin in PLUGINS:
        files["/etc/ola/ola-%s.conf" % plugin] = b"enabled = false\n"
    return files


def deb_name(deb):
    return guest_images.run(["dpkg-deb", "-f", deb, "Package"], "dpkg-deb -f").strip()


class SystemdGuestTest(GuestTest):
    """A guest with systemd as PID 1, udev and Debian's olad, on a root made
    with debootstrap, and a second disk mounted at /srv/files: by default
    the project's .debs (QBX3172_GUEST_DEBS)."""
    memory_mb = 768

    @classmethod
    def files_folder(cls):
        return os.environ["QBX3172_GUEST_DEBS"]

    @classmethod
    def root_image(cls, k):
        folder = cls.files_folder()
        debs = sorted(os.path.join(folder, f) for f in os.listdir(folder) if f.endswith(".deb"))
        if not debs:
            raise guest.GuestError("no .deb in " + folder)
        cls.debs = {deb_name(d): os.path.basename(d) for d in debs}
        packages = guest_images.package_depends(debs, set(cls.debs))
        return guest_images.systemd_root(k, packages, systemd_files(), ["guest-agent.service"],
                                         ["chown -R olad:olad /etc/ola"])

    @classmethod
    def boot(cls):
        k = guest_images.kernel()
        image = cls.root_image(k)
        build = os.environ["QBX3172_GUEST_BUILD"]
        initrd = guest_images.busybox_initramfs(k, {}, os.path.join(HERE, "systemd_init.sh"),
                                                os.path.join(build, "images"),
                                                guest_images.ROOT_MODULES)
        files = guest_images.files_image(cls.files_folder(), os.path.join(cls.dir, "files.ext4"))
        devices = ["-drive", "file=%s,format=raw,if=virtio,snapshot=on" % image,
                   "-drive", "file=%s,format=raw,if=virtio,readonly=on" % files]
        g = guest.Guest(cls.dir, cls.guest_name, k.vmlinuz, initrd, devices + cls.guest_devices(),
                        append="systemd.show_status=0", memory_mb=cls.memory_mb, cpu=cls.cpu)
        try:
            # Up once every unit of the boot has started (or failed).
            state = g.sh("systemctl is-system-running --wait", guest.BOOT_BOUND_S)[1].strip()
            if state not in ("running", "degraded"):
                raise guest.GuestError("the guest's systemd is %s" % state)
            g.check("mkdir -p /srv/files && mount -o ro /dev/vdb /srv/files")
        except BaseException:
            g.close()
            raise
        return g

    def deb(self, name):
        return "/srv/files/" + self.debs[name]
