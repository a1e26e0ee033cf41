#!/usr/bin/env python3
"""The steps of docs/windows.md's "Trying it under Wine", as a Windows
developer runs them: a new prefix of their own, the simulator as COM1, the
four ports mapped, the links checked, a host beside the DLL. The commands
are taken from the page itself; the developer's /tmp is a folder of this
test's, and $HOME too. The open() guard is preloaded into every process of
Wine: the wineserver, which opens the devices behind the COM ports, refuses
/dev/ttyS* and logs it, so the steps pass only if they keep Wine off the
machine's own ports.

    documented_test.py --work DIR --arch x86|x64 --host EXE --dll DLL --tools DIR --guard SO

For the x64 DLL and its host the prefix is a 64-bit one, as the page says:
WINEARCH=win64 in place of win32.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys

from wine_scenarios import WINEARCH

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PAGE = os.path.join(SOURCE_DIR, "docs", "windows.md")
# The host: probes, sends one set, then three calls that send nothing.
EXPECTED = ["initial 0", "set 0", "get 0", "reset 0", "close 0"]
# The whole run: a new prefix is made first. A hang, not a slow machine.
RUN_BOUND_S = 600


def documented_steps():
    with open(PAGE) as f:
        page = f.read()
    section = re.search(r"^## Trying it under Wine\n(.*?)^## ", page, re.S | re.M)
    if not section:
        raise SystemExit("FAIL: %s has no section \"Trying it under Wine\"" % PAGE)
    blocks = re.findall(r"```sh\n(.*?)```", section.group(1), re.S)
    if len(blocks) != 1:
        raise SystemExit("FAIL: the section has %d shell blocks, not one" % len(blocks))
    return blocks[0]


def main():
    parser = argparse.ArgumentParser()
    for option in ("--work", "--host", "--dll", "--tools", "--guard"):
        parser.add_argument(option, required=True)
    parser.add_argument("--arch", choices=sorted(WINEARCH), required=True)
    args = parser.parse_args()
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    tmp, home = os.path.join(work, "tmp"), os.path.join(work, "home")
    for folder in (tmp, home):
        os.makedirs(folder)
    shutil.copy(args.host, os.path.join(work, "host.exe"))
    shutil.copy(args.dll, os.path.join(work, "qbx3172.dll"))
    guard_log = os.path.join(work, "refused")

    guard = os.path.realpath(args.guard)
    if not os.path.isfile(guard):
        raise SystemExit("FAIL: no open() guard at %s" % guard)
    steps = documented_steps().replace("/tmp/", tmp + "/")
    if "WINEARCH=win32" not in steps:
        raise SystemExit("FAIL: the steps make no WINEARCH=win32 prefix")
    steps = steps.replace("WINEARCH=win32", "WINEARCH=" + WINEARCH[args.arch])
    # Then, while the prefix's wineserver lingers after the host (it opens
    # the devices behind the COM ports), whether the guard is in it; and
    # whatever the steps left running ends.
    script = ("set -e\n" + steps + "\n"
              "for pid in $(pgrep wineserver); do\n"
              "  if tr '\\0' '\\n' < /proc/$pid/environ | grep -qxF \"WINEPREFIX=$WINEPREFIX\" &&\n"
              "     grep -qF %s /proc/$pid/maps; then echo \"guarded wineserver\"; fi\n"
              "done\n"
              "kill %%1\nwait %%1 || true\nwineserver -k || true\n") % guard
    env = {k: v for k, v in os.environ.items() if not k.startswith(("WINE", "QBX3172_COM"))}
    for name in ("DISPLAY", "WAYLAND_DISPLAY"):
        env.pop(name, None)
    env.update(HOME=home, PATH=os.path.abspath(args.tools) + os.pathsep + env["PATH"],
               LD_PRELOAD=guard, QBX3172_OPEN_GUARD_LOG=guard_log)
    proc = subprocess.Popen(["bash", "-c", script], cwd=work, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            start_new_session=True)
    try:
        output, _ = proc.communicate(timeout=RUN_BOUND_S)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        output, _ = proc.communicate()
        print(output[-4000:])
        raise SystemExit("FAIL: the documented steps did not end in %d s" % RUN_BOUND_S)
    lines = [line.strip() for line in output.splitlines()]

    faults = []
    if proc.returncode != 0:
        faults.append("the steps exited %d" % proc.returncode)
    prefix = os.path.join(home, ".wine-qbx3172", "dosdevices")
    for port in range(1, 5):
        target = os.path.join(tmp, "com1" if port == 1 else "no-port")
        shown = "%s/com%d -> %s" % (prefix, port, target)
        if not any(line.endswith(shown) for line in lines):
            faults.append("ls shows no %s" % shown)
    results = [line for line in lines if re.fullmatch(r"(initial|set|get|reset|close) -?\d+", line)]
    if results != EXPECTED:
        faults.append("the host's results: %s, not %s" % (results, EXPECTED))
    if "frames: 3 answers: 3 bad: 0" not in output:
        faults.append("the simulator did not take the probe and the set")
    if "guarded wineserver" not in lines:
        faults.append("the open() guard was not in the prefix's wineserver")
    if os.path.exists(guard_log):
        with open(guard_log) as f:
            faults.append("Wine opened the machine's own ports: %s" % f.read().split())
    for fault in faults:
        print("FAIL: " + fault)
    if faults:
        print(output[-4000:])
        return 1
    print("the documented steps map COM1 to the simulator; the host: %s" % ", ".join(results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
