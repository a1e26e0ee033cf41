"""qbx3172-ctl ports on a fake tree of /dev and sysfs entries (never the
machine's own): the order, the by-id targets, the USB attributes, which
ttyS ports count, access and holders, and the advice."""
import os
import unittest

from ctl_harness import ToolTest
from wire import OK


class Ports(ToolTest):
    def make_tree(self):
        root = os.path.join(self.dir, "root")
        dev, sys_tty = os.path.join(root, "dev"), os.path.join(root, "sys", "class", "tty")
        usb = os.path.join(root, "sys", "devices", "pci0000:00", "usb1", "1-2")
        os.makedirs(os.path.join(dev, "serial", "by-id"))
        os.makedirs(os.path.join(usb, "1-2:1.0", "ttyUSB0"))
        for name, text in [("idVendor", "0403"), ("idProduct", "6001"), ("manufacturer", "FTDI"),
                           ("product", "FT232R USB UART"), ("serial", "A10K1X")]:
            with open(os.path.join(usb, name), "w") as f:
                f.write(text + "\n")
        # Devices: ttyS0 a real UART, ttyS1 only reserved (type 0), ttyUSBx no port name.
        for name, mode in [("ttyUSB0", 0o666), ("ttyUSB10", 0o666), ("ttyACM0", 0o600), ("ttyS0", 0o666),
                           ("ttyS1", 0o666), ("ttyUSBx", 0o666), ("tty0", 0o666)]:
            path = os.path.join(dev, name)
            open(path, "w").close()
            os.chmod(path, mode)
        os.makedirs(sys_tty)
        os.symlink("../../devices/pci0000:00/usb1/1-2/1-2:1.0/ttyUSB0", os.path.join(sys_tty, "ttyUSB0"))
        os.makedirs(os.path.join(usb, "1-2:1.0", "ttyUSB0", "device"), exist_ok=True)
        os.rmdir(os.path.join(usb, "1-2:1.0", "ttyUSB0", "device"))
        os.symlink("..", os.path.join(usb, "1-2:1.0", "ttyUSB0", "device"))
        for name, uart_type in [("ttyS0", "4"), ("ttyS1", "0")]:
            d = os.path.join(root, "sys", "devices", "platform", "serial8250", "tty", name)
            os.makedirs(d)
            os.symlink("..", os.path.join(d, "device"))
            with open(os.path.join(d, "type"), "w") as f:
                f.write(uart_type + "\n")
            os.symlink(os.path.relpath(d, sys_tty), os.path.join(sys_tty, name))
        os.symlink("../../ttyUSB0", os.path.join(dev, "serial", "by-id", "usb-FTDI_FT232R_USB_UART_A10K1X-if00-port0"))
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
        held = open(os.path.join(root, "dev", "ttyUSB10"))
        try:
            p = self.ctl("ports", extra={"QBX3172_SYSTEM_ROOT": root})
        finally:
            held.close()
        self.assertEqual(p.returncode, OK, p.stdout + p.stderr)
        heads = [l for l in p.stdout.splitlines() if l.startswith("/dev/")]
        self.assertEqual(heads, [
            "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1X-if00-port0 -> /dev/ttyUSB0",
            "/dev/ttyUSB0", "/dev/ttyUSB10", "/dev/ttyACM0", "/dev/ttyS0"])
        about = self.entries(p.stdout)
        usb = "USB 0403:6001 FTDI FT232R USB UART, serial A10K1X"
        self.assertTrue(about["/dev/ttyUSB0"].startswith(usb), about)
        self.assertTrue(about[heads[0]].startswith(usb), about)
        self.assertIn("held by pid %d (" % os.getpid(), about["/dev/ttyUSB10"])
        self.assertTrue(about["/dev/ttyUSB0"].endswith("; free"), about)
        self.assertIn("/dev/serial/by-id/ path", p.stdout)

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
    unittest.main()
