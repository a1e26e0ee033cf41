#!/usr/bin/env python3
"""qbx3172-ola from a DMX frame sent into a universe to its set at the
controller: sets per second, latency, order and the client's CPU.

    bench/ola_bench.py BUILD_DIR [--seconds S] [--runs N] [--controllers 1,4,16] [--results FILE]
                       [--arm-build ARCH=DIR]...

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

Then several controllers on the one olad (--controllers): for each count, as
many clients, each with a simulator of its own paced at 38400 baud, all on
universe 1 at its first address (a rig whose controllers show one scene),
while frames come at 44 Hz: each client's CPU, olad's, the latency of every
set at every controller, and sets out of order.

The small machine: the client's user-space instructions per set at 44 Hz
(callgrind, two runs of different lengths, so that start-up and shut-down
drop out), its user and system CPU per set here, and the sizes of the code
that runs (the client, the library, libola, protobuf, the C and C++
runtimes) on amd64 and, from the arm builds given with --arm-build and their
sysroots, on arm64 and armhf; from these an estimate of the share of a
Raspberry Pi 3's core that the client takes at 44 Hz, its assumptions
written beside it.
"""
import argparse
import glob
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
ap.add_argument("--controllers", default="1,4,16",
                help="counts of clients on one olad, each on a simulator of its own ('' for none)")
ap.add_argument("--results", help="write the OLA sections into this results file")
ap.add_argument("--arm-build", action="append", default=[], metavar="ARCH=DIR",
                help="a cross build (arm64, armhf) whose code sizes guide the Pi estimate")
ap.add_argument("--grind-frames", type=int, nargs=2, default=[220, 660], metavar=("SHORT", "LONG"),
                help="frames of the two callgrind runs at 44 Hz")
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
    """The CPU time of all a process's threads, to the nanosecond (the
    scheduler's run time; /proc/PID/stat counts in ticks of 10 ms)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that has just ended
    return total / 1e9


def cpu_times(pid):
    """User and system CPU seconds of a process, all its threads, in the
    ticks of /proc/PID/stat: coarse, so summed over many runs."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tick, int(fields[12]) / tick


def send_frames(rate, count, seconds, watched):
    """count frames into universe 1 at rate; {frame number: time handed to
    OLA}, and the CPU percent of one core that each pid watched took
    meanwhile."""
    cpu0, wall0 = [cpu_seconds(p) for p in watched], time.monotonic()
    r = subprocess.run([SENDER, "1", str(rate), str(count), LEVELS], capture_output=True, text=True,
                       env=plain_env(), timeout=seconds + 30)
    cpu1, wall1 = [cpu_seconds(p) for p in watched], time.monotonic()
    if r.returncode != 0:
        raise SystemExit("sender failed: " + r.stderr)
    sent = {}
    for line in r.stdout.split("\n"):
        if line:
            i, ns = line.split()
            sent[int(i)] = int(ns) / 1e9
    return sent, [100 * (b - a) / (wall1 - wall0) for a, b in zip(cpu0, cpu1)]


def sets_at(sim, before_frames, sent, count, offset):
    """What one controller got of a sender's run: its sets, the numbers of
    the distinct ones, the latency of each set's first arrival, and the sets
    that went out after a newer one."""
    # The last frame's set arrives; the sender's linger covers the wire.
    # The scene from before the run (as olad gives it to a client that has
    # just registered) and its refreshes are no sets of it: a set counts
    # when its number is one of the run's frames and it came after that
    # frame was sent.
    got = [(t, f) for t, f in trace_frames(sim)[before_frames:]
           if f != ZERO_FRAME and frame_number(f) in sent
           and offset + t >= sent[frame_number(f)]]
    numbers = [frame_number(f) for _, f in got]
    assert numbers and numbers[-1] == count - 1, "the last frame never arrived"
    latencies, seen = [], set()
    for (t, _), n in zip(got, numbers):
        if n in seen:
            continue  # a refresh of a set already there
        seen.add(n)
        latencies.append(offset + t + FRAME_WIRE_S - sent[n])
    out_of_order = sum(1 for a, b in zip(numbers, numbers[1:]) if b < a)
    return got, seen, latencies, out_of_order


