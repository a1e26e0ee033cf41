// When a tool that streams sets stops re-arming the link and probes for the
// controller again, and how long it pauses between probes.
#ifndef QBX3172_TOOLS_COMMON_PROBE_POLICY_H
#define QBX3172_TOOLS_COMMON_PROBE_POLICY_H

#include <algorithm>
#include <chrono>

namespace qbx3172_tools {

// Time-outs in a row after which the controller counts as gone: each one
// before re-arms the link.
constexpr int timeouts_before_probe = 3;
// Short, so that a glitch costs little: a probe of ports that are gone
// returns at once, and the pause grows while they stay gone.
constexpr std::chrono::milliseconds first_probe_pause{250};
constexpr std::chrono::milliseconds longest_probe_pause{5000};

// The pause after probe attempt n (0 first): 0.25 s, doubling, at most 5 s.
inline std::chrono::milliseconds probe_pause(int attempt)
{
    std::chrono::milliseconds pause = first_probe_pause;
    for (int i = 0; i < attempt && pause < longest_probe_pause; ++i)
        pause *= 2;
    return std::min(pause, longest_probe_pause);
}

} // namespace qbx3172_tools

#endif // QBX3172_TOOLS_COMMON_PROBE_POLICY_H
