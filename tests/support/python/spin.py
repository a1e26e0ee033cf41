"""Tells a wait that blocks from one that spins, on any machine.

A wait that blocks costs next to no CPU and one that spins nearly all of the
wall time; a loaded machine or the sanitizers raise the first but never reach
the second. So CPU is bounded by this share of the wall time measured, as in
tests/posix/spin_meter.h, never by a figure: the figures are the benchmarks'.
"""
import os

SPIN_SHARE = 0.25


def assert_blocked(test, cpu, wall):
    """Fails test when cpu seconds over wall seconds look like a spin."""
    test.assertLess(cpu, SPIN_SHARE * wall, "spinning: %.3f s of CPU over %.2f s" % (cpu, wall))


def process_cpu_seconds(pid):
    """User and system time of a running process (not of its children)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
