#!/usr/bin/env python3
"""Runs host_test.exe under Wine against native simulators on ptys.

    wine_scenarios.py list
    wine_scenarios.py --work DIR --arch ARCH setup   fresh WINEPREFIX in DIR/prefix
    wine_scenarios.py --work DIR --arch ARCH stop    ends that prefix's wineserver
    wine_scenarios.py --work DIR --arch ARCH --host EXE --dll DLL --module-def DEF
                      --sim SIM run SCENARIO

ARCH is x86 (the 32-bit DLL, a 32-bit prefix) or x64 (the 64-bit DLL, a
64-bit prefix; --wine and --wineserver then name Wine's 64-bit loader and
server).

Per scenario: one qbx3172-sim per COM port that has a controller behind it,
each behind a link DIR/SCENARIO/comN to its pty; all four COM ports mapped in
HKLM\\Software\\Wine\\Ports (a port with no simulator to an existing
directory, which Wine refuses to open, as Windows does a missing port); the
wineserver restarted so that the mapping takes effect; then the host program.
The results that it prints and the frames that each simulator recorded are
compared with the scenario's table; the frames expected are built from the
tests' own channel order (tests/support/python/wire.py, on PYTHONPATH).

Wine maps /dev/ttyS0 itself when COM1 has no entry, so every run checks that
the four dosdevices links point where the mapping says before the host runs.
Under Wine on a pty a pending WaitCommEvent is cancelled at once, so only
results and frames are compared, never a time. A scenario that loads the TLS
DLL after using a port meets a known Wine fault, judged by wine_tls_fault.

The probe's reply limit, 100 ms, is real time across the DLL, Wine, the
wineserver, the pty and the simulator, which a loaded machine can stretch
past it. So each simulator records when every frame came and was answered
(--trace), and a run that differs from its table is judged by that record:
where it shows an answer that went out and was not taken in time (the same
frame again more than the limit after its answer, or an answer that left
more than the limit after its frame), the run is late, not wrong, and the
scenario is run again, up to RUNS times in all; a run that differs with no
such sign fails at once, and so does the last one. A TLS load that returned
under a Wine release that has the fault is run again likewise
(wine_tls_fault.RUN_AGAIN).
"""
import argparse
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import termios
import time
import tty

from module_def import exports
from simulator import Simulator
from wine_tls_fault import RUN_AGAIN, judge_load, run_watched
from wire import LIGHTS, frame_of

PORTS = (1, 2, 3, 4)
# Bound for one run of the host program, to catch a hang, not to time it.
HOST_TIME_LIMIT_S = int(os.environ.get("QBX3172_HOST_TIME_LIMIT_S", "180"))
ZERO = [0] * LIGHTS
RAMP = list(range(LIGHTS))          # each value equal to its own number
FULL = [255] * LIGHTS               # all above the cap of 200


def pattern(seed):
    """A distinct set of values per seed, some of them above the cap."""
    return [(seed * 37 + i * 11) % 256 for i in range(LIGHTS)]


A, B, C, D, E, F, G, H = (pattern(seed) for seed in range(1, 9))


def set_op(values):
    return "set=" + bytes(values).hex()


# Eleven bytes without a status letter: the exchange ends as an overflow.
ELEVEN = "".join("x%02x" % b for b in b"?!#$%&()*+,")
# Options that begin so are for the peer below, not for the simulator.
PEER = ["--peer"]
# How long after its answer the peer sends the bytes of "ANSWER/UNPROMPTED".
UNPROMPTED_AFTER_S = 0.2
# The driver's reply limit while it probes, the shortest it has.
PROBE_REPLY_LIMIT_S = 0.1
# Runs of a scenario that came out late, at most.
RUNS = 3