def run_rate(sim, client, rate, seconds, offset):
    count = int(rate * seconds)
    before_frames = len(trace_frames(sim))
    sent, (cpu,) = send_frames(rate, count, seconds, [client.proc.pid])
    got, seen, latencies, out_of_order = sets_at(sim, before_frames, sent, count, offset)
    # Sets out while frames come faster than the wire: from the first set of
    # the run to the set of its last frame.
    span = got[-1][0] - got[0][0]
    rate_out = (len(got) - 1) / span if span > 0 else 0.0
    return {
        "rate": rate, "frames": count, "sets": len(got), "distinct": len(seen),
        "rate_out": rate_out, "out_of_order": out_of_order,
        "p50": percentile(latencies, 50), "p99": percentile(latencies, 99),
        "max": max(latencies), "cpu_percent": cpu,
    }


CONTROLLER_RATE = 44


def run_controllers(workdir, olad, n, runs, seconds, procs):
    """n clients on olad, each on a simulator of its own; runs of frames at
    44 Hz. Per run: CPU per controller, olad's CPU, the latencies of all
    sets at all controllers, the worst controller's p99, sets out of order."""
    sims, offsets, clients = [], [], []
    for k in range(n):
        sim = Simulator(workdir, "multi%d-%d" % (n, k), ["--baud", str(BAUD), "--trace"],
                        link=os.path.join(workdir, "multi%d-%d.tty" % (n, k)))
        procs.append(sim.kill)
        sims.append(sim)
        offsets.append(calibrate(sim)[0])
    for k, sim in enumerate(sims):
        client = Client(workdir, sim.path, ["--levels", LEVELS], name="client%d-%d" % (n, k))
        procs.append(client.kill)
        clients.append(client)
    wait_for(lambda: all("connected to olad" in c.out() for c in clients)
             and all(len(trace_frames(s)) >= 22 for s in sims), 30,
             "%d clients' probes and registrations" % n)
    count = int(CONTROLLER_RATE * seconds)
    results = []
    for _ in range(runs):
        before = [len(trace_frames(s)) for s in sims]
        sent, cpus = send_frames(CONTROLLER_RATE, count, seconds,
                                 [c.proc.pid for c in clients] + [olad.proc.pid])
        latencies, worst, out_of_order, sets = [], 0.0, 0, 0
        for sim, b, offset in zip(sims, before, offsets):
            _, seen, lat, ooo = sets_at(sim, b, sent, count, offset)
            latencies += lat
            worst = max(worst, percentile(lat, 99))
            out_of_order += ooo
            sets += len(seen)
        results.append({
            "client_cpu": sum(cpus[:n]) / n, "olad_cpu": cpus[n],
            "p50": percentile(latencies, 50), "p99": percentile(latencies, 99),
            "worst_p99": worst, "max": max(latencies), "sets": sets / (n * count),
            "out_of_order": out_of_order,
        })
        time.sleep(0.5)
    # All told to stop at once: each ends within its own stop poll.
    for c in clients:
        c.proc.terminate()
    for c in clients:
        assert c.stop() == 0, c.err()
        assert c.refused() == "", "the client opened the machine's own serial ports"
    for sim in sims:
        sim.stop()
    return results


class Profiled:
    """What Client starts the client behind (as a host's prefix): callgrind,
    counting user-space instructions of every thread."""

    def __init__(self, out):
        self.prefix = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out]


