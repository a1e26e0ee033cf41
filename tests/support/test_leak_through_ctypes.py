#!/usr/bin/env python3
"""Under the sanitizers, the interpreter as the python3 suites that load the
library run it (the sanitizer runtimes preloaded, PYTHONMALLOC=malloc, the
interpreter's own leaks suppressed by interpreter.supp): a leak of ours made
through ctypes is still reported and fails the run, and the interpreter
alone is not reported. A suppression that named a frame every such stack
has would hide the library's leaks from the integration suite.

    test_leak_through_ctypes.py MODULE      (MODULE: leak_module.c built)
"""
import os
import subprocess
import sys
import unittest

import skipping

MODULE = sys.argv.pop(1)
LEAKED = 4321


def interpreter(code):
    return subprocess.run([sys.executable, "-c", code], env=os.environ, capture_output=True,
                          text=True, timeout=120)


class LeakThroughCtypes(unittest.TestCase):
    def test_the_runtimes_are_preloaded(self):
        self.assertIn("libasan", os.environ.get("LD_PRELOAD", ""))
        self.assertIn("interpreter.supp", os.environ.get("LSAN_OPTIONS", ""))

    def test_the_interpreter_alone_is_not_reported(self):
        r = interpreter("import ctypes; ctypes.CDLL(%r)" % MODULE)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("LeakSanitizer", r.stderr)

    def test_a_leak_of_ours_through_ctypes_is_reported(self):
        r = interpreter("import ctypes; ctypes.CDLL(%r).qbx3172_test_leak(ctypes.c_size_t(%d))"
                        % (MODULE, LEAKED))
        self.assertNotEqual(r.returncode, 0, r.stderr)
        self.assertIn("ERROR: LeakSanitizer: detected memory leaks", r.stderr)
        self.assertIn("Direct leak of %d byte(s) in 1 object(s)" % LEAKED, r.stderr)
        self.assertIn("qbx3172_test_leak", r.stderr)


if __name__ == "__main__":
    skipping.main()
