"""The C++ tests' oracle (wire_oracle.h, printed by the program named) holds
what wire.py holds: one set of facts for the tests in both languages.

    test_wire_oracle.py PRINT_WIRE_ORACLE
"""
import subprocess
import sys
import unittest

import skipping

from wire import CHANNEL_ORDER, WARNING_CAPTION, WARNING_FORMAT

PROGRAM = sys.argv.pop(1)


class WireOracle(unittest.TestCase):
    def test_the_cpp_oracle_holds_the_facts_of_wire_py(self):
        out = subprocess.run([PROGRAM], check=True, capture_output=True, text=True).stdout
        order, caption, rest = out.split("\n", 2)
        self.assertEqual([int(c) for c in order.split()], CHANNEL_ORDER)
        self.assertEqual(caption, WARNING_CAPTION)
        warning = WARNING_FORMAT % ("CALL()", "TEXT", 7)
        self.assertEqual(rest, warning + "CALL()\n", "the warning, then the call it names")


if __name__ == "__main__":
    skipping.main()
