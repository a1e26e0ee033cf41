"""The POSIX layer, the library and the simulator together, on ptys.

Every COM port is mapped, to a simulator's pty or to a path that does not
exist; no test touches the machine's own serial devices.
"""
import _ctypes
import os
import re
import subprocess
import time
import unittest

from fixture import SimulatorTest
from host import CALL_BOUND_S, program_name
from polling import wait_for
import skipping
from spin import assert_blocked
from wire import (LIGHTS, NO_ANSWER, NO_PORT, NOT_READY, OK, REPLY_E, REPLY_O, REPLY_OTHER,
                  WARNING_CAPTION, WARNING_FORMAT, ZERO_FRAME, frame_of, one_line, warning_line)

CTL = os.environ.get("QBX3172_TEST_CTL", "")
# The probe's two sends, both accepted.
PROBE_ACCEPTED = "R,R"


class LineTest(SimulatorTest):
    folder_prefix = "qbx3172-it-"

    def setUp(self):
        super().setUp()
        self.sims_started = 0

    def sim(self, *args, name=None, link=None):
        self.sims_started += 1
        return self.start_sim(name or "sim%d" % self.sims_started, args, link)


class Probe(LineTest):
    def test_probe_over_the_four_ports(self):
        # Each port: None (absent) or the simulator's options; then the result,
        # the frames each simulator gets, and the port left open.
        cases = [
            ("no port", [None, None, None, None], NO_PORT, [], None),
            ("silent COM1, controller on COM2",
             [["--silent"], [], None, None], OK, [3, 2], 2),
            ("COM1 absent, controller on COM2", [None, [], None, None], OK, [2], 2),
            ("ports that open but never accept",
             [["--silent"], ["--answer", "45"], ["--replies", "R,E,E,E", "--then", "silent"], None],
             NO_ANSWER, [3, 6, 4], None),
        ]
        for name, ports, want, want_frames, want_open in cases:
            with self.subTest(name):
                sims = [self.sim(*p) if p is not None else None for p in ports]
                paths = [s.path if s else None for s in sims]

                def probe(host):
                    r, took = host.timed(host.initial)
                    return r, took, host.open_ttys()

                (r, took, open_ttys), _ = self.run_host(paths, probe)
                self.assertEqual(r, want)
                live = [s for s in sims if s]
                frames = [s.frames() for s in live]
                self.assertEqual([len(f) for f in frames], want_frames)
                for f in frames:
                    self.assertTrue(all(frame == ZERO_FRAME for frame in f))
                # Only the controller's port stays open; every other one was closed.
                want_ttys = [sims[want_open - 1].pty] if want_open else []
                self.assertEqual(open_ttys, want_ttys)
                self.assertLess(took, 3 * CALL_BOUND_S)
                for s in live:
                    s.stop()
                self.sims.clear()


class Replies(LineTest):
    def test_retry_table(self):
        # Answers to the frames of one send, the result, the frames sent.
        cases = [
            ("R", OK, 1),
            ("E,R", OK, 2),
            ("E,E,R", OK, 3),
            ("E,E,O", REPLY_O, 3),
            ("O,O,E", REPLY_E, 3),
            ("E,E,T", NOT_READY, 3),
            ("E,E,.", NOT_READY, 3),
            # Only a status letter ends an exchange: a byte before one is
            # what the reply begins with, and a lone other byte runs out the time.
            ("E,E,rR", REPLY_OTHER, 3),
            ("E,E,VR", REPLY_OTHER, 3),
            ("E,E,x80R", REPLY_OTHER, 3),
            ("E,E,r", NOT_READY, 3),
        ]
        values = [(n * 6) % 256 for n in range(LIGHTS)]  # 204 and above go out as 200
        for replies, want, want_frames in cases:
            with self.subTest(replies=replies):
                sim = self.sim("--replies", PROBE_ACCEPTED + "," + replies)
                (probe, r), _ = self.run_host(
                    [sim.path, None, None, None],
                    lambda h: (h.initial(), h.set_light(values)))
                self.assertEqual(probe, OK)
                self.assertEqual(r, want)
                frames = sim.frames()
                self.assertEqual(frames[:2], [ZERO_FRAME] * 2)
                self.assertEqual(frames[2:], [frame_of(values)] * want_frames)
                sim.stop()

    def test_time_out_disarms_until_reset(self):
        sim = self.sim("--replies", PROBE_ACCEPTED + ",.,.,.")

        def host(h):
            return (h.initial(), h.set_light([1] * LIGHTS), len(sim.frames()),
                    h.set_light([2] * LIGHTS), len(sim.frames()),
                    h.reset_timeouts(), h.set_light([3] * LIGHTS))

        got, _ = self.run_host([sim.path, None, None, None], host)
        # Three silent frames, then nothing sent while disarmed, then one frame.
        self.assertEqual(got, (OK, NOT_READY, 5, NOT_READY, 5, OK, OK))
        self.assertEqual(sim.frames()[5:], [frame_of([3] * LIGHTS)])