def grind_run(workdir, sim, frames):
    """The instructions of one whole run of the client under callgrind, in
    which the sender sends frames frames at 44 Hz after the client's probe
    and registration."""
    out = os.path.join(workdir, "callgrind.%d" % frames)
    before = len(trace_frames(sim))
    client = Client(workdir, sim.path, ["--levels", LEVELS], name="grind%d" % frames,
                    host=Profiled(out))
    try:
        wait_for(lambda: "connected to olad" in client.out() and len(trace_frames(sim)) >= before + 2,
                 120, "the probe and registration of the client under callgrind")
        r = subprocess.run([SENDER, "1", "44", str(frames), LEVELS], capture_output=True,
                           text=True, env=plain_env(), timeout=frames / 44 + 60)
        if r.returncode != 0:
            raise SystemExit("sender failed: " + r.stderr)
        wait_for(lambda: frame_number(trace_frames(sim)[-1][1]) == frames - 1, 60,
                 "the last set of the run under callgrind")
    finally:
        rc = client.stop()
    assert rc == 0, client.err()
    with open(out) as f:
        totals = re.search(r"^(?:totals|summary): (\d+)", f.read(), re.M)
    assert totals, "no totals in " + out
    return int(totals.group(1))


def instructions_per_set(workdir, sim):
    short, long_ = args.grind_frames
    return (grind_run(workdir, sim, long_) - grind_run(workdir, sim, short)) / (long_ - short)


def text_size(path):
    """The size of an ELF file's .text, in bytes (readelf reads any machine's)."""
    sections = subprocess.run(["readelf", "-S", "-W", path], capture_output=True, text=True,
                              check=True).stdout
    m = re.search(r"\]\s+\.text\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)", sections)
    assert m, "no .text in " + path
    return int(m.group(1), 16)


def running_code():
    """The client, the library and the shared libraries the client loads
    here: {name: path} by file name (sonames for the system's)."""
    client = os.environ["QBX3172_TEST_OLA"]
    code = {"qbx3172-ola": client, "libqbx3172.so": os.environ["QBX3172_TEST_LIBRARY"]}
    ldd = subprocess.run(["ldd", client], capture_output=True, text=True, check=True).stdout
    for soname, path in re.findall(r"^\s*(\S+) => (/\S+)", ldd, re.M):
        code[soname] = path
    return code


def code_sizes():
    """.text bytes of that code on amd64 and on each arm build given:
    {arch: (bytes, the files counted)}."""
    here = running_code()
    sizes = {"amd64": (sum(text_size(p) for p in here.values()), sorted(here))}
    for item in args.arm_build:
        arch, _, folder = item.partition("=")
        folder = os.path.abspath(folder)
        sysroot = os.path.join(os.path.dirname(folder), "sysroot", arch)
        files = {"qbx3172-ola": os.path.join(folder, "tools/ola/qbx3172-ola"),
                 "libqbx3172.so": os.path.join(folder, "platform/posix/libqbx3172.so")}
        for soname in here:
            if soname in files:
                continue
            found = glob.glob(os.path.join(sysroot, "usr/lib/*-linux-gnu*", soname))
            assert found, "%s of %s is not in %s" % (soname, arch, sysroot)
            files[soname] = found[0]
        sizes[arch] = (sum(text_size(p) for p in files.values()), sorted(files))
    return sizes


def this_cpu():
    with open("/proc/cpuinfo") as f:
        info = f.read()
    model = re.search(r"^model name\s*:\s*(.+)$", info, re.M)
    mhz = re.search(r"^cpu MHz\s*:\s*([0-9.]+)$", info, re.M)
    return (model.group(1).strip() if model else "?"), (float(mhz.group(1)) if mhz else None)


# A Raspberry Pi 3 Model B: four Cortex-A53 cores at 1.2 GHz, in order, two
# instructions a cycle at best. The ranges are the estimate's assumptions.
PI_HZ = 1.2e9
PI_IPC = (1.0, 0.5)        # instructions a cycle on this code: branchy, parsing, calls
PI_SLOWER = (6, 10)  # the time an A53 core takes for what this machine's core does in 1


