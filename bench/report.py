#!/usr/bin/python3
"""Turns the raw lines of bench/run.sh into the table (printed and written as
Markdown), the verdict on each target and the plot."""
import argparse
import datetime
import os
import platform
import re
import statistics
import subprocess
import sys

WIRE_LIMIT = 38400 / (46 * 10)  # sets/s: 45-byte frame + 1-byte answer, 10 bits a byte
ADAPTER_TIMERS_MS = (16, 1)  # the FTDI driver's default latency timer, and its low-latency mode
WHO = ["library", "bare", "stepwise", "pyserial"]
LABEL = {"library": "library (C API)", "bare": "bare termios", "stepwise": "bare, a call per step",
         "pyserial": "pyserial"}


def parse_raw(path):
    rows = []
    for line in open(path):
        parts = line.split()
        if len(parts) < 3:
            continue
        kv = {}
        for item in parts[3:]:
            k, _, v = item.partition("=")
            kv[k] = float(v)
        rows.append((parts[0], parts[1], int(parts[2]), kv))
    return rows


def runs(rows, figure, who):
    return {run: kv for f, w, run, kv in rows if f == figure and w == who}


class Stat:
    def __init__(self, values):
        self.values = list(values)
        self.med = statistics.median(self.values) if self.values else float("nan")
        self.lo = min(self.values) if self.values else float("nan")
        self.hi = max(self.values) if self.values else float("nan")

    def fmt(self, number_format):
        if not self.values:
            return "n/a"
        if len(self.values) == 1:
            return format(self.med, number_format)
        return "%s (%s–%s)" % (format(self.med, number_format), format(self.lo, number_format), format(self.hi, number_format))


def rate(kv):
    return kv["sets"] / kv["seconds"]


def cpu_per_set(kv):
    return (kv["user_us"] + kv["sys_us"]) / kv["sets"]


def cpu_ms_per_s(kv):
    return (kv["user_us"] + kv["sys_us"]) / 1000 / kv["seconds"]


def paired(rows, figure, fn, a, b):
    """Ratio fn(a)/fn(b) taken run by run: each pair ran side by side."""
    ra, rb = runs(rows, figure, a), runs(rows, figure, b)
    return Stat(fn(ra[r]) / fn(rb[r]) for r in sorted(ra) if r in rb)


def strace_counts(path):
    counts = {}
    if not os.path.exists(path):
        return counts
    for line in open(path):
        t = line.split()
        if len(t) in (5, 6) and re.match(r"^[\d.]+$", t[0]) and t[-1] != "total":
            counts[t[-1]] = int(t[3])
    return counts


