"""qbx3172-ctl on ptys and the simulator: which ports it probes, the reason
it gives for each port that gave no controller, and stream."""
import fcntl
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import time
import unittest

from ctl_harness import (AS_NOBODY, CTL, INTERRUPTED, NOTHING_SENT, OUTPUT_GONE, PROBE_ACCEPTED, RUN_BOUND_S, USAGE, ToolTest,
                         end_process, preloaded_by_env, values_of)
from mount_namespace import unshare_then
from polling import wait_for
import skipping
from spin import assert_blocked, process_cpu_seconds
from wire import LIGHTS, NO_ANSWER, NO_PORT, OK, REPLY_E, ZERO_FRAME, frame_of


class PortNaming(ToolTest):
    def test_only_named_ports_are_probed(self):
        sim = self.sim(link=os.path.join(self.dir, "com-link"))
        absent = os.path.join(self.dir, "absent")
        cases = [
            # (what, arguments, environment, COM port of the controller)
            ("--port twice: COM1, COM2", ["--port", absent, "--port", sim.path], {}, 2),
            ("--port overrides the variables", ["--port", sim.path], {"QBX3172_COM2": absent}, 1),
            ("an empty variable is absent", [], {"QBX3172_COM1": "", "QBX3172_COM3": sim.path}, 3),
        ]
        for what, args, com, port in cases:
            with self.subTest(what):
                p = self.ctl(*args, "probe", com=com)
                self.assertEqual(p.returncode, OK, p.stdout + p.stderr)
                # Named as the user named it: the link, not the pty behind it.
                self.assertIn("on COM%d (%s)" % (port, sim.path), p.stdout)
                self.assertNotIn(sim.pty, p.stdout)
                self.assertIn("COM%d (absent)" % (4 if port != 4 else 1), p.stdout)
        # Each probe sent two sets of zeros, to the named pty only.
        self.assertEqual(sim.frames(), [ZERO_FRAME] * 2 * len(cases))

    def test_nothing_named_is_refused_with_the_candidates(self):
        root = os.path.join(self.dir, "root")
        os.makedirs(os.path.join(root, "dev"))
        open(os.path.join(root, "dev", "ttyUSB0"), "w").close()
        p = self.ctl("probe", extra={"QBX3172_SYSTEM_ROOT": root})
        self.assertEqual(p.returncode, USAGE, p.stdout + p.stderr)
        self.assertEqual(p.stdout, "")
        self.assertIn("no port is named", p.stderr)
        self.assertIn("  /dev/ttyUSB0\n", p.stderr)
        self.assertIn("--port /dev/serial/by-id/", p.stderr)
        self.assertIn("QBX3172_COM1=", p.stderr)

    def test_conventions_of_the_command_line(self):
        sim = self.sim()
        for what, args, status, text in [
            ("five ports", ["--port", "a"] * 5 + ["probe"], USAGE, "at most four"),
            ("two ways at once", ["--port", "a", "--default-ports", "probe"], USAGE, "give one"),
            ("unknown pattern", ["--port", sim.path, "pattern", "spin"], USAGE, "unknown pattern 'spin'"),
            ("--fps=N form", ["--port", sim.path, "pattern", "fade", "--fps=0"], USAGE, "--fps"),
            ("no command", ["--port", sim.path], USAGE,
             "a command is required: probe, set, off, pattern, stream or ports"),
            ("no pattern", ["--port", sim.path, "pattern"], USAGE, "name is required: chase, fade or wave"),
            ("not a set", ["--port", sim.path, "set", "bogus", "line"], USAGE,
             "'bogus' is neither a value nor CH=V; give 43 values from 0 to 255"),
            ("too few values", ["--port", sim.path, "set", "1", "2"], USAGE, "2 values, not 43; give 43 values"),
            ("an escape sequence", ["--port", sim.path, "pattern", "\x1b[2J"], USAGE, "unknown pattern '\\x1b[2J'"),
            ("--version", ["--version"], OK, "qbx3172-ctl 1"),
        ]:
            with self.subTest(what):
                p = self.ctl(*args)
                self.assertEqual(p.returncode, status, p.stdout + p.stderr)
                self.assertIn(text, p.stdout + p.stderr)
                self.assertNotIn("\x1b", p.stderr)  # the user's bytes escaped
        self.assertEqual(sim.frames(), [])
        p = self.ctl("--port=" + sim.path, "pattern", "fade", "--fps=200", "--count=3")
        self.assertEqual(p.returncode, OK, p.stdout + p.stderr)
        self.assertEqual(len(sim.frames()), 2 + 3)