def pi_section(pi, frames, user_s, sys_s, now):
    """The estimate of a Pi 3's share, and what it rests on. frames, user_s,
    sys_s: the frames of all the runs at 44 Hz and the client's CPU in them."""
    per_set = pi["instructions"]
    sizes = pi["sizes"]
    user_us = 1e6 * user_s / frames
    sys_us = 1e6 * sys_s / frames
    model, mhz = this_cpu()
    ipc_here = per_set / (user_us * 1e-6 * mhz * 1e6) if mhz and user_us else None
    fast, slow = PI_SLOWER

    def share(us_per_set):
        return 100 * 44 * us_per_set * 1e-6

    lines = ["## On a Raspberry Pi 3 (an estimate)", "",
             "%s; bench/ola_bench.py. " % now + "callgrind does not run under qemu-user here, so the count is this machine's: "
             "qbx3172-ola under callgrind at 44 Hz, %d and %d frames, the difference of the two "
             "runs' user-space instructions (every thread) divided by the difference of their "
             "frames: **%.0f instructions per set**, OLA's receiving and protobuf included. "
             "Its CPU per set at 44 Hz here (%s, %s), over all %d frames of the runs at 44 Hz in qbx3172-ola's section: "
             "user %.1f µs, system %.1f µs%s." % (
                 args.grind_frames[0], args.grind_frames[1], per_set, model,
                 "%.0f MHz" % mhz if mhz else "clock not known", frames, user_us, sys_us,
                 "; so %.2f instructions a cycle here: at 44 Hz each set starts on cold caches"
                 % ipc_here if ipc_here else ""),
             "", "| code that runs (.text of %s) | bytes | / amd64 |" % ", ".join(sizes["amd64"][1]),
             "|---|---|---|"]
    base = sizes["amd64"][0]
    for arch in sorted(sizes, key=lambda a: (a != "amd64", a)):
        lines.append("| %s | %d | %.2f |" % (arch, sizes[arch][0], sizes[arch][0] / base))
    arm = sorted(a for a in sizes if a != "amd64")
    lines += ["", "| way of estimating | packages | µs per set on the Pi | share of one Pi 3 core at 44 Hz |",
              "|---|---|---|---|"]
    for arch in arm:
        instructions = per_set * sizes[arch][0] / base
        low = instructions / (PI_IPC[0] * PI_HZ) * 1e6 + sys_us * fast
        high = instructions / (PI_IPC[1] * PI_HZ) * 1e6 + sys_us * slow
        lines.append("| %.0f instructions (the count × the size ratio) at %.1f–%.1f a cycle, "
                     "and the system time × %d–%d | %s | %.0f–%.0f | %.1f–%.1f %% |" % (
                         instructions, PI_IPC[0], PI_IPC[1], fast, slow, arch, low, high,
                         share(low), share(high)))
    low, high = (user_us + sys_us) * fast, (user_us + sys_us) * slow
    lines.append("| this machine's whole CPU time per set × %d–%d | either | %.0f–%.0f | "
                 "%.1f–%.1f %% |" % (fast, slow, low, high, share(low), share(high)))
    if not arm:
        lines += ["", "No arm build was given (--arm-build): no size ratio."]
    lines += ["", "Assumptions: a Pi 3 Model B, whose Cortex-A53 cores run at %.1f GHz, in order, "
              "two instructions a cycle at best (a Pi 3 B+ runs at 1.4 GHz); it runs this code at "
              "%.1f to %.1f instructions a cycle; the arm code needs as many instructions per set "
              "as its size says against amd64's (a guide only: fixed-length arm64 and Thumb-2 "
              "instructions against x86's of varying length); one of its cores does what this "
              "machine's does in %d to %d times the time, in the kernel too (the pty or the USB "
              "adapter's driver, the socket to olad, the wake-ups). The first way trusts the "
              "count; the second, which sees the cold caches that the count cannot, is the "
              "safer. Neither is a measurement on a Pi." % (
                  PI_HZ / 1e9, PI_IPC[0], PI_IPC[1], fast, slow)]
    return "\n".join(lines) + "\n"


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


