#!/usr/bin/env python3
"""Runs comm_wait_then_load.exe under Wine in the prefix of wine_scenarios.py:
COM1 mapped to a pty that this script holds, COM2 to COM4 to an existing
directory (absent to Wine).

    tls_load_test.py --work DIR --arch ARCH --wine WINE --wineserver WINESERVER --program EXE

First the control run: the TLS DLL loads in a fresh process with no comm
wait. Then four comm waits, one for each way of ending one, and the load:
judged by wine_tls_fault. The far end of the pty sends back every byte, for
the wait that is ended by data. On a pty Wine 8 and Wine 10 both end every
wait themselves at once, with error 995, so the endings come into play only
where a wait stays pending. Wine 8 never returns from the load; Wine 10 loads the
DLL (wine_tls_fault says which each release must do).
"""
import argparse
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_scenarios import HOST_TIME_LIMIT_S, PORTS, RUNS, Wine, add_wine_options, fresh_folder  # noqa: E402
from wine_tls_fault import RUN_AGAIN, judge_load, run_watched  # noqa: E402

ENDINGS = ["mask", "cancel", "data", "close"]
LOADING = "loading tls_module.dll"


def echo(master):
    while True:
        try:
            data = os.read(master, 256)
        except OSError:
            return
        if not data:
            return
        os.write(master, data)


def main():
    parser = argparse.ArgumentParser()
    add_wine_options(parser)
    parser.add_argument("--program", required=True)
    args = parser.parse_args()
    wine = Wine(args)
    folder, absent = fresh_folder(args.work, "tls_load")
    master, slave = os.openpty()
    mapping = {port: absent for port in PORTS}
    mapping[1] = os.ttyname(slave)
    wine.map_ports(mapping, os.path.join(folder, "ports.reg"))
    threading.Thread(target=echo, args=(master,), daemon=True).start()

    def load_begins(lines):
        return bool(lines) and lines[-1] == LOADING

    program = [wine.wine, args.program, "COM1"]
    control = run_watched(wine, program, load_begins, HOST_TIME_LIMIT_S)
    print("control, no comm wait: exit %s\n  %s" % (control.status, "\n  ".join(control.lines)))
    if control.status != 0 or control.lines[-1:] != ["loaded"]:
        print("FAIL: the TLS DLL does not load even without a comm wait: %s" % control.errors[-2000:])
        return 1

    for attempt in range(1, RUNS + 1):
        run = run_watched(wine, program + ENDINGS, load_begins, HOST_TIME_LIMIT_S)
        print("%d comm waits: %s\n  %s" % (len(ENDINGS), run.status, "\n  ".join(run.lines)))
        waits = [line for line in run.lines if line.startswith("wait ")]
        if len(waits) != len(ENDINGS) or not all(": error 995" in w or ": done" in w for w in waits):
            print("FAIL: the comm waits did not all end: %s" % run.errors[-2000:])
            return 1
        ok, text = judge_load(wine, run, run.status == 0 and run.lines[-1:] == ["loaded"])
        if ok is RUN_AGAIN and attempt < RUNS:
            print("run %d of %d to be run again: %s" % (attempt, RUNS, text))
            continue
        if ok is not None:
            print(text if ok is True else "FAIL: " + text)
            return 0 if ok is True else 1
        print("FAIL: comm_wait_then_load.exe ended %s: %s" % (run.status, run.errors[-2000:]))
        return 1
    return 1


if __name__ == "__main__":
    sys.exit(main())
