// The clock of the POSIX layer: CLOCK_MONOTONIC, for the layer's deadlines
// and as the multimedia clock (timeGetTime).
#include "platform/posix/win32_posix_internal.h"

#include <time.h>

namespace qbx3172_posix {

long long monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

} // namespace qbx3172_posix

using namespace qbx3172_posix;

// Caller relies on: a millisecond count that only its 32-bit differences are
// taken of; monotonic, so a change of the wall clock does not move it.
DWORD timeGetTime(void)
{
    return (DWORD)(uint64_t)(monotonic_ns() / 1000000LL);
}