# A scenario: the simulator options per COM port (ports left out are absent),
# the host's operations with the result expected of each, and the sets of
# values whose frames each simulator must have received, in order; at will a
# tighter bound for the host's run (host_limit_s).
SCENARIOS = {
    "no_port": dict(
        sims={},
        ops=[("initial=0", 10), (set_op(A), 1), ("get=0", 0), ("close", 0), ("close", 0),
             ("initial=0", 10)],
        frames={}),
    "silent_com1_controller_com2": dict(
        sims={1: ["--silent"], 2: []},
        ops=[("initial=3735928559", 0), (set_op(RAMP), 0), ("get=4294967295", 0),
             (set_op(FULL), 0)],
        frames={1: [ZERO] * 3, 2: [ZERO, ZERO, RAMP, FULL]}),
    "no_answer": dict(
        # COM1 silent: three frames, the second send is not made. COM3 answers
        # "E" to all: both sends run their three attempts. COM2, COM4 absent.
        sims={1: ["--silent"], 3: ["--answer", "45"]},
        ops=[("initial=0", 9), (set_op(A), 1)],
        frames={1: [ZERO] * 3, 3: [ZERO] * 6}),
    "retries": dict(
        # Replies per attempt, send by send; a reply collected in one drain
        # counts by the byte that ended up first in the reply buffer.
        sims={2: ["--replies", ",".join([
            "R", "R",               # probe
            "E", "R",               # A: accepted at the second attempt
            "E", "E", "O",          # B: 2
            "O", "O", "E",          # C: 3
            "E", "E", "R",          # D: accepted at the third attempt
            "E", "E", "x72x52",     # E: "r" then "R": 4
            "E", "E", "x80x52",     # F: 0x80 then "R": 4
            "ER",                   # G: the "R" lands on position 0: 0
            "E", "E", ELEVEN,       # H: overflow: 4
        ])]},
        ops=[("initial=0", 0), (set_op(A), 0), (set_op(B), 2), (set_op(C), 3),
             (set_op(D), 0), (set_op(E), 4), (set_op(F), 4), (set_op(G), 0),
             (set_op(H), 4), (set_op(A), 0)],
        frames={2: [ZERO] * 2 + [A] * 2 + [B] * 3 + [C] * 3 + [D] * 3 + [E] * 3
                + [F] * 3 + [G] + [H] * 3 + [A]}),
    "overflow_answers": dict(
        # Every attempt of ten sends answered with eleven bytes, then one
        # accepted: each answer is read whole, within its own exchange.
        sims={1: ["--replies", ",".join(["R", "R"] + [ELEVEN] * 30)]},
        ops=[("initial=0", 0)] + [(set_op(pattern(10 + k)), 4) for k in range(10)]
            + [(set_op(A), 0)],
        frames={1: [ZERO] * 2 + [pattern(10 + k) for k in range(10) for _ in range(3)] + [A]}),
    "letter_before_the_frame": dict(
        # An unprompted "R" after the probe, then "E" to every frame: the "R"
        # answers no frame; the set sends its three frames and gets 3. The
        # host waits for the "R" well past the time the peer sends it.
        sims={1: PEER + ["--replies", "R,R/R", "--then", "E"]},
        ops=[("initial=0", 0), ("sleep=1500", 0), (set_op(A), 3)],
        frames={1: [ZERO, ZERO, A, A, A]}),
    "output_held_off": dict(
        # After the probe no write gets out: each ends by its time-out, and
        # the set times out (1) with no frame sent, in about 3 s by the
        # timing rules (a write waiting out a time-out per byte: over 90 s).
        sims={1: PEER + ["--hold-output-after", "2"]},
        host_limit_s=40,
        ops=[("initial=0", 0), (set_op(A), 1)],
        frames={1: [ZERO, ZERO]}),
    "write_without_time_outs_held_off": dict(
        # No write time-out in force, and after the probe no write gets out:
        # no write ends by itself. Each is cancelled after twice the write
        # time-out, and the set times out (1) with no frame sent, in about
        # 4.5 s; a wait for the end of the write would never return.
        sims={1: PEER + ["--hold-output-after", "2"]},
        host_limit_s=40,
        ops=[("timeouts=no_write", 0), ("initial=0", 0), (set_op(A), 1), ("reset", 0), (set_op(B), 1)],
        frames={1: [ZERO, ZERO]}),
    "failed_time_outs_held_off": dict(
        # SetCommTimeouts fails (shown in the box; the rest of the setup is
        # skipped) and no write gets out from the start: the probe's writes
        # are cancelled the same way, and it finds no controller (9).
        sims={1: PEER + ["--hold-output-after", "0"]},
        host_limit_s=40,
        ops=[("timeouts=fail", 0), ("initial=0", 9)],
        frames={1: []}),
    "time_out_on_third_attempt": dict(
        # A "T" from the controller, then a real time-out ("." is silence):
        # each disarms the link until qbx3172_reset_timeouts.
        sims={1: ["--replies", "R,R,E,E,T,E,E,."]},
        ops=[("initial=0", 0), (set_op(A), 1), (set_op(B), 1), ("get=0", 0), (set_op(B), 1),
             ("reset", 0), (set_op(C), 1), (set_op(D), 1), ("reset", 0), (set_op(E), 0)],
        frames={1: [ZERO] * 2 + [A] * 3 + [C] * 3 + [E]}),
    "close": dict(
        sims={1: []},
        ops=[("initial=0", 0), (set_op(A), 0), ("close", 0), (set_op(B), 1), ("close", 0),
             ("initial=0", 0), (set_op(C), 0), ("close", 0),
             # Armed with no port open: every attempt fails on the closed
             # handle and times out, nothing reaches the line.
             ("reset", 0), (set_op(D), 1)],
        frames={1: [ZERO, ZERO, A, ZERO, ZERO, C]}),
    "reload": dict(
        # The first module arms the link and is unloaded without touching a
        # port: under Wine 8 a DLL with a TLS directory (every MinGW DLL has
        # one) never loads after comm waits (wine_tls_fault.py). So the port
        # is used by the later modules.
        sims={2: []},
        ops=[("get=0", 0), ("reset", 0), ("reload", 0),
             # A fresh module: not armed, sends nothing until a probe.
             (set_op(A), 1), ("reload", 0), ("initial=0", 0), (set_op(B), 0), ("close", 0)],
        frames={2: [ZERO, ZERO, B]}),
    "probe_and_set_then_load_tls": dict(
        # A host that loads another DLL after using the port: under Wine 8
        # the load never returns, under Wine 10 it does (wine_tls_fault.py).
        sims={1: []},
        ops=[("initial=0", 0), (set_op(A), 0), ("load_tls", 0)],
        frames={1: [ZERO, ZERO, A]}),
}


