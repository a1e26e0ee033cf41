// The tools' clock for deadlines they sleep to and times they print:
// CLOCK_MONOTONIC in nanoseconds, which a change of the wall clock does not move.
#ifndef QBX3172_TOOLS_COMMON_MONOTONIC_CLOCK_H
#define QBX3172_TOOLS_COMMON_MONOTONIC_CLOCK_H

#include <stdint.h>
#include <time.h>

namespace qbx3172_tools {

inline int64_t monotonic_ns()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

} // namespace qbx3172_tools

#endif // QBX3172_TOOLS_COMMON_MONOTONIC_CLOCK_H
