#!/usr/bin/env python3
"""qbx3172-ola where no olad is needed, and no root: its command line, and a
wrong port with olad unreachable. In a network namespace of the script's own
(a user namespace gives one without root), so that the client never runs on
the machine's own network."""
import os
import subprocess
import time

import skipping
from ola_harness import CLIENT, ClientTest, client_env, enter_own_network, plain_env, refused_paths
from polling import wait_for


class ClientAloneTest(ClientTest):
    def test_refusals_of_the_command_line(self):
        # Guarded: a fault in the refusal without a named port would probe
        # the machine's own ports.
        guard_log = os.path.join(self.workdir, "refusals.refused")
        env = client_env(guard_log)
        for args, says in ([[], "no port is named"],
                           [["--port", "x", "--start", "471"], "--start"],
                           [["--port", "x", "--start", "0"], "--start"],
                           [["--port", "x", "--refresh", "0"], "--refresh"],
                           [["--port", "x", "--rpc-port", "70000"], "--rpc-port"]):
            r = subprocess.run([CLIENT] + args, env=env, capture_output=True, text=True, timeout=20)
            self.assertEqual(r.returncode, 64, args)
            self.assertIn(says, r.stderr, args)
            self.assertNotIn("cannot be preloaded", r.stderr, "the open() guard was not loaded")
        self.assertEqual(refused_paths(guard_log), "", "the client opened the machine's own serial ports")

    def test_non_finite_numbers_are_refused(self):
        env = plain_env()
        for option in ("--refresh", "--loss-after"):
            for value in ("nan", "-nan", "inf", "-inf", "1e999"):
                r = subprocess.run([CLIENT, "--port", "x", option, value], env=env,
                                   capture_output=True, text=True, timeout=20)
                self.assertEqual(r.returncode, 64, (option, value))
                self.assertIn("%s: '%s' is not a finite number" % (option, value), r.stderr)

    def test_a_wrong_port_says_why_once(self):
        absent = os.path.join(self.workdir, "no-adapter-here")
        c = self.client(absent)
        # Probes at 0.25, 0.5, 1 and 2 s: four failures, one cause.
        wait_for(lambda: c.err().count("\n") >= 3, 10, "the client's first faults")
        time.sleep(4)  # the window is the check: the later probes in it say nothing again
        err = c.err()
        self.assertEqual(err.count("no controller: 10 (no port)"), 1, err)
        self.assertEqual(err.count("  COM1 (%s): missing: nothing is there" % absent), 1, err)
        self.assertEqual(err.count("olad is not reachable"), 1, err)
        self.assertNotIn("next try in", err)
        self.assert_clean_exit(c)


if __name__ == "__main__":
    enter_own_network()
    skipping.main()
