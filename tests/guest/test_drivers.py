"""The library and qbx3172-ctl on the kernel's own serial drivers, in a
busybox guest: QEMU's FTDI adapter on ftdi_sio, an ISA 16550 and a PCI
16550 on the 8250 driver, each with the host's simulator at its far end.

Each class boots a guest of its own (they run side by side). ctl runs as a
user in the dialout group. The frames are checked at the simulator; the
line settings that the guest's driver gave the device are read on the
simulator's side of the line; the adapter's latency timer and the UART's
flags in the guest's sysfs; unplugging is QMP's device_del (and an FTDI
adapter whose chardev's far end closes its socket), plugging back
device_add.
"""
import os
import re
import sys
import termios

import guest_fixture
from guest import Relay
from guest_fixture import (XHCI, GuestProcess, GuestTest, as_user, ftdi_adapter, on_simulator,
                           plug_ftdi, unplug)
from polling import wait_for
from spin import assert_blocked
from wire import LIGHTS, ZERO_FRAME, frame_of

# A dead line's failed calls, by the warning box's names.
DEAD_LINE_CALLS = {"WaitCommEvent", "WriteFile", "ReadFile", "GetOverlappedResults"}
# A pass of an exchange on a dead line warns of its comm-event wait, and
# the first pass of its write too: at most 4 passes under the 1000 ms limit,
# 3 exchanges a set, 3 sets before the probe; repeats are only counted.
MOST_WARNINGS = 3 * 3 * (4 + 1)
WARNING = re.compile(r"WARNING:\s+(\w+)\(\)")
FTDI_LATENCY = "/sys/bus/usb-serial/devices/%s/latency_timer"
ASYNC_LOW_LATENCY = 1 << 13
INTERRUPTED = 130
NO_ANSWER = 9
SIGNALS = {"INT": 2, "HUP": 1, "TERM": 15}


def ctl(*args):
    return ["qbx3172-ctl"] + list(args)


def dev(name):
    return "/dev/" + name


def port_options(paths):
    """--port for each path: COM1, COM2 and so on."""
    return [a for path in paths for a in ("--port", path)]


def usb_tty(g, usb_port):
    """The ttyUSB name of the adapter on the xHCI's USB port, once it is there."""
    return g.wait_for("ls /sys/bus/usb/devices/1-%d:1.0/ | grep '^ttyUSB'" % usb_port, 60,
                      "the adapter on USB port %d" % usb_port).split()[0]


def pci_tty(g):
    """The ttyS name of QEMU's PCI 16550 (1b36:0002), once it is there: the
    tty whose device lies under the PCI device's (directly up to Linux 6.4,
    below a serial port device of its own since)."""
    return g.wait_for("for d in /sys/bus/pci/devices/*; do "
                      "  [ \"$(cat $d/vendor):$(cat $d/device)\" = 0x1b36:0x0002 ] || continue; "
                      "  for t in /sys/class/tty/ttyS*; do "
                      "    case \"$(readlink -f $t/device)\" in */${d##*/}|*/${d##*/}/*) echo ${t##*/};; esac; "
                      "  done; "
                      "done | grep '^ttyS'", 60, "the PCI 16550").split()[0]