def strace_per_set(directory, who, sets):
    one = strace_counts(os.path.join(directory, "strace.%s.%d" % (who, sets)))
    two = strace_counts(os.path.join(directory, "strace.%s.%d" % (who, 2 * sets)))
    per = {}
    for name in set(one) | set(two):
        d = (two.get(name, 0) - one.get(name, 0)) / sets
        if d >= 0.05:
            per[name] = d
    return per


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--raw", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--plot")
    ap.add_argument("--strace-dir")
    ap.add_argument("--strace-sets", type=int, default=0)
    ap.add_argument("--commit", default="unknown")
    a = ap.parse_args()
    rows = parse_raw(a.raw)

    st = {}
    for who in WHO:
        st[who] = {
            "rate": Stat(rate(kv) for kv in runs(rows, "rate", who).values()),
            "cpu": Stat(cpu_per_set(kv) for kv in runs(rows, "rate", who).values()),
            "paced": Stat(rate(kv) for kv in runs(rows, "paced", who).values()),
            "paced_cpu": Stat(cpu_per_set(kv) for kv in runs(rows, "paced", who).values()),
        }
        st[who]["rate_sim"] = Stat(rate(kv) for kv in runs(rows, "rate_sim", who).values())
        st[who]["cpu_sim"] = Stat(cpu_per_set(kv) for kv in runs(rows, "rate_sim", who).values())
        st[who]["paced_sim"] = Stat(rate(kv) for kv in runs(rows, "paced_sim", who).values())
        st[who]["paced_wire"] = Stat(v / WIRE_LIMIT for v in st[who]["paced"].values)
        ins = runs(rows, "instructions", who)
        st[who]["ins"] = Stat(kv["instructions"] / kv["sets"] for kv in ins.values() if "instructions" in kv)
        st[who]["sys"] = {}
        if a.strace_dir and a.strace_sets:
            st[who]["sys"] = strace_per_set(a.strace_dir, who, a.strace_sets)

    rate_lb = paired(rows, "rate", rate, "library", "bare")
    rate_lp = paired(rows, "rate", rate, "library", "pyserial")
    cpu_lb = paired(rows, "rate", cpu_per_set, "library", "bare")
    cpu_lp = paired(rows, "rate", cpu_per_set, "library", "pyserial")
    rate_ls = paired(rows, "rate", rate, "library", "stepwise")
    rate_pb = paired(rows, "rate", rate, "pyserial", "bare")
    cpu_ls = paired(rows, "rate", cpu_per_set, "library", "stepwise")
    paced_lb = paired(rows, "paced", rate, "library", "bare")
    silent_set = runs(rows, "silent_set", "library").values()
    silent_probe = runs(rows, "probe_silent", "library").values()
    wait_set = Stat(cpu_ms_per_s(kv) for kv in silent_set)
    wait_probe = Stat(cpu_ms_per_s(kv) for kv in silent_probe)

    cores = os.cpu_count()
    cpu_model = ""
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu_model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    out = []
    w = out.append
    w("# Benchmark results")
    w("")
    w("%s; %d cores%s; Linux %s; commit %s. Medians of the runs, (min–max) in brackets; "
      "ratios are taken run by run, each pair side by side on the same peer." %
      (now, cores, " (%s)" % cpu_model if cpu_model else "", platform.release(), a.commit))
    w("")
    w("## Contenders")
    w("")
    w("| | %s |" % " | ".join(LABEL[x] for x in WHO))
    w("|---|%s" % ("---|" * len(WHO)))
    w("| sets/s, immediate R | %s |" % " | ".join(st[x]["rate"].fmt(".0f") for x in WHO))
    w("| CPU µs per set (user+sys), immediate R | %s |" % " | ".join(st[x]["cpu"].fmt(".1f") for x in WHO))
    w("| sets/s, paced at 38400 baud | %s |" % " | ".join(st[x]["paced"].fmt(".2f") for x in WHO))
    w("| paced / wire limit %.2f sets/s | %s |" % (WIRE_LIMIT, " | ".join(st[x]["paced_wire"].fmt(".3f") for x in WHO)))
    w("| CPU µs per set, paced | %s |" % " | ".join(st[x]["paced_cpu"].fmt(".1f") for x in WHO))
    if st["library"]["rate_sim"].values:
        w("| sets/s, immediate R, simulator answering | %s |" % " | ".join(st[x]["rate_sim"].fmt(".0f") for x in WHO))
        w("| CPU µs per set, simulator answering | %s |" % " | ".join(st[x]["cpu_sim"].fmt(".1f") for x in WHO))
        w("| sets/s, paced at 38400 baud, simulator answering | %s |" % " | ".join(st[x]["paced_sim"].fmt(".2f") for x in WHO))
    w("| system calls per set | %s |" % " | ".join(
        ("%.1f" % sum(st[x]["sys"].values())) if st[x]["sys"] else "n/a" for x in WHO))
    w("| instructions per set (callgrind, user space) | %s |" % " | ".join(
        st[x]["ins"].fmt(".0f") if st[x]["ins"].values else "–" for x in WHO))
    w("")
    if any(st[x]["sys"] for x in WHO):
        w("System calls per set, by call (strace -c, difference of two run lengths):")
        w("")
        for x in WHO:
            calls = ", ".join("%s %.1f" % (k, v) for k, v in sorted(st[x]["sys"].items(), key=lambda kv: -kv[1]))
            w("- %s: %s" % (LABEL[x], calls or "n/a"))
        w("")

    targets = [
        ("exchange rate, library / bare", rate_lb, ".3f", "≥ 0.95", rate_lb.med >= 0.95),
        ("exchange rate, library / pyserial", rate_lp, ".3f", "–", None),
        ("exchange rate, library / bare with a call per step", rate_ls, ".3f", "–", None),
        ("exchange rate, pyserial / bare", rate_pb, ".3f", "–", None),
        ("CPU per set, library / bare", cpu_lb, ".2f", "≤ 1.5", cpu_lb.med <= 1.5),
        ("CPU per set, library / pyserial", cpu_lp, ".2f", "< 1", cpu_lp.med < 1),
        ("CPU per set, library / bare with a call per step", cpu_ls, ".2f", "–", None),
        ("paced rate, library / bare", paced_lb, ".3f", "≥ 0.99", paced_lb.med >= 0.99),
        ("paced rate, library / wire limit", st["library"]["paced_wire"], ".3f", "–", None),
        ("CPU ms per s, set on a silent line", wait_set, ".3f", "≤ 1", wait_set.med <= 1),
        ("CPU ms per s, probe of a silent port", wait_probe, ".3f", "≤ 1", wait_probe.med <= 1),
    ]
    w("## Targets")
    w("")
    w("| figure | measured | target | met |")
    w("|---|---|---|---|")
    for name, s, number_format, target, ok in targets:
        verdict = "–" if ok is None else ("yes" if ok and s.values else "**no**")
        w("| %s | %s | %s | %s |" % (name, s.fmt(number_format), target, verdict))
    w("")

    sys_of = {x: sum(st[x]["sys"].values()) for x in WHO if st[x]["sys"]}
    if ("library" in sys_of and "bare" in sys_of and
            (rate_lb.med < 0.95 or cpu_lb.med > 1.5)):
        sb_rate = paired(rows, "rate", rate, "stepwise", "bare")
        sb_cpu = paired(rows, "rate", cpu_per_set, "stepwise", "bare")
        w("Where the library falls short of the bare client: the bare client makes %.0f system calls "
          "per set, the library %.0f. A bare client that makes one call for each step of the "
          "exchange (%.0f calls: queue query, purge, write, poll, query, one-byte read, query) "
          "reaches %s of the bare rate at %s times its CPU; the library reaches %s of that "
          "client's rate at %s times its CPU." % (
              sys_of["bare"], sys_of["library"], sys_of.get("stepwise", float("nan")),
              sb_rate.fmt(".2f"), sb_cpu.fmt(".2f"), rate_ls.fmt(".2f"), cpu_ls.fmt(".2f")))
        w("")
        rtt = 1e6 / st["bare"]["rate"].med
        w("- rate: the bare client's round trip takes %.1f µs; 0.95 of its rate leaves %.1f µs per "
          "set for what the library does beyond it, and the library takes %.1f µs more (medians)." % (
              rtt, rtt / 0.95 - rtt, 1e6 / st["library"]["rate"].med - rtt))
        w("- CPU: library %.1f µs per set, bare %.1f, of which user space %s instructions against %s." % (
            st["library"]["cpu"].med, st["bare"]["cpu"].med,
            st["library"]["ins"].fmt(".0f"), st["bare"]["ins"].fmt(".0f")))
        w("")

    # What the timing rules give, as serial/wire.h derives them (qbx3172-bench-lib rules).
    rules = runs(rows, "rules", "library").get(1, {})
    nan = float("nan")
    attempts = int(rules.get("attempts", 0))
    set_lo, set_hi = rules.get("silent_set_min_s", nan), rules.get("silent_set_max_s", nan)
    port = rules.get("silent_port_s", nan)
    each = max(attempts, 1)
    # name, figure, expected result, implied time text, (lo, hi) seconds
    cases = [
        ("set on a silent line (%d exchanges, limit 1000 ms)" % attempts, "silent_set", 1,
         "%d × %.1f–%.1f s = %.1f–%.1f s" % (attempts, set_lo / each, set_hi / each, set_lo, set_hi),
         (set_lo - 0.05, set_hi + 0.1)),
        ("probe, controller on COM1", "probe_com1", 0,
         "2 immediate exchanges, ≪ 100 ms", (0, 0.1)),
        ("probe, silent COM1, controller on COM2", "probe_silent_com2", 0,
         "%d × %.1f s on COM1 + 2 immediate = %.1f s" % (attempts, port / each, port),
         (port - 0.05, port + 0.2)),
        ("probe, silent COM1, no other port", "probe_silent", 9,
         "%d × %.1f s = %.1f s" % (attempts, port / each, port), (port - 0.05, port + 0.2)),
        ("probe, no port", "probe_none", 10,
         "no exchange, ≈ 0 s", (0, 0.05)),
    ]
    adapter = {ms: Stat(rate(kv) for kv in runs(rows, "adapter_%d" % ms, "library").values())
               for ms in ADAPTER_TIMERS_MS}
    if any(s.values for s in adapter.values()):
        no_adapter = st["library"]["paced_sim"] if st["library"]["paced_sim"].values else st["library"]["paced"]
        wire_ms = 1000 / WIRE_LIMIT
        w("## Through a USB adapter")
        w("")
        w("The library paced at 38400 baud by the simulator, which holds each answer as a USB "
          "adapter's driver does until its latency timer runs out (`--latency-timer MS`). The "
          "driver's default is 16 ms; the library asks for its low-latency mode, 1 ms, while it "
          "holds the port.")
        w("")
        w("| line | sets/s | / wire limit | implied: one set's wire time %.2f ms + the timer |" % wire_ms)
        w("|---|---|---|---|")
        w("| wire limit | %.2f | 1 | – |" % WIRE_LIMIT)
        w("| no adapter | %s | %s | %.2f |" % (no_adapter.fmt(".2f"),
                                              Stat(v / WIRE_LIMIT for v in no_adapter.values).fmt(".3f"), WIRE_LIMIT))
        for ms in ADAPTER_TIMERS_MS:
            s = adapter[ms]
            w("| adapter, latency timer %d ms%s | %s | %s | %.2f |" % (
                ms, " (driver's default)" if ms == 16 else " (low-latency mode)", s.fmt(".2f"),
                Stat(v / WIRE_LIMIT for v in s.values).fmt(".3f"), 1000 / (wire_ms + ms)))
        w("")

    w("## Time")
    w("")
    w("| case | result | time s | implied by the timing rules | as implied | CPU ms | CPU ms per s of waiting |")
    w("|---|---|---|---|---|---|---|")
    for name, fig, want, text, (lo, hi) in cases:
        kvs = list(runs(rows, fig, "library").values())
        t = Stat(kv["seconds"] for kv in kvs)
        c = Stat((kv["user_us"] + kv["sys_us"]) / 1000 for kv in kvs)
        waits = lo > 0.5  # a case that waits out silent slices
        cw = Stat(cpu_ms_per_s(kv) for kv in kvs) if waits else None
        results = sorted({int(kv["result"]) for kv in kvs})
        ok = bool(kvs) and results == [want] and lo <= t.lo and t.hi <= hi
        w("| %s | %s (want %d) | %s | %s | %s | %s | %s |" % (
            name, ",".join(map(str, results)) or "n/a", want, t.fmt(".4f"), text,
            "yes" if ok else "**no**", c.fmt(".2f"), cw.fmt(".3f") if cw else "–"))
    w("")
    text = "\n".join(out) + "\n"
    with open(a.out, "w") as f:
        f.write(text)
    sys.stdout.write(text)

    if a.plot:
        plot(st, a.plot, now, cores)
    met = all(ok for _, s, _, _, ok in targets if ok is not None)
    print("bench: all targets met" if met else "bench: some targets missed (see the table)")


