#!/usr/bin/env python3
"""Every skip of the last ctest run of each build folder, with its reason.

    skip_summary.py BUILD_DIR... [--output FILE...]

Reads BUILD_DIR/Testing/Temporary/LastTest.log, the output of every test:
the lines that the tests' skips print ("skipped: REASON", "not run: REASON",
tests/support/skip.sh and skipping.py); and BUILD_DIR/Testing/ctest.log, what
ctest printed (./run test keeps it there), for the tests that ctest itself
did not run, which LastTest.log counts as passed. --output names files of
plain output (a script's, outside ctest) whose skip lines count too. Prints one line a
skip. Under CI=true it exits 1 when any skip is not allowed there (all but
those that a chroot cannot run, in a chroot): a test that skipped without
saying why through those helpers fails the run too.
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "python"))
from skipping import allowed  # noqa: E402

SKIP_LINE = re.compile(r"^(?:skipped|not run): (.*?)(?: \[(\S+)\])?(?:; a skip fails under CI=true)?$")
NOT_RUN = re.compile(r"^\s+\d+ - (\S+) \((.*)\)$")


def not_run(ctest_log):
    """{name: why} of the tests that ctest lists as not run."""
    found, listing = {}, False
    if not os.path.exists(ctest_log):
        return found
    with open(ctest_log, errors="replace") as f:
        for line in f:
            if line.startswith("The following tests did not run:"):
                listing = True
            elif listing and NOT_RUN.match(line):
                m = NOT_RUN.match(line)
                found[m.group(1)] = m.group(2)
            else:
                listing = False
    return found


def tests_of(log):
    """(name, the skip reasons in its output) for each test of log."""
    name, reasons, in_output = None, [], False
    with open(log, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            m = re.match(r"^\d+/\d+ Testing: (.*)$", line)
            if m:
                if name:
                    yield name, reasons
                name, reasons, in_output = m.group(1), [], False
            elif line == "Output:":
                in_output = True
            elif line == "<end of output>":
                in_output = False
            elif in_output:
                s = SKIP_LINE.match(line)
                if s:
                    reasons.append((s.group(1), s.group(2)))
    if name:
        yield name, reasons


def skips_in_output(path):
    """The skip reasons of a plain output file."""
    with open(path, errors="replace") as f:
        return [(m.group(1), m.group(2)) for m in map(SKIP_LINE.match, f.read().splitlines()) if m]


def main():
    refused = []
    lines = []
    args = sys.argv[1:]
    outputs = args[args.index("--output") + 1:] if "--output" in args else []
    builds = args[:args.index("--output")] if "--output" in args else args
    for path in outputs:
        if os.path.exists(path):
            for reason, case in skips_in_output(path):
                lines.append("  %s: %s" % (os.path.basename(path), reason))
                if not allowed(reason):
                    refused.append(lines[-1])
    for build in builds:
        log = os.path.join(build, "Testing", "Temporary", "LastTest.log")
        if not os.path.exists(log):
            continue
        preset = os.path.basename(os.path.normpath(build))
        skipped = not_run(os.path.join(build, "Testing", "ctest.log"))
        for name, reasons in tests_of(log):
            given = bool(reasons)
            if name in skipped and not given:
                reasons = [("(ctest: %s, no reason given)" % skipped[name].lower(), None)]
            for reason, case in reasons:
                lines.append("  %s: %s%s: %s" % (preset, name, " " + case if case else "", reason))
                if not given or not allowed(reason):
                    refused.append(lines[-1])
    if lines:
        print("Skips, with their reasons:")
        print("\n".join(lines))
    if refused and os.environ.get("CI") == "true":
        print("FAIL: under CI=true no test may skip but what a chroot cannot run, in one:")
        print("\n".join(refused))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
