#!/usr/bin/env python3
"""qbx3172-ola from a DMX frame sent into a universe to its set at the
controller: sets per second, latency, order and the client's CPU.

    bench/ola_bench.py BUILD_DIR [--seconds S] [--runs N] [--results FILE]

Runs, like the OLA test, inside a network namespace of its own (olad never
runs on the machine's own network): olad, the client, the simulator paced at
38400 baud with --trace, and qbx3172-bench-ola-sender, which sends frames at
44 Hz, then at 200 Hz, and prints each frame's CLOCK_MONOTONIC time. The
client scales the levels (--levels scale, its default), and the sender picks
the DMX levels that it scales to the frame's number.

Latency: the simulator's trace stamps each frame when it has read it, on
CLOCK_MONOTONIC, counted from the simulator's start. Before the client opens
the port, this script writes calibration frames to the simulator's pty and
notes the time before each write; the largest (time before the write - trace
stamp) places the simulator's start on the script's clock, to within the
pty's delivery time. A pty delivers a frame at once, where a line at 38400
baud would take 45 bytes x 10 bits; that wire time is added, so a set counts
as arrived when its last byte would have.
"""
import argparse
import os
import re
import shutil
import subprocess
import tempfile
import termios
import time
import tty

here = os.path.dirname(os.path.abspath(__file__))
source = os.path.dirname(here)
ap = argparse.ArgumentParser()
ap.add_argument("build")
ap.add_argument("--seconds", type=float, default=10.0, help="length of each rate's run")
ap.add_argument("--runs", type=int, default=5, help="runs of each rate; medians are shown")
ap.add_argument("--results", help="write the OLA section into this results file")
args = ap.parse_args()
build = os.path.abspath(args.build)

os.environ.setdefault("QBX3172_SOURCE_DIR", source)
os.environ.setdefault("QBX3172_TEST_LIBRARY", os.path.join(build, "platform/posix/libqbx3172.so"))
os.environ.setdefault("QBX3172_TEST_SIM", os.path.join(build, "tools/qbx3172-sim"))
os.environ.setdefault("QBX3172_TEST_OLA", os.path.join(build, "tools/ola/qbx3172-ola"))
# The client could fall back to /dev/ttyS*: it runs with the open() guard.
os.environ.setdefault("QBX3172_TEST_OPEN_GUARD",
                      os.path.join(build, "tests/support/libqbx3172_open_guard.so"))
# PYTHONPATH holds tests/support/python (bench/run.sh, CMake).
from ola_harness import Client, Olad, OladUser, enter_namespace, plain_env  # noqa: E402
from polling import wait_for  # noqa: E402
from simulator import Simulator  # noqa: E402
from wire import LIGHTS, ZERO_FRAME, values_of_frame  # noqa: E402

SENDER = os.path.join(build, "bench", "qbx3172-bench-ola-sender")
LEVELS = "scale"
BAUD = 38400
BITS_PER_BYTE = 10
FRAME_WIRE_S = (LIGHTS + 2) * BITS_PER_BYTE / BAUD
EXCHANGE_WIRE_S = (LIGHTS + 3) * BITS_PER_BYTE / BAUD  # the frame and its answer
WIRE_LIMIT = 1 / EXCHANGE_WIRE_S
TRACE = re.compile(r"^\[\s*([0-9.]+)\] frame \d+: ([0-9a-f]+)$")


def trace_frames(sim):
    with open(sim.errors) as f:
        return [(float(m.group(1)), bytes.fromhex(m.group(2)))
                for m in map(TRACE.match, f.read().splitlines()) if m]


