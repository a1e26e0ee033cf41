#!/usr/bin/env python3
"""Runs linked_host.exe under Wine in the prefix of wine_scenarios.py, with a
simulator on COM1 and COM2 to COM4 mapped to an existing directory (absent
to Wine). The host finds qbx3172.dll beside itself, through its import table.

    linked_test.py --work DIR --arch ARCH --wine WINE --wineserver WINESERVER
                   --host EXE --sim SIM
"""
import argparse
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_scenarios import HOST_TIME_LIMIT_S, PORTS, RAMP, ZERO, Wine, add_wine_options, port_simulator  # noqa: E402
from wire import frame_of  # noqa: E402

EXPECTED = ["initial 0", "set 0", "get 0", "reset 0", "close 0"]


def main():
    parser = argparse.ArgumentParser()
    add_wine_options(parser)
    for option in ("--host", "--sim"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    wine = Wine(args)
    folder = os.path.join(args.work, "linked_host")
    shutil.rmtree(folder, ignore_errors=True)
    absent = os.path.join(folder, "absent")
    os.makedirs(absent)

    faults = []
    sim = port_simulator([args.sim], folder, 1, [])
    try:
        wine.map_ports({port: sim.link if port == 1 else absent for port in PORTS},
                       os.path.join(folder, "ports.reg"))
        try:
            host = wine.run([wine.wine, args.host], HOST_TIME_LIMIT_S,
                            capture_output=True, text=True)
            status, output, errors = host.returncode, host.stdout, host.stderr
        except subprocess.TimeoutExpired:
            wine.run([wine.wineserver, "-k"], 60)
            status, output, errors = "hung", "", ""
    finally:
        closing = sim.stop()
    print("host exit %s\n%s" % (status, output))
    if status != 0:
        faults.append("linked_host.exe exited %s: %s" % (status, errors[-2000:]))
    got = [line.strip() for line in output.splitlines() if line.strip()]
    if got != EXPECTED:
        faults.append("results differ:\n  expected %s\n  got      %s" % (EXPECTED, got))
    want = [frame_of(values).hex() for values in (ZERO, ZERO, RAMP)]
    have = [f.hex() for f in sim.frames()]
    if have != want:
        faults.append("COM1 frames differ:\n  expected %s\n  got      %s" % (want, have))
    if "bad: 0" not in closing:
        faults.append("COM1 simulator: %s" % closing)
    for fault in faults:
        print("FAIL: %s" % fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
