// The simulator's one clock: monotonic nanoseconds.
#pragma once
#include <stdint.h>
#include <time.h>

namespace sim {

inline int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

} // namespace sim
