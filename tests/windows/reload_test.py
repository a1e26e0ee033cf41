#!/usr/bin/env python3
"""Runs reload_host.exe under Wine in the prefix of wine_scenarios.py, with
all four COM ports mapped to an existing directory (absent to Wine).

    reload_test.py --work DIR --arch ARCH --wine WINE --wineserver WINESERVER
                   --host EXE --dll DLL --rounds N
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_scenarios import HOST_TIME_LIMIT_S, PORTS, Wine, add_wine_options, fresh_folder  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    add_wine_options(parser)
    for option in ("--host", "--dll", "--rounds"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    wine = Wine(args)
    folder, absent = fresh_folder(args.work, "reload_rounds")
    wine.map_ports({port: absent for port in PORTS}, os.path.join(folder, "ports.reg"))
    dll = "Z:" + os.path.abspath(args.dll).replace("/", "\\")
    host = wine.run([wine.wine, args.host, dll, args.rounds], HOST_TIME_LIMIT_S,
                    capture_output=True, text=True)
    print(host.stdout, end="")
    if host.returncode != 0:
        print("FAIL: reload_host.exe exited %s: %s" % (host.returncode, host.stderr[-2000:]))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