def calibrate(sim, count=20):
    """The simulator's start on this clock, from frames written to its pty."""
    fd = os.open(sim.path, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    termios.tcflush(fd, termios.TCIOFLUSH)
    written = []
    try:
        for i in range(count):
            frame = bytes([ZERO_FRAME[0]] + [(i + 1) % 200] * LIGHTS + [ZERO_FRAME[-1]])
            written.append((time.monotonic(), frame))
            os.write(fd, frame)
            os.read(fd, 16)  # the answer, paced
    finally:
        os.close(fd)
    wait_for(lambda: len(trace_frames(sim)) >= count, 5, "the calibration frames")
    stamps = trace_frames(sim)[:count]
    assert [f for _, f in stamps] == [f for _, f in written], "calibration frames garbled"
    offsets = [w - t for (w, _), (t, _) in zip(written, stamps)]
    return max(offsets), max(offsets) - min(offsets)


def frame_number(frame):
    lights = values_of_frame(frame)
    return lights[0] * 200 + lights[1]


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_rate(sim, client, rate, seconds, offset):
    count = int(rate * seconds)
    before_frames = len(trace_frames(sim))
    cpu0, wall0 = cpu_seconds(client.proc.pid), time.monotonic()
    r = subprocess.run([SENDER, "1", str(rate), str(count), LEVELS], capture_output=True, text=True,
                       env=plain_env(), timeout=seconds + 30)
    cpu1, wall1 = cpu_seconds(client.proc.pid), time.monotonic()
    if r.returncode != 0:
        raise SystemExit("sender failed: " + r.stderr)
    sent = {}
    for line in r.stdout.split("\n"):
        if line:
            i, ns = line.split()
            sent[int(i)] = int(ns) / 1e9
    # The last frame's set arrives; the sender's linger covers the wire.
    got = trace_frames(sim)[before_frames:]
    numbers = [frame_number(f) for _, f in got]
    assert numbers and numbers[-1] == count - 1, "the last frame never arrived"
    out_of_order = sum(1 for a, b in zip(numbers, numbers[1:]) if b < a)
    latencies, seen = [], set()
    for (t, _), n in zip(got, numbers):
        if n in seen:
            continue  # a refresh of a set already there
        seen.add(n)
        latencies.append(offset + t + FRAME_WIRE_S - sent[n])
    # Sets out while frames come faster than the wire: from the first set of
    # the run to the set of its last frame.
    span = got[-1][0] - got[0][0]
    rate_out = (len(got) - 1) / span if span > 0 else 0.0
    return {
        "rate": rate, "frames": count, "sets": len(got), "distinct": len(seen),
        "rate_out": rate_out, "out_of_order": out_of_order,
        "p50": percentile(latencies, 50), "p99": percentile(latencies, 99),
        "max": max(latencies), "cpu_percent": 100 * (cpu1 - cpu0) / (wall1 - wall0),
    }


class Figure:
    """A figure over the runs: its median, with (min–max) when they differ."""

    def __init__(self, values, scale=1.0, fmt="%.2f"):
        v = sorted(x * scale for x in values)
        self.median, self.low, self.high, self.fmt = v[len(v) // 2], v[0], v[-1], fmt

    def __str__(self):
        text = self.fmt % self.median
        if len(set([self.low, self.high])) > 1:
            text += " (%s–%s)" % (self.fmt % self.low, self.fmt % self.high)
        return text


def section(results, spreads, now):
    ms = 1000
    def figures(runs):
        return {k: Figure([r[k] for r in runs], ms if k in ("p50", "p99", "max") else 1,
                          "%d" if k in ("rate", "frames", "sets", "distinct") else "%.2f")
                for k in runs[0]}
    r44, r200 = figures(results[44]), figures(results[200])
    out_of_order = sum(r["out_of_order"] for rate in results for r in results[rate])
    frame_ms = FRAME_WIRE_S * ms
    rows = [
        ("sets/s out, frames at 200 Hz (faster than the wire)", str(r200["rate_out"]),
         "≥ %.2f (0.97 of %.2f)" % (0.97 * WIRE_LIMIT, WIRE_LIMIT),
         r200["rate_out"].median >= 0.97 * WIRE_LIMIT),
        ("sets/s out / wire limit", str(Figure([r["rate_out"] for r in results[200]],
                                               1 / WIRE_LIMIT, "%.3f")), "≥ 0.97",
         r200["rate_out"].median / WIRE_LIMIT >= 0.97),
        ("latency p50, 44 Hz, ms", str(r44["p50"]), "–", None),
        ("latency p99, 44 Hz, ms", str(r44["p99"]),
         "≤ %.2f (a frame's wire time + 2)" % (frame_ms + 2), r44["p99"].median <= frame_ms + 2),
        ("latency p50, 200 Hz, ms", str(r200["p50"]), "–", None),
        ("latency p99, 200 Hz, ms", str(r200["p99"]),
         "≤ %.2f (two frames' wire time + 2)" % (2 * frame_ms + 2),
         r200["p99"].median <= 2 * frame_ms + 2),
        ("sets out of order, all runs", "%d" % out_of_order, "0", out_of_order == 0),
        ("client CPU at 44 Hz, % of one core", str(r44["cpu_percent"]), "≤ 2",
         r44["cpu_percent"].median <= 2),
    ]
    lines = ["## qbx3172-ola", "",
             "%s; bench/ola_bench.py: olad 0.10.9, qbx3172-ola (--levels %s) and the simulator paced at %d baud, "
             "in a network namespace of the benchmark's own; frames sent by "
             "qbx3172-bench-ola-sender (OLA's streaming client) for %g s at each rate, %d runs; "
             "medians, (min–max) in brackets. Load average before the runs: %.2f (%d cores)."
             % (now, LEVELS, BAUD, args.seconds, args.runs, LOAD_BEFORE, os.cpu_count()), "",
             "| figure | measured | target | met |", "|---|---|---|---|"]
    lines += ["| %s | %s | %s | %s |" % (a, b, c, "–" if ok is None else "yes" if ok else "**no**")
              for a, b, c, ok in rows]
    lines += ["", "| rate | frames sent | sets out | distinct sets | latency max ms | client CPU % |",
              "|---|---|---|---|---|---|"]
    for r in (r44, r200):
        lines.append("| %d Hz | %s | %s | %s | %s | %s |" % (
            r["rate"].median, r["frames"], r["sets"], r["distinct"], r["max"], r["cpu_percent"]))
    lines += ["",
              "Latency is measured on CLOCK_MONOTONIC, from the moment before the sender hands a "
              "frame to OLA's streaming client to the moment the last byte of its set would have "
              "arrived at 38400 baud: the simulator's trace stamp of the set (it reads the frame "
              "from its pty at once) plus the frame's wire time, %.2f ms. The trace counts from "
              "the simulator's start; calibration frames written to its pty before the client "
              "opened it place that start on the sender's clock (the spread of their offsets: %s ms). Only the "
              "first arrival of each set counts; frames replaced before they went out have no "
              "latency. Sets/s: sets the simulator read from the first to the last of the 200 Hz "
              "run; the wire limit is one 45-byte frame and its one-byte answer, %.2f ms, "
              "%.2f sets/s." % (frame_ms, Figure(spreads, ms, "%.3f"), EXCHANGE_WIRE_S * ms, WIRE_LIMIT)]
    return "\n".join(lines) + "\n"


def write_section(path, text):
    old = open(path).read() if os.path.exists(path) else ""
    start = old.find("## qbx3172-ola")
    if start >= 0:
        end = old.find("\n## ", start + 1)
        old = old[:start] + (old[end + 1:] if end >= 0 else "")
    with open(path, "w") as f:
        f.write(old.rstrip("\n") + "\n\n" + text)


LOAD_BEFORE = os.getloadavg()[0]


def main():
    enter_namespace()
    if not os.path.exists(os.environ["QBX3172_TEST_OPEN_GUARD"]):
        raise SystemExit("ola_bench: the open() guard is not built: "
                         + os.environ["QBX3172_TEST_OPEN_GUARD"])
    user = OladUser()
    workdir = tempfile.mkdtemp(prefix="qbx3172-ola-bench-")
    os.chmod(workdir, 0o755)
    procs = []
    try:
        olad = Olad(workdir, user)
        procs.append(olad.stop)
        sim = Simulator(workdir, "sim", ["--baud", str(BAUD), "--trace"],
                  link=os.path.join(workdir, "sim.tty"))
        procs.append(sim.kill)
        offset, spread = calibrate(sim)
        spreads = [spread]
        client = Client(workdir, sim.path, ["--levels", LEVELS])
        procs.append(client.kill)
        wait_for(lambda: "connected to olad" in client.out() and len(trace_frames(sim)) >= 22,
                 20, "the client's probe and registration")
        results = {44: [], 200: []}
        for _ in range(args.runs):
            for rate in results:
                results[rate].append(run_rate(sim, client, rate, args.seconds, offset))
                time.sleep(0.5)
        assert client.stop() == 0, client.err()
        assert client.refused() == "", "the client opened the machine's own serial ports"
        now = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
        text = section(results, spreads, now)
        print(text)
        if args.results:
            write_section(args.results, text)
    finally:
        for fn in reversed(procs):
            try:
                fn()
            except Exception:
                pass
        shutil.rmtree(workdir, ignore_errors=True)
        user.remove()


if __name__ == "__main__":
    main()