# The prefix that each architecture's hosts run in.
WINEARCH = {"x86": "win32", "x64": "win64"}


def add_wine_options(parser, required=True):
    """The options that every script of a Wine run takes."""
    parser.add_argument("--work", required=required)
    parser.add_argument("--arch", choices=sorted(WINEARCH), required=required)
    parser.add_argument("--wine", required=required)
    parser.add_argument("--wineserver", required=required)


class Wine:
    def __init__(self, args):
        self.wine = args.wine
        self.wineserver = args.wineserver
        self.prefix = os.path.join(args.work, "prefix")
        env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)  # headless: MessageBoxA returns at once
        # No debugger started at a fault: it would hold the program's output
        # open, and the fault shows in the exit status all the same.
        env.update(WINEPREFIX=self.prefix, WINEARCH=WINEARCH[args.arch], WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d")
        self.env = env

    def run(self, argv, timeout, **kwargs):
        return subprocess.run(argv, env=self.env, stdin=subprocess.DEVNULL,
                              timeout=timeout, **kwargs)

    def restart_server(self):
        self.run([self.wineserver, "-k"], 60)
        self.run([self.wineserver, "-w"], 60)

    def setup(self):
        if os.path.isdir(self.prefix):
            self.restart_server()
            shutil.rmtree(self.prefix)
        os.makedirs(os.path.dirname(self.prefix), exist_ok=True)
        self.run([self.wine, "wineboot", "-i"], 240, check=True,
                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.run([self.wineserver, "-w"], 240, check=True)
        if not os.path.isdir(os.path.join(self.prefix, "drive_c", "windows")):
            raise SystemExit("FAIL: wineboot made no prefix in %s" % self.prefix)
        print("prefix: %s" % self.prefix)

    def stop(self):
        if os.path.isdir(self.prefix):
            self.restart_server()

    def map_ports(self, mapping, reg_file):
        """Maps COM1..COM4 to the given paths and makes Wine take them up."""
        lines = ["REGEDIT4", "", r"[HKEY_LOCAL_MACHINE\Software\Wine\Ports]"]
        for port in PORTS:
            lines.append('"COM%d"="%s"' % (port, mapping[port].replace("\\", "\\\\")))
        with open(reg_file, "w") as f:
            f.write("\r\n".join(lines) + "\r\n")
        self.run([self.wine, "regedit", "/S", reg_file], 120, check=True,
                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.restart_server()
        # The links are made when the prefix starts up again.
        self.run([self.wine, "cmd", "/c", "exit"], 120, check=True,
                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for port in PORTS:
            link = os.path.join(self.prefix, "dosdevices", "com%d" % port)
            target = os.readlink(link) if os.path.islink(link) else None
            if target != mapping[port]:
                raise SystemExit("FAIL: %s points to %s, not %s; refusing to run"
                                 % (link, target, mapping[port]))


def port_simulator(command, folder, port, options):
    """The simulator (or the peer) behind FOLDER/comN, recording into FOLDER."""
    return Simulator(folder, "com%d" % port, options, link=os.path.join(folder, "com%d" % port),
                     command=command)


def fresh_folder(work, name):
    """WORK/NAME emptied, and in it the existing directory that an absent port
    is mapped to."""
    folder = os.path.join(work, name)
    shutil.rmtree(folder, ignore_errors=True)
    absent = os.path.join(folder, "absent")
    os.makedirs(absent)
    return folder, absent


TRACE_LINE = re.compile(r"^\[\s*([0-9.]+)\] (frame \d+: ([0-9a-f]+)|answer: .*|no answer)$")


def late_answers(port, trace):
    """What the simulator's --trace shows of answers not taken in time: a
    line for each answer that left more than the probe's reply limit after
    its frame, or whose frame came again more than that after it."""
    events = []  # [frame time, frame hex, answer time or None]
    for line in trace.splitlines():
        m = TRACE_LINE.match(line)
        if not m:
            continue
        t = float(m.group(1))
        if m.group(3):
            events.append([t, m.group(3), None])
        elif m.group(2).startswith("answer") and events:
            events[-1][2] = t
    late = []
    for i, (came, frame, answered) in enumerate(events):
        if answered is None:
            continue
        if answered - came > PROBE_REPLY_LIMIT_S:
            late.append("COM%d frame %d answered %.0f ms after it came"
                        % (port, i + 1, 1000 * (answered - came)))
        if i + 1 < len(events) and events[i + 1][1] == frame \
                and events[i + 1][0] - answered > PROBE_REPLY_LIMIT_S:
            late.append("COM%d frame %d answered at once, sent again %.0f ms after its answer"
                        % (port, i + 1, 1000 * (events[i + 1][0] - answered)))
    return late


def run_scenario(args, name):
    """Runs the scenario until a run holds to its table, or one differs with
    no sign of lateness, or RUNS came out late."""
    for run in range(1, RUNS + 1):
        faults, again = run_scenario_once(args, name)
        if not faults:
            return 0
        for fault in faults:
            print("%s: %s" % ("AGAIN" if again else "FAIL", fault))
        if not again:
            return 1
        print("run %d of %d to be run again, not judged wrong:\n  %s"
              % (run, RUNS, "\n  ".join(again)))
    print("FAIL: every run of %d had to be run again" % RUNS)
    return 1


def run_scenario_once(args, name):
    """One run: (the faults found, why the run is to be run again: the
    record's signs of late answers, a TLS load that one run cannot settle)."""
    scenario = SCENARIOS[name]
    wine = Wine(args)
    folder, absent = fresh_folder(args.work, name)
    for path in [args.host, args.dll] + ([args.sim] if scenario["sims"] else []):
        if not os.path.exists(path):
            raise SystemExit("FAIL: %s is missing" % path)

    sims = {}
    faults = []
    try:
        for port, options in sorted(scenario["sims"].items()):
            if options[:len(PEER)] == PEER:
                command, options = [sys.executable, os.path.abspath(__file__), "peer"], options[len(PEER):]
            else:
                command, options = [args.sim], options + ["--trace"]
            sims[port] = port_simulator(command, folder, port, options)
        mapping = {port: sims[port].link if port in sims else absent for port in PORTS}
        wine.map_ports(mapping, os.path.join(folder, "ports.reg"))

        ops = [op for op, _ in scenario["ops"]]
        dll = "Z:" + os.path.abspath(args.dll).replace("/", "\\")
        # The lines printed before the TLS DLL's load: "load 0" and one per
        # operation before it.
        tls_at = ops.index("load_tls") + 1 if "load_tls" in ops else None
        # The host checks the exports that the DLL's definition lists.
        listed = ",".join("%s:%d" % (e.decorated, e.ordinal) for e in exports(args.module_def))
        host = run_watched(wine, [wine.wine, args.host, dll, listed] + ops,
                           lambda lines: tls_at is not None and len(lines) >= tls_at,
                           scenario.get("host_limit_s", HOST_TIME_LIMIT_S))
        print("host exit %s\n%s" % (host.status, "\n".join(host.lines)))
        expected = ["load 0"] + ["%s %d" % (op.split("=")[0], result)
                                 for op, result in scenario["ops"]]
        again = []
        if tls_at is not None:
            ok, text = judge_load(wine, host, host.status == 0)
            if ok is not None:
                print(text)
                if ok is RUN_AGAIN:
                    again.append(text)
                if ok is not True:
                    faults.append(text)
        if host.stuck_in_load or host.fault_in_load():
            expected = expected[:tls_at]
        elif host.status != 0 and not (tls_at is not None and host.fault_in_load()):
            faults.append("host_test.exe exited %s: %s" % (host.status, host.errors[-2000:]))
        if host.lines != expected:
            faults.append("results differ:\n  expected %s\n  got      %s"
                          % (expected, host.lines))
    finally:
        closing = {port: sim.stop() for port, sim in sims.items()}

    for port in PORTS:
        want = [frame_of(values).hex() for values in scenario["frames"].get(port, [])]
        have = [f.hex() for f in sims[port].frames()] if port in sims else []
        if have != want:
            faults.append("COM%d frames differ:\n  expected %s\n  got      %s"
                          % (port, want, have))
        if port in sims:
            summary = re.search(r"frames: (\d+) answers: (\d+) bad: (\d+)", closing[port])
            if not summary:
                faults.append("COM%d simulator gave no closing line: %s" % (port, closing[port]))
            elif int(summary.group(3)) != 0:
                faults.append("COM%d simulator saw bad frames: %s" % (port, closing[port]))
            print("COM%d: %d frames; %s" % (port, len(have), summary.group(0) if summary else "?"))
    again += [line for port in sorted(sims) for line in late_answers(port, closing[port])]
    return faults, again


def answer_bytes(text):
    """Letters as they stand, xHH the byte HH (as the simulator reads them)."""
    return bytes(int(h, 16) if h else ord(c) for h, c in re.findall(r"x([0-9a-fA-F]{2})|(.)", text))


def run_peer(argv):
    """A controller for what the simulator does not play: bytes between frames.

    --replies: one item per frame; "A/U" answers A, then sends U unprompted
    UNPROMPTED_AFTER_S later; --then: the answer to every later frame;
    --hold-output-after N: after the Nth answer (0: from the start), holds off
    the output of the port's side (tcflow), so that no later write gets out.
    Records, links and ends as the simulator does.
    """
    parser = argparse.ArgumentParser(prog="wine_scenarios.py peer")
    parser.add_argument("--link", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--no-panel", action="store_true")
    parser.add_argument("--quiet", action="store_true")
    parser.add_argument("--replies", default="")
    parser.add_argument("--then", default="R")
    parser.add_argument("--hold-output-after", type=int, default=-1)
    args = parser.parse_args(argv)
    replies = [item.split("/", 1) for item in args.replies.split(",") if item]
    master, slave = os.openpty()
    tty.setraw(master)
    tty.setraw(slave)
    os.symlink(os.ttyname(slave), args.link)
    if args.hold_output_after == 0:
        termios.tcflow(slave, termios.TCOOFF)
    print("pty: %s" % os.ttyname(slave), flush=True)
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    pending, due, frames, answers, bad = b"", [], 0, 0, 0
    try:
        while not stop:
            timeout = max(0.0, due[0][0] - time.monotonic()) if due else 0.2
            try:
                ready = select.select([master], [], [], timeout)[0]
            except InterruptedError:
                continue
            if ready:
                pending += os.read(master, 4096)
            while len(pending) >= 45:
                frame, pending = pending[:45], pending[45:]
                frames += 1
                bad += frame[0] != 0xFD or frame[-1] != 0xFE
                with open(args.record, "a") as record:
                    record.write(frame.hex() + "\n")
                item = replies[frames - 1] if frames <= len(replies) else [args.then]
                os.write(master, answer_bytes(item[0]))
                answers += 1
                if answers == args.hold_output_after:
                    termios.tcflow(slave, termios.TCOOFF)
                if len(item) > 1:
                    due.append((time.monotonic() + UNPROMPTED_AFTER_S, answer_bytes(item[1])))
            while due and due[0][0] <= time.monotonic():
                os.write(master, due.pop(0)[1])
    finally:
        os.unlink(args.link)
        print("frames: %d answers: %d bad: %d" % (frames, answers, bad), file=sys.stderr)
    return 0


def main():
    if sys.argv[1:2] == ["peer"]:
        return run_peer(sys.argv[2:])
    parser = argparse.ArgumentParser()
    add_wine_options(parser, required=False)
    parser.add_argument("--host")
    parser.add_argument("--dll")
    parser.add_argument("--module-def")
    parser.add_argument("--sim")
    parser.add_argument("command", choices=["list", "setup", "stop", "run"])
    parser.add_argument("scenario", nargs="?", choices=sorted(SCENARIOS))
    args = parser.parse_args()
    if args.command == "list":
        print("\n".join(SCENARIOS))
        return 0
    if args.command == "setup":
        Wine(args).setup()
        return 0
    if args.command == "stop":
        Wine(args).stop()
        return 0
    return run_scenario(args, args.scenario)


if __name__ == "__main__":
    sys.exit(main())