class Answers(LineTest):
    def test_bytes_around_the_letter(self):
        def hex_item(data):
            return "".join("x%02x" % b for b in data)
        noise = b"?!#$%&()*+,"  # eleven bytes, no status letter
        cases = [
            ("noise before a letter", "x3fx21R", REPLY_OTHER),
            ("a byte after the letter", "Rx3f", REPLY_OTHER),
            ("ten bytes, no letter: time-out", hex_item(noise[:10]), NOT_READY),
            ("eleven bytes: overflow", hex_item(noise), REPLY_OTHER),
            ("a letter after the overflow, same drain", hex_item(noise) + "R", OK),
        ]
        for name, answer, want in cases:
            with self.subTest(name):
                sim = self.sim("--replies", PROBE_ACCEPTED, "--answer", answer)
                (probe, (r, took)), _ = self.run_host(
                    [sim.path, None, None, None],
                    lambda h: (h.initial(), h.timed(h.set_light, [0] * LIGHTS)))
                self.assertEqual(probe, OK)
                self.assertEqual(r, want)
                self.assertEqual(len(sim.frames()), 2 + (1 if want == OK else 3))
                if want != NOT_READY:
                    # Ended by the bytes, not by the time limit.
                    self.assertLess(took, 1.0)
                sim.stop()


class ClosedPort(LineTest):
    def test_exchange_on_a_closed_port_warns_of_the_write(self):
        sim = self.sim()

        def host(h):
            got = h.initial(), h.close(), h.reset_timeouts(), h.set_light([0] * LIGHTS)
            # Unloaded, the library writes the counts of repeated warnings.
            _ctypes.dlclose(h.lib._handle)
            return got

        got, stderr = self.run_host([sim.path, None, None, None], host)
        self.assertEqual(got, (OK, OK, OK, NOT_READY))
        # Into a pipe, each warning is one line after the host's name, and
        # so is each count; the closed port's write made no POSIX call.
        prefix = program_name() + ": "
        head, port = warning_line("WriteFile()", "\0", 1).split("\0")
        box = re.compile("^" + re.escape(prefix + head) + "([^;\n]+)" + re.escape(port) + "$", re.M)
        boxes = box.findall(stderr)
        # One failed write per attempt, each naming the port last opened: the
        # first written in full, the two repeats counted.
        self.assertEqual(len(boxes), 1, stderr)
        name = one_line(WARNING_FORMAT.split("\n")[0] % "WriteFile()")
        repeats = re.findall("^" + re.escape(prefix + '(the warning "' + name + '" repeated ')
                             + r"(\d+) times\)$", stderr, re.M)
        last = [line for line in stderr.splitlines() if line.startswith(prefix + WARNING_CAPTION)][-1:]
        if last and "WriteFile()" in last[0]:
            repeats += re.findall("^" + re.escape(prefix) + r"\(the last warning repeated (\d+) times\)$",
                                  stderr, re.M)
        self.assertEqual(sum(int(n) for n in repeats), 2, stderr)
        self.assertEqual(len(sim.frames()), 2)


class Exclusive(LineTest):
    def test_a_held_port_is_refused_to_another_process(self):
        sim = self.sim()
        ready = os.path.join(self.dir, "a-ready")
        done = os.path.join(self.dir, "b-done")

        def holder(h):
            r = h.initial()
            open(ready, "w").close()
            wait_for(lambda: os.path.exists(done), 30, "the second process")
            return r, h.close()

        ports = [sim.path, None, None, None]
        a = self.start_host(ports, holder)
        wait_for(lambda: os.path.exists(ready), 30, "the first process")
        b_while_held, _ = self.run_host(ports, lambda h: h.initial())
        frames_while_held = len(sim.frames())
        open(done, "w").close()
        self.assertEqual(a.result(), (OK, OK))
        b_after, _ = self.run_host(ports, lambda h: h.initial())

        self.assertEqual(b_while_held, NO_PORT)
        self.assertEqual(frames_while_held, 2)
        self.assertEqual(b_after, OK)
        self.assertEqual(len(sim.frames()), 4)


