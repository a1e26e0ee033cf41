"""The real 32-bit DLL under Wine on a real driver: Wine in the systemd
guest, COM1 mapped to QEMU's FTDI adapter on ftdi_sio (by its
/dev/serial/by-id/ link) and the other COM ports to a directory, as the
Windows suite maps an absent port. tests/windows/host_test.exe loads the DLL,
probes, sets, and rides out an unplug: the sets while the adapter is gone
time out, and once it is back a probe finds the controller again.

Wine 8 (Debian 12) cannot: on a real serial driver (ftdi_sio and the 8250
alike, which count their bytes for TIOCGICOUNT, as a pty does not) its
WaitCommEvent completes at once, again and again, once one byte has come,
so the DLL's wait loop never gets to its write: the probe sends one frame,
the controller answers it, and the probe ends with 9. Judged by the Wine
release as the Windows suite judges Wine 8's TLS fault: under Wine 8 that
fault must show (and the test says "known Wine fault reproduced"); under a
later Wine the whole scenario must pass.

The guest's root holds Wine (wine32 from the i386 architecture) and a
prefix made when the root was made (wineboot under TCG would take minutes).
"""
import os
import shlex
import shutil

import guest_fixture
import guest_images
from guest_fixture import XHCI, SystemdGuestTest, ftdi_adapter, on_simulator, plug_ftdi, unplug
from module_def import exports
from wire import LIGHTS, ZERO_FRAME, frame_of

PREFIX = "/opt/qbx3172-wine"
WINE = ("WINEPREFIX=%s WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= "
        "HOME=/root" % PREFIX)
# Made in the root once: Wine and its prefix.
WINE_ROOT = """dpkg --add-architecture i386
apt-get update -q -o DPkg::Lock::Timeout=600
apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=600 wine wine32:i386
env %s wine wineboot -i >/dev/null 2>&1
env %s wineserver -w
test -d %s/drive_c/windows
apt-get clean""" % (WINE, WINE, PREFIX)
ABSENT = "/srv/absent"
A = [(i * 7) % 256 for i in range(LIGHTS)]
B = [(i * 3 + 1) % 256 for i in range(LIGHTS)]
D = [(i * 5 + 2) % 256 for i in range(LIGHTS)]


def hex_of(values):
    return bytes(values).hex()


