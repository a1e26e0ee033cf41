#!/usr/bin/env python3
"""The open() guard itself: each call it replaces refuses the machine's own
serial ports with EACCES and logs the path, and lets every other path
through. Every other suite only checks that the guard's log stays empty,
which a guard that refuses nothing would pass as well.

    test_open_guard.py GUARD     (runs itself again with GUARD preloaded)

/dev/ttyS99 is refused by its name and does not exist, and the device node
made here has numbers that no port has: a guard that let them through would
reach no real port.
"""
import ctypes
import errno
import os
import stat
import subprocess
import sys
import tempfile
import unittest

import skipping

REFUSED = "/dev/ttyS99"
# The guard's calls: the plain ones, and the checked forms that
# _FORTIFY_SOURCE builds call. (name, whether it takes a directory, a mode)
CALLS = [("open", False, True), ("open64", False, True), ("openat", True, True),
         ("openat64", True, True), ("__open_2", False, False), ("__open64_2", False, False),
         ("__openat_2", True, False), ("__openat64_2", True, False)]
INSIDE = "QBX3172_OPEN_GUARD_TEST_INSIDE"


def call(name, takes_dir, takes_mode, path, dirfd=-100):  # -100: AT_FDCWD
    """One open through the process's first definition of name (the guard's,
    when it is preloaded); the descriptor, or -errno."""
    libc = ctypes.CDLL(None, use_errno=True)
    fn = getattr(libc, name)
    args = ([ctypes.c_int(dirfd)] if takes_dir else []) + [path.encode(), ctypes.c_int(os.O_RDONLY)]
    if takes_mode:
        args.append(ctypes.c_int(0))
    ctypes.set_errno(0)
    fd = fn(*args)
    if fd < 0:
        return -ctypes.get_errno()
    os.close(fd)
    return fd


class Guard(unittest.TestCase):
    def setUp(self):
        self.log = os.environ["QBX3172_OPEN_GUARD_LOG"]
        if os.path.exists(self.log):
            os.remove(self.log)

    def logged(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().splitlines()

    def test_each_call_refuses_the_machine_serial_ports_and_logs_them(self):
        dev = os.open("/dev", os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, dev)
        for name, takes_dir, takes_mode in CALLS:
            with self.subTest(name):
                os.remove(self.log) if os.path.exists(self.log) else None
                self.assertEqual(call(name, takes_dir, takes_mode, REFUSED), -errno.EACCES)
                self.assertEqual(self.logged(), [REFUSED])
                # Relative to a directory, or to the working one: the guard
                # makes the path absolute first.
                os.remove(self.log)
                if takes_dir:
                    self.assertEqual(call(name, takes_dir, takes_mode, "ttyS99", dev), -errno.EACCES)
                else:
                    cwd = os.getcwd()
                    os.chdir("/dev")
                    try:
                        self.assertEqual(call(name, takes_dir, takes_mode, "ttyS99"), -errno.EACCES)
                    finally:
                        os.chdir(cwd)
                self.assertEqual(self.logged(), [REFUSED])

    def test_a_device_with_the_serial_ports_numbers_is_refused_under_any_name(self):
        # Major 4, minor 255: the numbers of ttyS191, which no machine has,
        # so a guard that let it through would reach no port.
        with tempfile.TemporaryDirectory() as work:
            node = os.path.join(work, "port")
            try:
                os.mknod(node, 0o600 | stat.S_IFCHR, os.makedev(4, 255))
            except PermissionError:
                self.skipTest("mknod needs root")
            link = os.path.join(work, "link")
            os.symlink(node, link)
            for path in (node, link):
                with self.subTest(path=path):
                    os.remove(self.log) if os.path.exists(self.log) else None
                    self.assertEqual(call("open", False, True, path), -errno.EACCES)
                    self.assertEqual(self.logged(), [path])

    def test_other_paths_go_through(self):
        with tempfile.NamedTemporaryFile() as f:
            for name, takes_dir, takes_mode in CALLS:
                with self.subTest(name):
                    self.assertGreaterEqual(call(name, takes_dir, takes_mode, "/dev/null"), 0)
                    self.assertGreaterEqual(call(name, takes_dir, takes_mode, f.name), 0)
                    self.assertEqual(call(name, takes_dir, takes_mode, "/nonexistent/ttyS0"),
                                     -errno.ENOENT)
        self.assertEqual(self.logged(), [])


def main():
    if os.environ.get(INSIDE) == "1":
        skipping.main(argv=sys.argv[:1] + ["-v"])
        return 0
    if len(sys.argv) != 2 or not os.path.exists(sys.argv[1]):
        raise SystemExit(__doc__)
    with tempfile.TemporaryDirectory() as work:
        env = dict(os.environ, LD_PRELOAD=sys.argv[1], QBX3172_OPEN_GUARD_LOG=os.path.join(work, "refused"))
        env[INSIDE] = "1"
        r = subprocess.run([sys.executable, os.path.abspath(__file__)], env=env, capture_output=True,
                           text=True, timeout=60)
    sys.stdout.write(r.stdout)
    sys.stderr.write(r.stderr)
    if "cannot be preloaded" in r.stderr:
        print("FAIL: the guard was not preloaded")
        return 1
    return r.returncode


if __name__ == "__main__":
    sys.exit(main())
