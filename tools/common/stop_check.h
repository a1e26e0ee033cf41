// How often a tool that waits looks whether it is to stop (a signal, its
// output gone): soon enough that a stop seems at once, rarely enough that the
// look costs nothing.
#ifndef QBX3172_TOOLS_COMMON_STOP_CHECK_H
#define QBX3172_TOOLS_COMMON_STOP_CHECK_H

#include <chrono>

namespace qbx3172_tools {

constexpr std::chrono::milliseconds stop_check{100};

} // namespace qbx3172_tools

#endif // QBX3172_TOOLS_COMMON_STOP_CHECK_H
