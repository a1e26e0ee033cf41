"""Skips that CI does not take.

Under CI=true a test that cannot run fails, with its reason: a missing
capability must never turn into a green run. The one exception is a chroot
(the fresh roots of the release check): what a chroot cannot give may still
skip there, named with its reason (in_a_chroot). Every skip prints one line
beginning "skipped: ", and every skip that fails one beginning "not run: ", so
that ./run test can list them. tests/support/skip.sh is the same for the
shell tests.

    main()                       unittest.main() with these rules for every
                                 skipTest and skip decorator
    self.skipTest(in_a_chroot(REASON))
                                 a skip that a chroot may take under CI=true
    exit_skipped(REASON, chroot=False)
                                 a whole program not run: exits 77 (CTest's
                                 SKIP_RETURN_CODE), or 1 under CI=true
"""
import os
import sys
import unittest

# CTest's SKIP_RETURN_CODE in this project.
SKIP = 77
CHROOT_MARK = "in a chroot: "


def strict():
    return os.environ.get("CI") == "true"


def root_is_a_mount_point():
    """Whether a mount of this mount namespace has our root as its mount
    point: on every machine, never in a chroot into a folder."""
    try:
        with open("/proc/self/mountinfo") as f:
            return any(line.split()[4] == "/" for line in f)
    except OSError:
        return True


def in_chroot():
    """True when our root is not the root of PID 1, or is no mount point (in
    a PID namespace of its own PID 1 may share our root). A process that may
    not look at PID 1's root (not root) is taken to be in no chroot."""
    if not root_is_a_mount_point():
        return True
    try:
        ours, init = os.stat("/"), os.stat("/proc/1/root")
    except OSError:
        return False
    return (ours.st_dev, ours.st_ino) != (init.st_dev, init.st_ino)


def in_a_chroot(reason):
    """A skip's reason that names something a chroot cannot give."""
    return CHROOT_MARK + reason


def allowed(reason):
    """Whether a skip for this reason may stay a skip here."""
    if not strict():
        return True
    return reason.startswith(CHROOT_MARK) and in_chroot()


def exit_skipped(reason, chroot=False):
    """Ends a program that cannot run here, saying why."""
    if chroot:
        reason = in_a_chroot(reason)
    if allowed(reason):
        print("skipped: " + reason, flush=True)
        sys.exit(SKIP)
    print("not run: %s; a skip fails under CI=true" % reason, flush=True)
    sys.exit(1)


class StrictResult(unittest.TextTestResult):
    """A skip that is not allowed here is a failure, with its reason."""

    def addSkip(self, test, reason):
        if allowed(reason):
            super().addSkip(test, reason)
            self.stream.writeln("skipped: %s [%s]" % (reason, test.id()))
            return
        try:
            raise AssertionError("not run: %s; a skip fails under CI=true" % reason) from None
        except AssertionError:
            self.addFailure(test, sys.exc_info())
        self.stream.writeln("not run: %s [%s]" % (reason, test.id()))


class StrictRunner(unittest.TextTestRunner):
    resultclass = StrictResult


def main(**kwargs):
    unittest.main(testRunner=StrictRunner, **kwargs)