def plot(st, path, now, cores):
    data = path + ".dat"
    with open(data, "w") as f:
        for who in WHO:
            row = [LABEL[who].replace(", ", ",\\n").replace("library (", "library\\n(")]
            for key in ("rate", "cpu", "paced"):
                s = st[who][key]
                row += ["%g" % s.med, "%g" % s.lo, "%g" % s.hi]
            f.write('"%s" %s\n' % (row[0], " ".join(row[1:])))
    script = """
set terminal pngcairo size 1650,560 font ",11"
set output '%(path)s'
set multiplot layout 1,3 title "qbx3172 on a pty, %(now)s, %(cores)d cores (median, bars min–max)"
set style data histograms
set style histogram errorbars gap 1 lw 1.5
set style fill solid 0.6 border -1
set boxwidth 0.8
set bmargin 5
set yrange [0:*]
set grid ytics
unset key
set title "sets/s, immediate R"
plot '%(data)s' using 2:3:4:xtic(1) lc rgb "#3a6ea5"
set title "CPU µs per set (user+sys), immediate R"
plot '%(data)s' using 5:6:7:xtic(1) lc rgb "#c0504d"
set title "sets/s paced at 38400 baud (axis from 75; line: wire limit %(wire).2f)"
set yrange [75:%(top)g]
plot '%(data)s' using 8:9:10:xtic(1) lc rgb "#4f9a4f", %(wire)g with lines lc rgb "black" dt 2 lw 2
unset multiplot
""" % {"path": path, "data": data, "now": now, "cores": cores, "wire": WIRE_LIMIT, "top": WIRE_LIMIT * 1.03}
    try:
        subprocess.run(["gnuplot"], input=script, text=True, check=True)
    except (OSError, subprocess.CalledProcessError) as e:
        print("bench: plot failed: %s" % e, file=sys.stderr)
    finally:
        os.remove(data)


if __name__ == "__main__":
    main()
