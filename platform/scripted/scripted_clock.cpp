// The virtual clock and the bytes scheduled to arrive on it.
#include "platform/scripted/scripted_internal.h"

#include <algorithm>

#include <string.h>

namespace scripted {

void deliver(port_object& p, const std::string& bytes)
{
    if (bytes.empty())
        return;
    p.queue += bytes;
    // EV_RXFLAG for the event character of the line state in force.
    DWORD happened = EV_RXCHAR;
    if (bytes.find(device_of(p).line.EvtChar) != std::string::npos)
        happened |= EV_RXFLAG;
    happened &= device_of(p).mask;
    if (!happened)
        return;
    if (p.wait_outstanding) {
        *p.wait_word = happened;
        p.wait_outstanding = false;
        signal(p.wait_event);
    } else {
        p.pending_events |= happened;
    }
}

void settle()
{
    state& s = st();
    for (auto& p : s.ports)
        complete_due(p.second);
    while (!s.arrivals.empty() && s.arrivals.begin()->first <= s.ticks) {
        auto node = s.arrivals.extract(s.arrivals.begin());
        const arrival& a = node.mapped();
        auto it = s.ports.find(a.port);
        if (it != s.ports.end()) {
            deliver(it->second, a.bytes);
            complete_due(it->second);
        }
        s.arrival_nodes.spare.push_back(std::move(node));
    }
}

uint64_t next_tick()
{
    state& s = st();
    uint64_t next = s.arrivals.empty() ? no_tick : s.arrivals.begin()->first;
    for (const auto& entry : s.ports) {
        const port_object& p = entry.second;
        // A read waiting for bytes ends at its time-out at the latest.
        if (p.read.under_way)
            next = std::min(next, p.read.ready > s.ticks ? std::min(p.read.ready, p.read.deadline)
                                                         : p.read.deadline);
        if (p.write.under_way)
            next = std::min(next, std::min(p.write.ready, p.write.deadline));
    }
    return next;
}

void schedule(uintptr_t port, DWORD after_ms, const std::string& bytes)
{
    state& s = st();
    arrival& a = s.arrival_nodes.add(s.arrivals, s.ticks + after_ms)->second;
    a.port = port;
    a.bytes.assign(bytes);
}

void set_clock(DWORD now_ms)
{
    guard g(st().mutex);
    st().base = (DWORD)(now_ms - (DWORD)st().ticks);
}

DWORD clock()
{
    guard g(st().mutex);
    return (DWORD)(st().base + st().ticks);
}

} // namespace scripted

// The virtual clock, 32 bits wide, wrapping to 0.
DWORD timeGetTime(void)
{
    using namespace scripted;
    guard g(st().mutex);
    record("timeGetTime");
    return (DWORD)(st().base + st().ticks);
}