class Restart(LineTest):
    def test_simulator_killed_mid_pattern(self):
        link = os.path.join(self.dir, "com1")
        sim = self.sim(link=link, name="first")
        back = os.path.join(self.dir, "back")
        disarmed = os.path.join(self.dir, "disarmed")

        def pattern(h):
            calls = [h.timed(h.initial)]
            cpu_before = h.cpu_seconds()
            wall_before = time.monotonic()
            i = 0
            # Bounded: a parent that never says it is back must not leave
            # this child sending for ever.
            deadline = time.monotonic() + 3 * CALL_BOUND_S
            while not os.path.exists(back) and time.monotonic() < deadline:
                calls.append(h.timed(h.set_light, [i % 201] * LIGHTS))
                if calls[-1][0] == NOT_READY and not os.path.exists(disarmed):
                    open(disarmed, "w").close()
                i += 1
                time.sleep(0.05)
            cpu = h.cpu_seconds() - cpu_before
            wall = time.monotonic() - wall_before
            return calls, cpu, wall, h.timed(h.initial), h.set_light([7] * LIGHTS)

        host = self.start_host([link, None, None, None], pattern)
        wait_for(lambda: len(sim.frames()) >= 20, 30, "the pattern")
        sim.kill()
        # A send has run out all its attempts and disarmed the link.
        wait_for(lambda: os.path.exists(disarmed), 2 * CALL_BOUND_S, "a send on the dead line to give up")
        second = self.sim(link=link, name="second")
        open(back, "w").close()
        calls, cpu, wall, (again, again_took), after = host.result(90)

        self.assertEqual(calls[0][0], OK)
        results = [r for r, _ in calls[1:]]
        self.assertIn(NOT_READY, results)
        for r, took in calls:
            self.assertLess(took, CALL_BOUND_S)
        # Waiting on a dead line blocks; it does not spin.
        assert_blocked(self, cpu, wall)
        self.assertEqual(again, OK)
        self.assertLess(again_took, CALL_BOUND_S)
        self.assertEqual(after, OK)
        self.assertEqual(second.frames(), [ZERO_FRAME, ZERO_FRAME, frame_of([7] * LIGHTS)])


@unittest.skipUnless(CTL, "qbx3172-ctl not built")
class HostTool(LineTest):
    def ctl(self, ports, *args):
        env = dict(os.environ)
        for n, path in enumerate(ports, 1):
            env["QBX3172_COM%d" % n] = path or os.path.join(self.dir, "absent-com%d" % n)
        env["QBX3172_LIBRARY"] = os.environ["QBX3172_TEST_LIBRARY"]
        # The open() guard keeps any fault away from the machine's own ttyS
        # ports, and says so if it had to.
        env["LD_PRELOAD"] = ":".join(p for p in (env.get("LD_PRELOAD"), os.environ["QBX3172_TEST_OPEN_GUARD"]) if p)
        refused = os.path.join(self.dir, "guard.log")
        env["QBX3172_OPEN_GUARD_LOG"] = refused
        p = subprocess.run([CTL] + list(args), env=env, capture_output=True, text=True, timeout=60)
        self.assertNotIn("cannot be preloaded", p.stderr, "the open() guard was not loaded")
        self.assertFalse(os.path.exists(refused) and open(refused).read(),
                         "qbx3172-ctl tried to open the machine's serial ports")
        return p

    def test_bad_arguments_send_nothing(self):
        sim = self.sim()
        ports = [sim.path, None, None, None]
        for args in (["set", "1", "2"], ["set", "5=256"], ["set", "43=1"], ["set", "1=1", "1=2"],
                     ["set"] + ["0"] * 42 + ["-1"], ["pattern", "spin"], ["pattern", "wave", "--fps", "0"],
                     ["off", "now"], ["flash"]):
            with self.subTest(args=args):
                p = self.ctl(ports, *args)
                self.assertNotEqual(p.returncode, 0)
                self.assertIn("qbx3172-ctl:", p.stderr)
        self.assertEqual(sim.frames(), [])

    def test_set_pairs_and_exit_status(self):
        sim = self.sim("--replies", PROBE_ACCEPTED + ",E,E,E")
        p = self.ctl([sim.path, None, None, None], "set", "0=10", "42=255", "9=1")
        self.assertEqual(p.returncode, REPLY_E, p.stdout + p.stderr)
        self.assertIn("COM1", p.stdout)
        values = [0] * LIGHTS
        values[0], values[42], values[9] = 10, 255, 1
        self.assertEqual(sim.frames()[2:], [frame_of(values)] * 3)
        p = self.ctl([None, None, None, None], "probe")
        self.assertEqual(p.returncode, NO_PORT)
        self.assertIn("no port", p.stdout)

    def test_pattern_count(self):
        sim = self.sim()
        p = self.ctl([None, sim.path, None, None], "pattern", "chase", "--fps", "100", "--count", "30")
        self.assertEqual(p.returncode, OK, p.stdout + p.stderr)
        frames = sim.frames()
        self.assertEqual(len(frames), 2 + 30)
        self.assertGreater(len(set(frames[2:])), 1)


if __name__ == "__main__":
    skipping.main()