class DriverCases:
    """What every driver passes. answering is the simulator behind port;
    silent_port never answers."""

    def run_ctl(self, *args):
        return self.guest.sh(as_user(ctl(*args)))

    def test_probe_and_set_reach_the_simulator(self):
        before = len(self.answering.frames())
        status, out = self.run_ctl("--port", dev(self.port), "set", "0=200", "5=100", "42=255")
        self.assertEqual(status, 0, out)
        values = [0] * LIGHTS
        values[0], values[5], values[42] = 200, 100, 255
        # The probe's two sets of zeros, then the set, capped at 200.
        self.assertEqual(self.frames_after(self.answering, before, 3),
                         [ZERO_FRAME, ZERO_FRAME, frame_of(values)])
        status, out = self.run_ctl("--port", dev(self.silent_port), "probe")
        self.assertEqual(status, NO_ANSWER, out)

    def test_the_line_settings_reach_the_far_end(self):
        # The far end starts at other settings, so that only the guest's
        # driver can make them 38400 8N1.
        fd = os.open(self.answering.pty, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            t = termios.tcgetattr(fd)
            t[2] = (t[2] & ~termios.CSIZE) | termios.CS7 | termios.PARENB | termios.CSTOPB
            t[4] = t[5] = termios.B9600
            termios.tcsetattr(fd, termios.TCSANOW, t)
            before = len(self.answering.frames())
            p = GuestProcess(self.guest, "settings", ctl("--port", dev(self.port), "pattern", "wave"))
            self.frames_after(self.answering, before, 3)
            _, _, cflag, _, ispeed, ospeed, _ = termios.tcgetattr(fd)
            in_guest = self.guest.check("stty -F %s -a" % dev(self.port))
            p.signal("INT")
            self.assertEqual(p.wait(), INTERRUPTED, p.errors())
        finally:
            os.close(fd)
        self.assertEqual((ispeed, ospeed), (termios.B38400, termios.B38400))
        self.assertEqual(cflag & termios.CSIZE, termios.CS8)
        self.assertFalse(cflag & termios.PARENB, "parity")
        self.assertFalse(cflag & termios.CSTOPB, "2 stop bits")
        # Raw in the guest: no line discipline between the library and the
        # controller, no flow control.
        self.assertIn("speed 38400 baud", in_guest)
        words = set(in_guest.replace(";", " ").split())
        for flag in ("cs8", "-parenb", "-cstopb", "-crtscts", "-icanon", "-echo", "-isig",
                     "-iexten", "-opost", "-icrnl", "-inlcr", "-igncr", "-ixon", "-ixoff"):
            self.assertIn(flag, words, in_guest)

    def test_given_back_after_every_way_out(self):
        # (what, its port, the signal that ends pattern or None for a
        # command that ends by itself, its exit status)
        ways = [("set", self.port, None, 0),
                ("a probe that found nothing", self.silent_port, None, NO_ANSWER),
                ("SIGINT of pattern", self.port, "INT", INTERRUPTED),
                ("SIGTERM of pattern", self.port, "TERM", 128 + SIGNALS["TERM"]),
                ("SIGHUP of pattern", self.port, "HUP", 128 + SIGNALS["HUP"])]
        for what, port, signal, status in ways:
            with self.subTest(what):
                before, held = self.make_ready(port)
                if signal is None:
                    command = ["set", "1=1"] if port == self.port else ["probe"]
                    got, out = self.run_ctl("--port", dev(port), *command)
                else:
                    p = GuestProcess(self.guest, "held", ctl("--port", dev(port), "pattern", "chase"))
                    self.guest.wait_for("test \"$(%s)\" = %s" % (self.state_command(port), held), 60,
                                        "%s while held" % self.state_command(port))
                    p.signal(signal)
                    got, out = p.wait(), p.errors()
                self.assertEqual(got, status, out)
                self.assertEqual(self.state(port), before, what)

    def state(self, port):
        return self.guest.check(self.state_command(port)).strip()


class UnplugCases:
    """Unplugging the device while pattern holds it, and plugging it back:
    the dead line's warnings, bounded and collapsed; no spin while the
    device is gone; the re-probe finds the controller under the name it
    comes back with, and the pattern goes on there."""

    def ride_out(self, p, unplug, replug, back_name, probes_while_gone=0):
        """p runs pattern on the device; unplug() and replug() do what they
        say; back_name() is the device's name once back. With no probes
        while gone, it is plugged back at once, while the library still
        holds the old descriptor (it waits out three sets first)."""
        before = len(self.answering.frames())
        self.frames_after(self.answering, before, 5)
        cpu_before, clock_before = p.cpu_seconds()
        unplug()
        if not probes_while_gone:
            replug()
        p.wait_errors("probing again", 120, "the time-outs on the dead line")
        if probes_while_gone:
            p.wait_errors("next probe in", 120, "probes while the device is gone", probes_while_gone)
        cpu, clock = p.cpu_seconds()
        assert_blocked(self, cpu - cpu_before, clock - clock_before)
        if probes_while_gone:
            replug()
        name = back_name()
        p.wait_errors("the controller answers again", 120, "the controller found again")
        self.assertIn(dev(name), self.guest.check("ls -l /proc/%d/fd" % p.pid))
        before = len(self.answering.frames())
        self.frames_after(self.answering, before, 5)
        p.signal("INT")
        self.assertEqual(p.wait(), INTERRUPTED, p.errors())
        errors = p.errors()
        self.assertIn("no answer; sending it again", errors)
        calls = WARNING.findall(errors)
        self.assertTrue(calls, "a dead line shows its failed calls:\n" + errors)
        self.assertLessEqual(set(calls), DEAD_LINE_CALLS, errors)
        self.assertLessEqual(len(calls), MOST_WARNINGS, errors)
        return name


class Ftdi(GuestTest, DriverCases):
    """QEMU's FTDI adapter on ftdi_sio: an answering one on USB port 1, a
    silent one on port 2. The latency timer starts at 16, as a real FT232's
    does (QEMU's starts at 0); the library makes it 1 while it holds the
    port, 16 again after."""
    guest_name = "ftdi"
    simulators = {"answering": (), "silent": ("--silent",)}

    @classmethod
    def guest_devices(cls):
        return (XHCI + on_simulator("c0", cls.answering) + ftdi_adapter("c0", "ser0", 1)
                + on_simulator("c1", cls.silent) + ftdi_adapter("c1", "ser1", 2))

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.port = usb_tty(cls.guest, 1)
        cls.silent_port = usb_tty(cls.guest, 2)

    def make_ready(self, port):
        self.guest.check("echo 16 >" + FTDI_LATENCY % port)
        return "16", "1"

    def state_command(self, port):
        return "cat " + FTDI_LATENCY % port


class Uart8250(DriverCases):
    """A 16550 on the 8250 driver: low latency is set while the library
    holds it, and its flags are as they were after each way out."""

    def make_ready(self, port):
        flags = int(self.state(port), 16)
        self.assertFalse(flags & ASYNC_LOW_LATENCY, "low latency before the test")
        return "0x%X" % flags, "0x%X" % (flags | ASYNC_LOW_LATENCY)

    def state_command(self, port):
        return "cat /sys/class/tty/%s/flags" % port


class Isa16550(GuestTest, Uart8250):
    """ISA 16550s: ttyS1 answers, ttyS2 is silent (ttyS0 is the console)."""
    guest_name = "isa"
    simulators = {"answering": (), "silent": ("--silent",)}
    port, silent_port = "ttyS1", "ttyS2"

    @classmethod
    def guest_devices(cls):
        return (on_simulator("c0", cls.answering) + ["-device", "isa-serial,chardev=c0,index=1"]
                + on_simulator("c1", cls.silent) + ["-device", "isa-serial,chardev=c1,index=2"])


class Pci16550(GuestTest, Uart8250, UnplugCases):
    """QEMU's PCI 16550 answers; ISA ttyS1 is silent. The PCI device is
    unplugged while held and comes back, under the name sysfs gives it."""
    guest_name = "pci"
    simulators = {"answering": (), "silent": ("--silent",)}
    silent_port = "ttyS1"

    @classmethod
    def guest_devices(cls):
        return (on_simulator("c0", cls.answering) + ["-device", "pci-serial,chardev=c0,id=pci0"]
                + on_simulator("c1", cls.silent) + ["-device", "isa-serial,chardev=c1,index=1"])

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.port = pci_tty(cls.guest)

    def test_unplugged_while_held_and_back(self):
        first = self.port
        # Its name and the next ones, which it may come back with.
        n = int(first[len("ttyS"):])
        ports = ["/dev/ttyS%d" % i for i in range(n, n + 4)]
        p = GuestProcess(self.guest, "unplug", ctl(*port_options(ports), "pattern", "chase"))

        def replug():
            self.guest.qmp.execute("device_add", driver="pci-serial", chardev="c0", id="pci1")

        # Plugged back at once: the 8250 driver frees the port's line when
        # it goes, so it may come back under its old name.
        type(self).port = self.ride_out(p, lambda: unplug(self.guest, "pci0"), replug,
                                        lambda: pci_tty(self.guest))
        print("PCI 16550: %s, back as %s" % (first, self.port), file=sys.stderr)


class FtdiUnplug(GuestTest, UnplugCases):
    """An FTDI adapter unplugged by device_del while pattern holds it, and
    plugged back by device_add."""
    guest_name = "ftdi-unplug"

    @classmethod
    def guest_devices(cls):
        return XHCI + on_simulator("c0", cls.answering) + ftdi_adapter("c0")

    def test_device_del_while_held_and_device_add(self):
        first = usb_tty(self.guest, 1)
        ports = ["/dev/ttyUSB%d" % n for n in range(4)]
        p = GuestProcess(self.guest, "del", ctl(*port_options(ports), "pattern", "chase"))

        # Back while the library still holds the old descriptor: a new name.
        name = self.ride_out(p, lambda: unplug(self.guest, "ser0"), lambda: plug_ftdi(self.guest),
                             lambda: usb_tty(self.guest, 1))
        self.assertNotEqual(name, first)


class FtdiCable(GuestTest, UnplugCases):
    """An FTDI adapter whose chardev's far end closes its socket while
    pattern holds it, as a pulled cable does, and connects again."""
    guest_name = "ftdi-cable"

    @classmethod
    def guest_devices(cls):
        cls.socket = os.path.join(cls.dir, "cable.sock")
        return XHCI + ["-chardev", "socket,id=c0,path=%s,server=on,wait=off" % cls.socket] + ftdi_adapter("c0")

    def test_the_far_end_closing_while_held_and_again(self):
        relay = Relay(self.socket, self.answering.pty)
        self.addCleanup(relay.close)
        relay.connect()
        first = usb_tty(self.guest, 1)
        ports = ["/dev/ttyUSB%d" % n for n in range(4)]
        p = GuestProcess(self.guest, "cable", ctl(*port_options(ports), "pattern", "chase"))

        def pull():
            relay.pull()
            self.guest.wait_for("! test -e /sys/bus/usb/devices/1-1", 60, "the adapter gone")

        # Gone until the library has let go of the old descriptor and probed
        # in vain twice: it comes back under its old name.
        name = self.ride_out(p, pull, relay.connect, lambda: usb_tty(self.guest, 1),
                             probes_while_gone=2)
        self.assertEqual(name, first)


if __name__ == "__main__":
    guest_fixture.main()
