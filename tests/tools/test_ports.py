"""qbx3172-ctl ports on a fake tree of /dev and sysfs entries (never the
machine's own): the order, the by-id and by-path targets, the USB
attributes and latency timers, which ttyS ports count, access, lock holders
and other openers, adapters that share a serial number, and the advice."""
import fcntl
import os
import subprocess
import unittest

from ctl_harness import ToolTest
import skipping
from wire import OK


class Ports(ToolTest):
    def make_tree(self):
        root = os.path.join(self.dir, "root")
        dev, sys_tty = os.path.join(root, "dev"), os.path.join(root, "sys", "class", "tty")
        for links in ("by-id", "by-path"):
            os.makedirs(os.path.join(dev, "serial", links))
        os.makedirs(sys_tty)
        # Two adapters of one make with one serial number, in sockets 2 and 3;
        # the driver of the first has its default latency timer.
        for socket, tty, timer in [("2", "ttyUSB0", "16"), ("3", "ttyUSB1", "1")]:
            usb = os.path.join(root, "sys", "devices", "pci0000:00", "usb1", "1-" + socket)
            port = os.path.join(usb, "1-%s:1.0" % socket)
            os.makedirs(os.path.join(port, tty))
            for name, text in [("idVendor", "0403"), ("idProduct", "6001"), ("manufacturer", "FTDI"),
                               ("product", "FT232R USB UART"), ("serial", "A10K1X")]:
                with open(os.path.join(usb, name), "w") as f:
                    f.write(text + "\n")
            with open(os.path.join(port, "latency_timer"), "w") as f:
                f.write(timer + "\n")
            os.symlink("..", os.path.join(port, tty, "device"))
            os.symlink("../../devices/pci0000:00/usb1/1-%s/1-%s:1.0/%s" % (socket, socket, tty),
                       os.path.join(sys_tty, tty))
            os.symlink("../../" + tty, os.path.join(dev, "serial", "by-path",
                                                    "pci-0000:00:14.0-usb-0:%s:1.0-port0" % socket))
        # Devices: ttyS0 a real UART, ttyS1 only reserved (type 0), ttyUSBx no port name.
        for name, mode in [("ttyUSB0", 0o666), ("ttyUSB1", 0o666), ("ttyUSB10", 0o666), ("ttyACM0", 0o600),
                           ("ttyS0", 0o666), ("ttyS1", 0o666), ("ttyUSBx", 0o666), ("tty0", 0o666)]:
            path = os.path.join(dev, name)
            open(path, "w").close()
            os.chmod(path, mode)
        for name, uart_type in [("ttyS0", "4"), ("ttyS1", "0")]:
            d = os.path.join(root, "sys", "devices", "platform", "serial8250", "tty", name)
            os.makedirs(d)
            os.symlink("..", os.path.join(d, "device"))
            with open(os.path.join(d, "type"), "w") as f:
                f.write(uart_type + "\n")
            os.symlink(os.path.relpath(d, sys_tty), os.path.join(sys_tty, name))
        # The adapters' by-id names collide: the link names the one added last.
        os.symlink("../../ttyUSB1", os.path.join(dev, "serial", "by-id", "usb-FTDI_FT232R_USB_UART_A10K1X-if00-port0"))
        os.symlink("../../ttyUSB7", os.path.join(dev, "serial", "by-id", "usb-gone-if00-port0"))
        for d, _, _ in os.walk(root):
            os.chmod(d, 0o755)
        return root

    def entries(self, stdout):
        """Each device's head line and the line about it."""
        lines = stdout.splitlines()
        return {lines[i]: lines[i + 1].strip() for i in range(len(lines) - 1) if lines[i + 1].startswith("    ")}

    def test_lists_the_serial_devices_of_a_fake_tree(self):
        root = self.make_tree()
        dev = os.path.join(root, "dev")
        # ttyUSB10 open without a lock; ttyUSB1 locked here and also open in a child.
        unlocked = open(os.path.join(dev, "ttyUSB10"))
        locked = open(os.path.join(dev, "ttyUSB1"))
        fcntl.flock(locked, fcntl.LOCK_EX | fcntl.LOCK_NB)
        child = subprocess.Popen(["sleep", "60"], stdin=open(os.path.join(dev, "ttyUSB1")))
        try:
            p = self.ctl("ports", extra={"QBX3172_SYSTEM_ROOT": root})
        finally:
            child.kill()
            child.wait()
            unlocked.close()
            locked.close()
        self.assertEqual(p.returncode, OK, p.stdout + p.stderr)
        heads = [l for l in p.stdout.splitlines() if l.startswith("/dev/")]
        by_path = ["/dev/serial/by-path/pci-0000:00:14.0-usb-0:%s:1.0-port0" % n for n in "23"]
        self.assertEqual(heads, [
            "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1X-if00-port0 -> /dev/ttyUSB1",
            by_path[0] + " -> /dev/ttyUSB0", by_path[1] + " -> /dev/ttyUSB1",
            "/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB10", "/dev/ttyACM0", "/dev/ttyS0"])
        about = self.entries(p.stdout)
        usb = "USB 0403:6001 FTDI FT232R USB UART, serial A10K1X; latency timer "
        for head in heads[:5]:
            self.assertTrue(about[head].startswith(usb), about)
        self.assertIn("latency timer 16 ms (the library asks for 1 ms while it holds the port)",
                      about["/dev/ttyUSB0"])
        self.assertIn("latency timer 1 ms; ", about["/dev/ttyUSB1"])
        self.assertNotIn("latency timer", about["/dev/ttyS0"])
        self.assertIn('ATTR{latency_timer}="1"', p.stdout)
        self.assertTrue(about["/dev/ttyUSB0"].endswith("; free"), about)
        self.assertTrue(about["/dev/ttyUSB10"].endswith(
            "; open in pid %d (python3), which holds no lock" % os.getpid()), about)
        self.assertTrue(about["/dev/ttyUSB1"].endswith(
            "; held by pid %d (python3), which holds its lock; also open in pid %d (sleep)"
            % (os.getpid(), child.pid)), about)
        # The shared serial number, and the by-path link of each adapter.
        lines = p.stdout.splitlines()
        shared = [i for i, l in enumerate(lines) if "share the serial number A10K1X" in l]
        self.assertEqual(len(shared), 1, p.stdout)
        self.assertTrue(lines[shared[0]].startswith("2 adapters (USB 0403:6001)"), lines[shared[0]])
        self.assertEqual(lines[shared[0] + 1:shared[0] + 3],
                         ["  /dev/ttyUSB0: " + by_path[0], "  /dev/ttyUSB1: " + by_path[1]])
        self.assertIn("/dev/serial/by-id/ path", p.stdout)

    def test_adapters_with_their_own_serial_numbers_are_not_flagged(self):
        root = self.make_tree()
        with open(os.path.join(root, "sys", "devices", "pci0000:00", "usb1", "1-3", "serial"), "w") as f:
            f.write("B20K2Y\n")
        p = self.ctl("ports", extra={"QBX3172_SYSTEM_ROOT": root})
        self.assertEqual(p.returncode, OK, p.stdout + p.stderr)
        self.assertNotIn("share the serial number", p.stdout)
        self.assertIn("serial B20K2Y", self.entries(p.stdout)["/dev/ttyUSB1"])

    def test_the_adapters_own_strings_are_shown_escaped(self):
        # A descriptor string is whatever the adapter says: here escape
        # sequences that would retitle and clear the terminal.
        root = self.make_tree()
        with open(os.path.join(root, "sys", "devices", "pci0000:00", "usb1", "1-3", "product"), "w") as f:
            f.write("FT232R\x1b]2;owned\x07\x1b[2J\n")
        p = self.ctl("ports", extra={"QBX3172_SYSTEM_ROOT": root})
        self.assertEqual(p.returncode, OK, p.stdout + p.stderr)
        self.assertIn("FTDI FT232R\\x1b]2;owned\\x07\\x1b[2J, serial", self.entries(p.stdout)["/dev/ttyUSB1"])
        for raw in ("\x1b", "\x07"):
            self.assertNotIn(raw, p.stdout)

    @unittest.skipUnless(os.geteuid() == 0, "runs the listing as the unprivileged user")
    def test_access_is_told_for_the_user(self):
        root = self.make_tree()
        p = self.ctl("ports", extra={"QBX3172_SYSTEM_ROOT": root}, as_nobody=True)
        self.assertEqual(p.returncode, OK, p.stdout + p.stderr)
        about = self.entries(p.stdout)
        self.assertIn("you may read and write it", about["/dev/ttyUSB0"])
        self.assertIn("you may not read and write it (group root: sudo usermod -aG root nobody",
                      about["/dev/ttyACM0"])

    def test_an_empty_tree_has_no_devices(self):
        root = os.path.join(self.dir, "empty")
        os.makedirs(os.path.join(root, "dev"))
        p = self.ctl("ports", extra={"QBX3172_SYSTEM_ROOT": root})
        self.assertEqual(p.returncode, OK, p.stdout + p.stderr)
        self.assertIn("no serial devices", p.stdout)


if __name__ == "__main__":
    skipping.main()