class Dll(SystemdGuestTest):
    """One guest: Wine, the DLL and the host program on the second disk."""
    guest_name = "wine"
    memory_mb = 1024
    # QEMU 7.2's TCG faults the iret of Wine's 32-bit code on its user stack
    # when it emulates SMAP (a kernel oops in the guest kills every Wine
    # program); a CPU without SMAP runs it.
    cpu = "max,-smap"

    @classmethod
    def guest_devices(cls):
        return XHCI + on_simulator("c0", cls.answering) + ftdi_adapter("c0")

    @classmethod
    def files_folder(cls):
        folder = os.path.join(cls.dir, "win")
        if not os.path.isdir(folder):
            os.makedirs(folder)
            for path in (os.environ["QBX3172_GUEST_DLL"], os.environ["QBX3172_GUEST_DLL_HOST"]):
                shutil.copy(path, folder)
        return folder

    @classmethod
    def root_image(cls, k):
        return guest_images.systemd_root(k, [], guest_fixture.systemd_files(), ["guest-agent.service"],
                                         ["chown -R olad:olad /etc/ola", WINE_ROOT], name="wine-root")

    def wine(self, command, bound_s=300):
        return self.guest.check("export %s; %s" % (WINE, command), bound_s)

    def map_ports(self):
        port = "/dev/serial/by-id/" + self.guest.wait_for("ls /dev/serial/by-id/ | grep QEMU", 60,
                                                          "the adapter's by-id link").split()[0]
        lines = ["REGEDIT4", "", r"[HKEY_LOCAL_MACHINE\Software\Wine\Ports]", '"COM1"="%s"' % port]
        lines += ['"COM%d"="%s"' % (n, ABSENT) for n in (2, 3, 4)]
        self.guest.check("mkdir -p %s && printf '%%s\\r\\n' %s >/run/ports.reg" % (
            ABSENT, " ".join("'%s'" % line for line in lines)))
        self.wine("wine regedit /S 'Z:\\run\\ports.reg' && wineserver -k; wineserver -w; wine cmd /c exit")
        links = self.guest.check("for n in 1 2 3 4; do readlink %s/dosdevices/com$n; done" % PREFIX)
        self.assertEqual(links.split(), [port] + [ABSENT] * 3, "refusing to run with ports unmapped")

    def host(self, ops):
        """host_test.exe in the background: its lines go to /run/host.out."""
        listed = ",".join("%s:%d" % (e.decorated, e.ordinal) for e in exports(os.environ["QBX3172_MODULE_DEF"]))
        self.guest.check("rm -f /run/host.out /run/host.status /run/gone /run/back; "
                         "( export %s; wine /srv/files/%s 'Z:\\srv\\files\\%s' %s %s >/run/host.out 2>/run/host.err; "
                         "echo $? >/run/host.status ) </dev/null >/dev/null 2>&1 &" % (
                             WINE, os.path.basename(os.environ["QBX3172_GUEST_DLL_HOST"]),
                             os.path.basename(os.environ["QBX3172_GUEST_DLL"]), listed, " ".join(shlex.quote(op) for op in ops)))

    def lines(self):
        return self.guest.sh("cat /run/host.out")[1].split("\n")

    def wait_lines(self, count, what):
        try:
            self.guest.wait_for("test $(grep -c . /run/host.out) -ge %d" % count, 300, what)
        except AssertionError as e:
            raise AssertionError("%s; the host printed:\n%s" % (e, self.guest.sh("cat /run/host.out")[1]))

    def wine_major(self):
        version = self.guest.check("wine --version").strip()  # wine-8.0 (Debian 8.0~repack-4)
        return int(version.split("-")[1].split(".")[0]), version

    def test_probes_sets_and_rides_out_an_unplug(self):
        self.map_ports()
        major, version = self.wine_major()
        if major < 10:
            self.known_fault(version)
            return
        before = len(self.answering.frames())
        ops = ["initial=0", "set=" + hex_of(A), "await=Z:\\run\\gone", "set=" + hex_of(B), "reset",
               "set=" + hex_of(B), "await=Z:\\run\\back", "initial=0", "set=" + hex_of(D), "close"]
        self.host(ops)
        self.wait_lines(3, "the probe and the first set")
        self.assertEqual(self.frames_after(self.answering, before, 3), [ZERO_FRAME, ZERO_FRAME, frame_of(A)])
        unplug(self.guest, "ser0")
        self.guest.check("touch /run/gone")
        self.wait_lines(7, "the sets while the adapter is gone")
        plug_ftdi(self.guest)
        self.guest.wait_for("readlink -f /dev/serial/by-id/* | grep -q ttyUSB", 60, "the adapter back")
        before = len(self.answering.frames())
        self.guest.check("touch /run/back")
        self.guest.wait_for("cat /run/host.status", 300, "the host's end")
        self.assertEqual(self.guest.check("cat /run/host.status").strip(), "0", self.guest.sh("cat /run/host.err")[1])
        self.assertEqual([l.strip() for l in self.lines() if l.strip()], [
            "load 0", "initial 0", "set 0", "await 0", "set 1", "reset 0", "set 1", "await 0",
            "initial 0", "set 0", "close 0"])
        self.assertEqual(self.frames_after(self.answering, before, 3), [ZERO_FRAME, ZERO_FRAME, frame_of(D)])


    def known_fault(self, version):
        before = len(self.answering.frames())
        self.host(["initial=0", "close"])
        self.guest.wait_for("cat /run/host.status", 300, "the host's end")
        self.assertEqual([l.strip() for l in self.lines() if l.strip()], ["load 0", "initial 9", "close 0"],
                         "known Wine fault absent under %s: judge it anew" % version)
        # One frame went out and was answered; the second never did.
        self.assertEqual(self.answering.frames()[before:], [ZERO_FRAME])
        print("known Wine fault reproduced (%s): the probe's second frame never goes out on a "
              "real driver" % version)


if __name__ == "__main__":
    guest_fixture.main()
