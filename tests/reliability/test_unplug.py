"""Unplugging and replugging the controller: the simulator is killed while
the library waits on its pty, during a probe and between the sets of a
pattern, and a new one comes up behind the same COM mapping (--link).

Every call returns within a generous bound, waits on the dead line without
spinning (its CPU a small share of the time it waited), and shows a bounded
number of warnings; the next qbx3172_initial finds the new simulator.
"""
import os
import re
import sys
import time

from fixture import SimulatorTest
from host import CALL_BOUND_S
from polling import wait_for
import skipping
from spin import assert_blocked
from wire import LIGHTS, NO_ANSWER, NOT_READY, OK, WARNING_CAPTION
# A pass of an exchange on a dead line warns of its comm-event wait, and
# the first pass of its write too: at most 4 passes under the 1000 ms limit,
# 3 exchanges per set.
WARNINGS_PER_SET = 3 * (4 + 1)
# Into a pipe the POSIX layer writes each warning box as one line: the
# program's name, the caption, the text's lines joined, and after "; " the
# POSIX call that failed, where one did. Repeats are only counted.
WARNING_LINE = re.compile("^[^:\n]+: " + re.escape(WARNING_CAPTION + ": ")
                          + r"(.*?)(; \S+ failed: \S+ \(.*\))?$", re.M)


def warnings(stderr):
    """The texts of the warnings in a host's stderr, each in one line."""
    return [m.group(1) for m in WARNING_LINE.finditer(stderr)]


class Unplug(SimulatorTest):
    folder_prefix = "qbx3172-unplug-"

    def setUp(self):
        super().setUp()
        self.link = os.path.join(self.dir, "com1")
        self.back = os.path.join(self.dir, "back")
        self.waiting = os.path.join(self.dir, "waiting")

    def sim(self, name, *args):
        return self.start_sim(name, args, self.link)

    def replug(self, name):
        """Once the host is done with the dead line: a new simulator behind
        the same link, then tell the host."""
        wait_for(lambda: os.path.exists(self.waiting), 60, "the host to finish on the dead line")
        sim = self.sim(name)
        open(self.back, "w").close()
        return sim

    def wait_for_replug(self):
        """In the host: tell the parent, and wait until it has replugged."""
        open(self.waiting, "w").close()
        deadline = time.monotonic() + 60
        while not os.path.exists(self.back) and time.monotonic() < deadline:
            time.sleep(0.02)

    def check_warnings(self, stderr, sets):
        texts = warnings(stderr)
        self.assertLessEqual(len(texts), WARNINGS_PER_SET * sets, stderr[-2000:])
        for t in texts:
            self.assertLessEqual(len(t), 199, t)
            self.assertRegex(t, r"^WARNING:  (WaitCommEvent|WriteFile|ReadFile|GetOverlappedResults\(\) in ReadFile)\(\) Failed")
        return len(texts)

    def test_killed_during_a_probe(self):
        # A silent controller: the probe waits on COM1 for three exchanges.
        first = self.sim("first", "--silent")
        test = self

        def host(h):
            cpu_before = h.cpu_seconds()
            probe = h.timed(h.initial)
            cpu = h.cpu_seconds() - cpu_before
            test.wait_for_replug()
            again = h.timed(h.initial)
            return probe, cpu, again, h.set_light([5] * LIGHTS)

        proc = self.start_host([self.link, None, None, None], host)
        wait_for(lambda: len(first.frames()) >= 1, 10, "the first probe frame")
        first.kill()
        self.replug("second")
        (probe, took), cpu, (again, again_took), after = proc.result(90)

        # COM1 opened and failed; the other ports are absent.
        self.assertEqual(probe, NO_ANSWER)
        self.assertLess(took, 4 * CALL_BOUND_S)
        assert_blocked(self, cpu, took)
        shown = self.check_warnings(proc.stderr, 2)
        self.assertGreater(shown, 0, "a dead line shows its failed calls")
        print("probe on a dead line: %.2f s, cpu %.1f ms, %d warnings" % (took, cpu * 1000, shown),
              file=sys.stderr)
        self.assertEqual(again, OK)
        self.assertLess(again_took, CALL_BOUND_S)
        self.assertEqual(after, OK)

    def test_killed_between_sets_waits_without_spinning(self):
        first = self.sim("first")
        test = self

        def host(h):
            assert h.initial() == OK
            i = 0
            # Until the line dies: the first set that is not accepted.
            while True:
                r = h.set_light([i % 201] * LIGHTS)
                if r != OK:
                    break
                i += 1
                time.sleep(0.01)
            # Waiting on the dead line, re-armed each time.
            cpu_before, wall_before = h.cpu_seconds(), time.monotonic()
            dead = []
            for _ in range(2):
                h.reset_timeouts()
                dead.append(h.timed(h.set_light, [1] * LIGHTS))
            cpu = h.cpu_seconds() - cpu_before
            wall = time.monotonic() - wall_before
            test.wait_for_replug()
            return i, r, dead, cpu, wall, h.timed(h.initial), h.set_light([7] * LIGHTS)

        proc = self.start_host([self.link, None, None, None], host)
        wait_for(lambda: len(first.frames()) >= 30, 30, "the pattern")
        first.kill()
        self.replug("second")
        sent, r, dead, cpu, wall, (again, again_took), after = proc.result(120)

        # The probe's two frames came first.
        self.assertGreaterEqual(sent, 28)
        self.assertEqual(r, NOT_READY)
        for result, took in dead:
            self.assertEqual(result, NOT_READY)
            self.assertLess(took, CALL_BOUND_S)
        assert_blocked(self, cpu, wall)
        shown = self.check_warnings(proc.stderr, 3)
        print("dead line: cpu %.1f ms over %.1f s, %d warnings for 3 sets" % (cpu * 1000, wall, shown),
              file=sys.stderr)
        self.assertEqual(again, OK)
        self.assertLess(again_took, CALL_BOUND_S)
        self.assertEqual(after, OK)


if __name__ == "__main__":
    skipping.main()