class Reasons(ToolTest):
    """One line per COM port after a probe that found no controller."""

    def reason_line(self, stdout, port):
        lines = [l for l in stdout.splitlines() if l.startswith("  COM%d" % port)]
        self.assertEqual(len(lines), 1, stdout)
        return lines[0]

    def test_each_cause_is_named_with_what_to_do(self):
        plain = os.path.join(self.dir, "plain")
        open(plain, "w").close()
        silent = self.sim("--silent")
        held = self.sim()
        holder = os.open(held.pty, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        try:
            cases = [
                ("missing", os.path.join(self.dir, "nothing"), NO_PORT, ["missing", "qbx3172-ctl ports"]),
                ("a plain file", plain, NO_PORT, ["not a serial device", "regular file"]),
                ("not a tty", "/dev/null", NO_PORT, ["not a serial device"]),
                ("held", held.path, NO_PORT, ["held by pid %d (" % os.getpid(), "stop it"]),
                ("silent", silent.path, NO_ANSWER, ["no controller answered", "powered", "cable"]),
            ]
            for what, path, status, words in cases:
                with self.subTest(what):
                    p = self.ctl("--port", path, "probe")
                    self.assertEqual(p.returncode, status, p.stdout + p.stderr)
                    line = self.reason_line(p.stdout, 1)
                    self.assertIn("(%s)" % path, line)
                    for w in words:
                        self.assertIn(w, line)
                    self.assertIn("absent", self.reason_line(p.stdout, 2))
        finally:
            os.close(holder)
        self.assertEqual(held.frames(), [])

    @unittest.skipUnless(os.geteuid() == 0, "needs root to make a pty that nobody may open")
    def test_permission_denied_names_the_group_and_the_command(self):
        sim = self.sim()
        os.chown(sim.pty, 0, 20)  # group dialout (20 on Debian)
        os.chmod(sim.pty, 0o660)
        p = self.ctl("--port", sim.path, "probe", as_nobody=True)
        self.assertEqual(p.returncode, NO_PORT, p.stdout + p.stderr)
        line = self.reason_line(p.stdout, 1)
        self.assertIn("permission denied", line)
        self.assertIn("group dialout", line)
        self.assertIn("sudo usermod -aG dialout nobody", line)
        self.assertEqual(sim.frames(), [])

    def test_a_failed_set_is_explained_after_the_port_is_closed(self):
        sim = self.sim("--replies", PROBE_ACCEPTED + ",E,E,E")
        p = self.ctl("--port", sim.path, "set", "1=5")
        self.assertEqual(p.returncode, REPLY_E, p.stdout + p.stderr)
        self.assertIn("the ports now:", p.stdout)
        self.assertIn("no controller answered", self.reason_line(p.stdout, 1))


class Holders(ToolTest):
    """Who holds a port: the process with its lock (flock, or a UUCP lock file
    naming a live process) is named first, other openers only as "also open
    in"; a port so held is never written to, a stale lock file is removed."""

    def setUp(self):
        super().setUp()
        self.locks = os.path.join(self.dir, "locks")
        os.mkdir(self.locks)

    def lock_file(self, sim):
        return os.path.join(self.locks, "LCK.." + os.path.relpath(sim.pty, "/dev").replace("/", "_"))

    def probe(self, sim):
        return self.ctl("--port", sim.path, "probe", extra={"QBX3172_LOCK_DIR": self.locks})

    def test_a_port_that_pattern_holds_names_pattern_not_the_simulator(self):
        sim = self.sim()
        pattern = self.popen("--port", sim.path, "pattern", "chase", extra={"QBX3172_LOCK_DIR": self.locks})
        try:
            wait_for(lambda: len(sim.frames()) > 3, RUN_BOUND_S, "the pattern's frames")
            # The layer's lock file names the pattern, in ten ASCII digits and a newline.
            with open(self.lock_file(sim)) as f:
                self.assertEqual(f.read(), "%10d\n" % pattern.pid)
            p = self.probe(sim)
            self.assertEqual(p.returncode, NO_PORT, p.stdout + p.stderr)
            self.assertIn("held by pid %d (qbx3172-ctl), which holds its lock; also open in pid %d "
                          "(qbx3172-sim); stop it" % (pattern.pid, sim.proc.pid), self.reason_line(p.stdout))
        finally:
            pattern.send_signal(signal.SIGINT)
            pattern.communicate(timeout=RUN_BOUND_S)
        self.assertFalse(os.path.exists(self.lock_file(sim)), "the lock file outlived the pattern")

    def reason_line(self, stdout):
        lines = [l for l in stdout.splitlines() if l.startswith("  COM1")]
        self.assertEqual(len(lines), 1, stdout)
        return lines[0]

    @unittest.skipUnless(os.geteuid() == 0, "runs the tool as the unprivileged user")
    def test_a_lock_folder_closed_to_the_user_leaves_the_port_to_flock(self):
        sim = self.sim()
        os.chmod(sim.pty, 0o666)
        os.chmod(self.locks, 0o755)  # root's own: nobody may not write there
        p = self.ctl("--port", sim.path, "probe", extra={"QBX3172_LOCK_DIR": self.locks}, as_nobody=True)
        self.assertEqual(p.returncode, OK, p.stdout + p.stderr)
        self.assertEqual(len(sim.frames()), 2)
        self.assertEqual(os.listdir(self.locks), [])

    def hostile_holder(self, name):
        """A process that has given itself a name (prctl, as any process may)
        and waits; killed at the end of the test."""
        proc = subprocess.Popen([sys.executable, "-c",
                                 "import ctypes, sys; ctypes.CDLL(None).prctl(15, sys.argv[1].encode(), 0, 0, 0); "
                                 "print(flush=True); sys.stdin.read()", name],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(end_process, proc)
        proc.stdout.readline()  # named by now
        return proc

    def test_a_holders_own_name_is_shown_escaped(self):
        # Its name would retitle and clear the terminal of whoever reads the reason.
        sim = self.sim()
        holder = self.hostile_holder("\x1b]2;pwn\x07\x1b[2J")
        with open(self.lock_file(sim), "w") as f:
            f.write("%10d\n" % holder.pid)
        p = self.probe(sim)
        self.assertEqual(p.returncode, NO_PORT, p.stdout + p.stderr)
        self.assertIn("held by pid %d (\\x1b]2;pwn\\x07\\x1b[2J), which holds its lock file" % holder.pid,
                      self.reason_line(p.stdout))
        for raw in ("\x1b", "\x07"):
            self.assertNotIn(raw, p.stdout + p.stderr)
        self.assertEqual(sim.frames(), [])

    @unittest.skipUnless(os.geteuid() == 0, "needs root to mount a /proc that hides other users' processes")
    def test_a_holder_that_proc_hides_is_named_by_its_pid(self):
        # As a service with ProtectProc=invisible sees it: /proc shows the
        # user its own processes only, here in a mount namespace of the run's own.
        sim = self.sim()
        os.chmod(sim.pty, 0o666)
        holder = subprocess.Popen(["sleep", "60"])
        self.addCleanup(end_process, holder)
        with open(self.lock_file(sim), "w") as f:
            f.write("%10d\n" % holder.pid)
        ctl, env = self.nobody_copies(self.environment(extra={"QBX3172_LOCK_DIR": self.locks}))
        p = subprocess.run(unshare_then("mount -t proc -o hidepid=invisible proc /proc")
                           + AS_NOBODY + preloaded_by_env(env) + [ctl, "--port", sim.path, "probe"],
                           env=env, capture_output=True, text=True, timeout=RUN_BOUND_S)
        self.check_guard(p.stderr, env["QBX3172_OPEN_GUARD_LOG"])
        self.assertEqual(p.returncode, NO_PORT, p.stdout + p.stderr)
        self.assertIn("held by pid %d (a process this user cannot see), which holds its lock file %s"
                      % (holder.pid, self.lock_file(sim)), self.reason_line(p.stdout))
        self.assertEqual(sim.frames(), [])

    def test_each_kind_of_lock(self):
        sleeper = subprocess.Popen(["sleep", "60"])
        # OLA's daemon, by its process's name: the reason names the fix.
        olad = os.path.join(self.dir, "olad")
        shutil.copy(shutil.which("sleep"), olad)
        olad_sleeper = subprocess.Popen([olad, "60"])
        gone = subprocess.Popen(["true"])
        gone.wait()
        try:
            for what, held in [("flock", True), ("lock file of a live process", True),
                               ("lock file of olad", True), ("stale lock file", False),
                               ("no lock", False)]:
                with self.subTest(what):
                    sim = self.sim()
                    holder = None
                    if what == "flock":
                        holder = os.open(sim.pty, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
                        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
                        words = "held by pid %d (python3), which holds its lock; also open in pid %d (qbx3172-sim)" % (
                            os.getpid(), sim.proc.pid)
                    elif what == "lock file of a live process":
                        with open(self.lock_file(sim), "w") as f:
                            f.write("%10d\n" % sleeper.pid)
                        words = "held by pid %d (sleep), which holds its lock file %s; also open in pid %d" % (
                            sleeper.pid, self.lock_file(sim), sim.proc.pid)
                    elif what == "lock file of olad":
                        with open(self.lock_file(sim), "w") as f:
                            f.write("%10d\n" % olad_sleeper.pid)
                        words = ("held by pid %d (olad), which holds its lock file %s; also open in pid %d "
                                 "(qbx3172-sim); olad's serial plugins take USB serial adapters: set enabled "
                                 "= false in /etc/ola/ola-usbserial.conf and /etc/ola/ola-stageprofi.conf, "
                                 "then restart olad" % (olad_sleeper.pid, self.lock_file(sim), sim.proc.pid))
                    elif what == "stale lock file":
                        with open(self.lock_file(sim), "w") as f:
                            f.write("%10d\n" % gone.pid)
                    try:
                        p = self.probe(sim)
                    finally:
                        if holder is not None:
                            os.close(holder)
                    if held:
                        self.assertEqual(p.returncode, NO_PORT, p.stdout + p.stderr)
                        self.assertIn(words, self.reason_line(p.stdout))
                        self.assertEqual(sim.frames(), [], "a held port was written to")
                    else:
                        self.assertEqual(p.returncode, OK, p.stdout + p.stderr)
                        self.assertEqual(len(sim.frames()), 2)
                    # A live process's lock file is left; the layer's own and a stale one are gone.
                    self.assertEqual(os.path.exists(self.lock_file(sim)), what.startswith("lock file of"))
                    if what.startswith("lock file of"):
                        os.unlink(self.lock_file(sim))
                    sim.stop()
        finally:
            for p in (sleeper, olad_sleeper):
                p.kill()
                p.wait()


class Stream(ToolTest):
    def stream(self, sim, text, *args):
        return self.ctl("--port", sim.path, "stream", *args, stdin=text)

    def test_partial_updates_and_malformed_lines(self):
        sim = self.sim()
        p = self.stream(sim, "0=10\n1=20\n\n# a comment\n0=30 2=40\nbogus\n43=1\n" + " ".join(["1"] * 42) + "\n5=7")
        self.assertEqual(p.returncode, OK, p.stdout + p.stderr)
        for line in (6, 7, 8):
            self.assertIn("stream: line %d:" % line, p.stderr)
        self.assertEqual(p.stderr.count("skipped"), 3, p.stderr)
        sets = [values_of({0: 10}), values_of({0: 10, 1: 20}), values_of({0: 30, 1: 20, 2: 40}),
                values_of({0: 30, 1: 20, 2: 40, 5: 7})]
        frames = sim.frames()
        self.assertEqual(frames[:2], [ZERO_FRAME] * 2)
        # Sets go out in order; one may be replaced by a newer one, never the last.
        expected = [frame_of(s) for s in sets]
        sent = frames[2:]
        self.assertEqual(sent[-1], expected[-1])
        self.assertEqual(sent, [f for f in expected if f in sent])

    def test_the_newest_set_wins_and_the_last_line_is_the_last_frame(self):
        # The probe waits 100 ms for each answer: the slowest simulator answers
        # in 50, which leaves a loaded machine 50 ms.
        for delay, count in [("0", 200), ("30", 60), ("50", 40)]:
            with self.subTest(delay=delay):
                sim = self.sim("--delay", delay)
                lines = "".join(" ".join([str(i)] * LIGHTS) + "\n" for i in range(1, count + 1))
                p = self.stream(sim, lines)
                self.assertEqual(p.returncode, OK, p.stdout + p.stderr)
                sent = sim.frames()[2:]
                values = [f[1] for f in sent]
                self.assertEqual(sent[-1], frame_of([count] * LIGHTS))
                self.assertEqual(values, sorted(set(values)), "a set went out after a newer one")
                if delay == "50":
                    # Lines come far faster than 20 sets a second: most are replaced.
                    self.assertLess(len(sent), count // 2, values)
                    self.assertIn("replaced", p.stdout)
                sim.stop()

    def test_off_at_exit_blacks_out_after_the_last_set(self):
        sim = self.sim()
        p = self.stream(sim, "3=100\n", "--off-at-exit")
        self.assertEqual(p.returncode, OK, p.stdout + p.stderr)
        self.assertEqual(sim.frames()[2:], [frame_of(values_of({3: 100})), ZERO_FRAME])
        # The zeros before the summary, which may find nobody to read it.
        self.assertLess(p.stdout.index("off at exit: result 0"), p.stdout.index("stream: 1 lines"), p.stdout)

    def test_input_without_a_set_sends_nothing_and_fails(self):
        sim = self.sim()
        for what, text in [("malformed only", "bogus line\n7\n"), ("empty", ""), ("comments", "# a\n\n")]:
            with self.subTest(what):
                p = self.stream(sim, text)
                self.assertEqual(p.returncode, NOTHING_SENT, p.stdout + p.stderr)
                self.assertIn("nothing was sent", p.stdout)
                self.assertNotIn("accepted the lights", p.stdout)
        self.assertEqual(sim.frames(), [ZERO_FRAME] * 2 * 3)  # the probes' alone

    def test_a_malformed_line_is_shown_escaped(self):
        sim = self.sim()
        p = self.stream(sim, "\x1b[2Jred\x00x \\ 1\n4=9\n")
        self.assertEqual(p.returncode, OK, p.stdout + p.stderr)
        self.assertIn("line 1: '\\x1b[2Jred\\x00x' is neither", p.stderr)
        for raw in ("\x1b", "\x00"):
            self.assertNotIn(raw, p.stderr)
        self.assertEqual(sim.frames()[2:], [frame_of(values_of({4: 9}))])

    def test_after_eof_it_gives_up_on_a_controller_that_is_gone(self):
        link = os.path.join(self.dir, "com1")
        sim = self.sim(link=link)
        proc = self.popen("--port", link, "stream", "--give-up-after", "1")
        proc.stdin.write("0=1\n")
        proc.stdin.flush()
        wait_for(lambda: frame_of(values_of({0: 1})) in sim.frames(), 10, "the first set")
        sim.kill()
        start = time.monotonic()
        out, err = proc.communicate("0=2\n", timeout=RUN_BOUND_S)  # EOF after it
        self.check_guard(err)
        # The last call was a probe of a link that leads nowhere.
        self.assertEqual(proc.returncode, NO_PORT, out + err)
        self.assertIn("no controller 1 s after the end of input; giving up", err)
        summary = [l for l in out.splitlines() if l.startswith("stream: 2 lines")]
        self.assertEqual(len(summary), 1, out)
        self.assertIn("result 10", summary[0])
        # Three time-outs of a second or so, then one second of probing.
        self.assertLess(time.monotonic() - start, 20)

    def test_ctrl_c_is_acknowledged_and_exits_130(self):
        for command in (["pattern", "wave", "--fps", "50"], ["stream"]):
            with self.subTest(command[0]):
                sim = self.sim()
                proc = self.popen("--port", sim.path, *command, "--off-at-exit")
                proc.stdin.write("4=50\n")
                proc.stdin.flush()
                wait_for(lambda: len(sim.frames()) >= 3, 10, "a set after the probe")
                proc.send_signal(signal.SIGINT)
                out, err = proc.communicate(timeout=RUN_BOUND_S)
                self.check_guard(err)
                self.assertEqual(proc.returncode, INTERRUPTED, out + err)
                self.assertIn("stopping after the current set", err)
                self.assertEqual(sim.frames()[-1], ZERO_FRAME)
                sim.stop()


class ControllerBack(ToolTest):
    def test_stream_and_pattern_ride_out_a_pulled_cable(self):
        """The controller goes (its simulator killed) while the command sends:
        its sets time out, it probes again without spinning and without
        ending, and once a new simulator is behind the link it finds the
        controller and sends again."""
        first_sets = {0: 1}
        for command in ("stream", "pattern"):
            with self.subTest(command):
                stream = command == "stream"
                link = os.path.join(self.dir, command + "-com1")
                first = self.sim(link=link)
                args = ["stream"] if stream else ["pattern", "chase", "--fps", "50"]
                proc, errors = self.popen_watched("--port", link, *args, name=command)
                if stream:
                    proc.stdin.write("0=1\n")
                    proc.stdin.flush()
                    wait_for(lambda: frame_of(values_of(first_sets)) in first.frames(), 10, "the first set")
                else:
                    wait_for(lambda: len(first.frames()) >= 5, 10, "frames after the probe")
                first.kill()
                if stream:
                    proc.stdin.write("0=2\n")
                    proc.stdin.flush()
                start = time.monotonic()
                cpu_before = process_cpu_seconds(proc.pid)
                # The sets time out and the tool probes again, in vain.
                wait_for(lambda: "; next probe in" in errors(), 60, "a probe on the dead line")
                self.assertIsNone(proc.poll(), command + " ended at the time-outs")
                # Waiting on a dead line and pausing between probes does not spin.
                assert_blocked(self, process_cpu_seconds(proc.pid) - cpu_before, time.monotonic() - start)
                second = self.sim(link=link)
                if stream:
                    wait_for(lambda: frame_of(values_of({0: 2})) in second.frames(), 30,
                             "the set after the restart")
                    out, _ = proc.communicate("0=3\n", timeout=RUN_BOUND_S)
                else:
                    # The probe's two sets of zeros, then the pattern again.
                    wait_for(lambda: len(second.frames()) >= 5, 30, "frames after the restart")
                    proc.send_signal(signal.SIGINT)
                    out, _ = proc.communicate(timeout=RUN_BOUND_S)
                err = errors()
                self.check_guard(err)
                self.assertIn("probing again", err)
                self.assertIn("the controller answers again", err)
                self.assertNotIn("disarmed", out + err)
                if stream:
                    self.assertEqual(proc.returncode, OK, out + err)
                    self.assertEqual(second.frames()[-1], frame_of(values_of({0: 3})))
                else:
                    self.assertEqual(proc.returncode, INTERRUPTED, out + err)
                    self.assertNotEqual(second.frames()[2], ZERO_FRAME)


class StopSignals(ToolTest):
    """A closed terminal (SIGHUP) and Ctrl-\\ (SIGQUIT) stop pattern and
    stream as Ctrl-C does: the zeros of --off-at-exit go out, and the port is
    given back as it was found (its lock file removed, an adapter's flags
    restored)."""

    def test_each_stop_signal_gives_the_port_back(self):
        locks = os.path.join(self.dir, "locks")
        os.mkdir(locks)
        for command in (["pattern", "wave", "--fps", "50"], ["stream"]):
            for number in (signal.SIGHUP, signal.SIGQUIT, signal.SIGTERM, signal.SIGINT):
                with self.subTest(command=command[0], signal=number.name):
                    sim = self.sim()
                    lock_file = os.path.join(locks, "LCK.." + os.path.relpath(sim.pty, "/dev").replace("/", "_"))
                    flags_log = os.path.join(self.dir, "flags-%s-%s.log" % (command[0], number.name))
                    env = self.environment(extra={"QBX3172_LOCK_DIR": locks, "QBX3172_IOCTL_STANDIN_LOG": flags_log})
                    # The driver's flags of a USB adapter, on the pty.
                    env["LD_PRELOAD"] += ":" + os.environ["QBX3172_TEST_IOCTL_STANDIN"]
                    # Its terminal: a pty of its own, which goes away before the signal.
                    terminal, tool_side = pty.openpty()
                    proc = subprocess.Popen([CTL, "--port", sim.path] + command + ["--off-at-exit"], env=env,
                                            stdin=subprocess.PIPE if command[0] == "stream" else tool_side,
                                            stdout=tool_side, stderr=tool_side, start_new_session=True)
                    self.addCleanup(end_process, proc)
                    os.close(tool_side)
                    if command[0] == "stream":
                        proc.stdin.write(b"4=50\n")
                        proc.stdin.flush()
                    wait_for(lambda: len(sim.frames()) >= 3 and os.path.exists(lock_file), 10,
                             "a set after the probe")
                    os.close(terminal)
                    proc.send_signal(number)
                    self.assertEqual(proc.wait(RUN_BOUND_S), 128 + number)
                    self.check_guard("")
                    self.assertEqual(sim.frames()[-1], ZERO_FRAME)
                    self.assertFalse(os.path.exists(lock_file), "the lock file outlived the tool")
                    with open(flags_log) as f:
                        sets = f.read().split()
                    self.assertEqual(sets[-2:], ["set", "0x0"], "the adapter's flags were not given back")
                    sim.stop()


    def test_a_second_ctrl_c_ends_at_once_and_removes_the_lock_file(self):
        locks = os.path.join(self.dir, "locks")
        os.mkdir(locks)
        # The controller accepts the probe, then stays silent: the set is on
        # the wire for seconds.
        sim = self.sim("--replies", PROBE_ACCEPTED, "--then", "silent")
        lock_file = os.path.join(locks, "LCK.." + os.path.relpath(sim.pty, "/dev").replace("/", "_"))
        proc, errors = self.popen_watched("--port", sim.path, "stream", "--off-at-exit",
                                          extra={"QBX3172_LOCK_DIR": locks})
        proc.stdin.write("4=50\n")
        proc.stdin.flush()
        wait_for(lambda: frame_of(values_of({4: 50})) in sim.frames(), 10, "the set on the wire")
        proc.send_signal(signal.SIGINT)
        wait_for(lambda: "stopping after the current set" in errors(), 10, "the first Ctrl-C acknowledged")
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(RUN_BOUND_S), INTERRUPTED)
        self.check_guard(errors())
        self.assertFalse(os.path.exists(lock_file), "the lock file outlived the tool")
        self.assertNotIn(ZERO_FRAME, sim.frames()[2:], "zeros went out after a second Ctrl-C")


class Pattern(ToolTest):
    def test_a_count_ends_by_its_give_up_time_while_the_controller_is_gone(self):
        link = os.path.join(self.dir, "com1")
        sim = self.sim(link=link)
        proc, errors = self.popen_watched("--port", link, "pattern", "chase", "--fps", "20", "--count", "60",
                                          "--give-up-after", "1")
        wait_for(lambda: len(sim.frames()) >= 5, 10, "frames after the probe")
        # The controller gone for good: its link goes with it.
        sim.kill()
        # Three time-outs, then the rest of the count on its schedule (3 s
        # in all), then a second of probing: far within the bound.
        out, _ = proc.communicate(timeout=RUN_BOUND_S)
        err = errors()
        self.check_guard(err)
        self.assertEqual(proc.returncode, NO_PORT, out + err)
        self.assertIn("no controller 1 s after the last frame; giving up", err)
        self.assertIn("pattern chase: 60 frames made", out)


class Faults(ToolTest):
    def run_closed(self, fd, args, stdin):
        """The tool started with descriptor fd closed."""
        env = self.environment()
        p = subprocess.run([CTL] + args, env=env, input=stdin, capture_output=True, text=True,
                           timeout=RUN_BOUND_S, preexec_fn=lambda: os.close(fd))
        self.check_guard(p.stderr)
        return p

    def test_a_closed_standard_descriptor_never_becomes_the_port(self):
        for fd, command, stdin, status, sets in [
            # stdin closed: EOF at once, not the controller's answers as input.
            (0, ["stream"], None, NOTHING_SENT, []),
            # stdout closed: the tool's text does not go onto the line.
            (1, ["set", "2=50"], None, OK, [{2: 50}]),
            # stderr closed: neither does a malformed line's report.
            (2, ["stream"], "bogus\n3=100\n", OK, [{3: 100}]),
        ]:
            with self.subTest(fd=fd):
                sim = self.sim()
                p = self.run_closed(fd, ["--port", sim.path] + command, stdin)
                self.assertEqual(p.returncode, status, p.stdout + p.stderr)
                self.assertEqual(sim.frames(), [ZERO_FRAME] * 2 + [frame_of(values_of(s)) for s in sets])
                sim.stop()

    def test_a_reader_that_goes_away_still_gets_the_lights_off(self):
        sim = self.sim()
        proc = self.popen("--port", sim.path, "stream", "--off-at-exit")
        proc.stdin.write("3=100\n")
        proc.stdin.flush()
        wait_for(lambda: frame_of(values_of({3: 100})) in sim.frames(), 10, "the set")
        for _ in range(3):  # as `| head -3` reads
            proc.stdout.readline()
        proc.stdout.close()
        # No EOF: the lost output alone stops it, after the current set.
        proc.wait(RUN_BOUND_S)
        err = proc.stderr.read()
        proc.stdin.close()
        proc.stderr.close()
        self.check_guard(err)
        self.assertEqual(proc.returncode, OUTPUT_GONE, err)  # not -SIGPIPE: it was not killed
        self.assertEqual(sim.frames()[-1], ZERO_FRAME)


class Progress(ToolTest):
    def test_a_probe_shows_its_progress_on_a_terminal_only(self):
        sim = self.sim("--silent")
        controller, terminal = pty.openpty()
        proc = subprocess.Popen([CTL, "--port", sim.path, "probe"], env=self.environment(),
                                stdout=subprocess.PIPE, stderr=terminal, text=True)
        self.addCleanup(end_process, proc)
        os.close(terminal)
        shown = b""
        while True:
            ready, _, _ = select.select([controller], [], [], RUN_BOUND_S)
            if not ready:
                break
            try:
                chunk = os.read(controller, 4096)
            except OSError:  # the tool closed the terminal's last writer
                break
            if not chunk:
                break
            shown += chunk
        os.close(controller)
        out, _ = proc.communicate(timeout=RUN_BOUND_S)
        self.check_guard(shown.decode(errors="replace"))
        self.assertEqual(proc.returncode, NO_ANSWER, out)
        self.assertRegex(shown.decode(), r"\r\x1b\[Kprobing: [0-9.]+ s of at most 1\.5 s")
        self.assertTrue(shown.endswith(b"\r\x1b[K"), shown[-40:])
        self.assertNotIn("of at most", out)
        # Into a pipe: nothing extra.
        p = self.ctl("--port", sim.path, "probe")
        self.assertEqual(p.returncode, NO_ANSWER)
        self.assertNotIn("of at most", p.stderr + p.stdout)

if __name__ == "__main__":
    skipping.main()