def controllers_section(results, now):
    """The section of several controllers on one olad: results[n] the runs
    with n controllers."""
    ms = 1000
    frame_ms = FRAME_WIRE_S * ms
    counts = sorted(results)
    fig = {n: {k: Figure([r[k] for r in results[n]],
                         ms if k in ("p50", "p99", "worst_p99", "max") else 1,
                         "%.3f" if k == "sets" else "%.2f")
               for k in results[n][0]} for n in counts}
    out_of_order = sum(r["out_of_order"] for n in counts for r in results[n])
    flat = fig[counts[-1]]["client_cpu"].median / max(fig[counts[0]]["client_cpu"].median, 1e-9)
    rows = [("client CPU per controller, %d / %d controllers" % (counts[-1], counts[0]),
             "%.2f" % flat, "≤ 1.5 (flat)", flat <= 1.5)]
    for n in counts:
        rows.append(("latency p99, %d controller%s, ms" % (n, "s" if n > 1 else ""),
                     str(fig[n]["p99"]), "≤ %.2f (a frame's wire time + 2)" % (frame_ms + 2),
                     fig[n]["p99"].median <= frame_ms + 2))
    rows.append(("sets out of order, all runs", "%d" % out_of_order, "0", out_of_order == 0))
    lines = ["## Several controllers on one olad", "",
             "%s; bench/ola_bench.py: %s clients of one olad 0.10.9, each on a simulator "
             "of its own paced at %d baud, all on universe 1 at its first address; frames sent "
             "at %d Hz for %g s, %d runs a count; medians, (min–max) in brackets. Load average "
             "before the runs: %.2f (%d cores)."
             % (now, ", ".join(str(n) for n in counts), BAUD, CONTROLLER_RATE, args.seconds,
                args.runs, LOAD_BEFORE, os.cpu_count()),
             "", "| figure | measured | target | met |", "|---|---|---|---|"]
    lines += ["| %s | %s | %s | %s |" % (a, b, c, "–" if ok is None else "yes" if ok else "**no**")
              for a, b, c, ok in rows]
    lines += ["", "| controllers | client CPU per controller, % of one core | olad CPU, % of one core "
              "| latency p50 ms | latency p99 ms | worst controller's p99 ms | latency max ms "
              "| distinct sets / frames sent, each controller |",
              "|---|---|---|---|---|---|---|---|"]
    for n in counts:
        f = fig[n]
        lines.append("| %d | %s | %s | %s | %s | %s | %s | %s |" % (
            n, f["client_cpu"], f["olad_cpu"], f["p50"], f["p99"], f["worst_p99"], f["max"],
            f["sets"]))
    lines += ["", "Latency as above, at every controller: each simulator's clock is placed on "
              "the sender's by calibration frames of its own. The p99 is over the sets of all "
              "controllers of a run; the worst controller's p99 beside it."]
    return "\n".join(lines) + "\n"


def write_section(path, text, heading="## qbx3172-ola"):
    old = open(path).read() if os.path.exists(path) else ""
    start = old.find(heading + "\n")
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
        split44 = [0.0, 0.0]  # the client's user and system CPU in the runs at 44 Hz
        for _ in range(args.runs):
            for rate in results:
                before = cpu_times(client.proc.pid)
                results[rate].append(run_rate(sim, client, rate, args.seconds, offset))
                if rate == 44:
                    split44 = [t + b - a for t, a, b in zip(split44, before, cpu_times(client.proc.pid))]
                time.sleep(0.5)
        assert client.stop() == 0, client.err()
        assert client.refused() == "", "the client opened the machine's own serial ports"
        now = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
        text = section(results, spreads, now)
        print(text)
        if args.results:
            write_section(args.results, text)
        if shutil.which("valgrind"):
            pi = {"instructions": instructions_per_set(workdir, sim), "sizes": code_sizes()}
            text = pi_section(pi, sum(r["frames"] for r in results[44]), split44[0], split44[1],
                              time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()))
            print(text)
            if args.results:
                write_section(args.results, text, "## On a Raspberry Pi 3 (an estimate)")
        else:
            print("ola_bench: valgrind is not installed: no instructions per set, no Pi estimate")
        counts = [int(n) for n in args.controllers.split(",") if n.strip()]
        if counts:
            several = {n: run_controllers(workdir, olad, n, args.runs, args.seconds, procs)
                       for n in counts}
            text = controllers_section(several, time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()))
            print(text)
            if args.results:
                write_section(args.results, text, "## Several controllers on one olad")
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
