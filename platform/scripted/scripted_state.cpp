// The scripted line's one state: the handle registry, lookups and reset().
#include "platform/scripted/scripted_internal.h"

#include <stdio.h>
#include <stdlib.h>

namespace scripted {

thread_local DWORD last_error = ERROR_SUCCESS;

[[noreturn]] void misuse(const char* what)
{
    fprintf(stderr, "scripted line: %s\n", what);
    abort();
}

uintptr_t new_handle()
{
    return st().next_handle += 4;
}

port_object* find_port(HANDLE h)
{
    auto it = st().ports.find(id_of(h));
    return it == st().ports.end() ? nullptr : &it->second;
}

event_object* find_event(HANDLE h)
{
    auto it = st().events.find(id_of(h));
    return it == st().events.end() ? nullptr : &it->second;
}

port_object* port_or_fail(HANDLE h, size_t at)
{
    port_object* p = find_port(h);
    if (!p)
        failed(at, ERROR_INVALID_HANDLE);
    return p;
}

port_object* port_call(std::string_view name, HANDLE h)
{
    size_t at = record(name, h);
    if (faulted(name, at))
        return nullptr;
    return port_or_fail(h, at);
}

device& device_of(const port_object& p)
{
    return *p.dev;
}

port_object* open_port_of(int number)
{
    auto it = st().ports.find(st().devices[number].held_by);
    return it == st().ports.end() ? nullptr : &it->second;
}

void reset()
{
    guard g(st().mutex);
    state& s = st();
    s.ticks = 0;
    s.base = 0;
    s.box_delay = 0;
    s.box_action = nullptr;
    // Emptied, not freed: the fuzzer resets the line at every run.
    for (auto& d : s.devices)
        d.second.clear();
    s.port_nodes.remove_all(s.ports);
    s.event_nodes.remove_all(s.events);
    s.arrival_nodes.remove_all(s.arrivals);
    s.faults.clear();
    s.calls.clear();
    s.completions.clear();
    s.record_reuses.clear();
    s.endless_waits.clear();
    s.call_actions.clear();
    s.boxes.clear();
    s.texts.clear();
    for (char* t : s.allocated_texts)
        free(t);
    s.allocated_texts.clear();
    s.last_built = DCB{};
    s.text_language = 0;
    last_error = ERROR_SUCCESS;
}

size_t live_handles()
{
    guard g(st().mutex);
    return st().ports.size() + st().events.size();
}

bool is_live(HANDLE object)
{
    guard g(st().mutex);
    return find_event(object) || find_port(object);
}

} // namespace scripted
