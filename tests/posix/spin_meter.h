// Tells a wait that blocks from one that spins, on any machine. A blocked
// wait costs next to no CPU and a spinning one nearly all of the wall time;
// a loaded machine or the sanitizers raise the first but never reach the
// second. So the bound is a share of the wall time measured, not a figure:
// the figures belong to the benchmarks. (The python3 suites use the same
// share: tests/support/python/spin.py.)
#ifndef QBX3172_TESTS_POSIX_SPIN_METER_H
#define QBX3172_TESTS_POSIX_SPIN_METER_H

#include <gtest/gtest.h>

#include "tests/support/pty_line.h"

constexpr double spin_share = 0.25;

// The process's CPU and the wall time, from construction on.
struct spin_meter {
    double cpu_start = cpu_seconds();
    double wall_start = seconds_now();

    double wall() const { return seconds_now() - wall_start; }
    testing::AssertionResult blocked() const
    {
        double wall_s = wall(), cpu_s = cpu_seconds() - cpu_start;
        if (cpu_s < spin_share * wall_s)
            return testing::AssertionSuccess();
        return testing::AssertionFailure()
               << "spinning: " << cpu_s << " s of CPU over " << wall_s << " s";
    }
};

#endif // QBX3172_TESTS_POSIX_SPIN_METER_H
