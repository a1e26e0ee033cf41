// The record of calls into the scripted line.
#include "platform/scripted/scripted_internal.h"

namespace scripted {

size_t record(std::string_view name, HANDLE h, int number)
{
    state& s = st();
    if (h)
        if (port_object* p = find_port(h))
            number = p->number;
    s.calls.push_back({name, number, false, 0, thread_holds_lock()});
    size_t at = s.calls.size() - 1;
    if (s.call_actions.empty())
        return at;
    auto action = s.call_actions.find(name);
    if (action != s.call_actions.end()) {
        std::function<void()> run = std::move(action->second);
        s.call_actions.erase(action);
        run();
    }
    return at;
}

void failed(size_t at, DWORD error)
{
    st().calls[at].failed = true;
    st().calls[at].error = error;
    last_error = error;
}

const std::vector<call_record>& calls()
{
    return st().calls;
}

std::vector<std::string> call_names()
{
    guard g(st().mutex);
    std::vector<std::string> names;
    for (const call_record& c : st().calls)
        names.emplace_back(c.name);
    return names;
}

size_t call_count(const char* call)
{
    guard g(st().mutex);
    size_t n = 0;
    for (const call_record& c : st().calls)
        n += c.name == call;
    return n;
}

void clear_calls()
{
    guard g(st().mutex);
    st().calls.clear();
}

const std::vector<completion>& completions()
{
    return st().completions;
}

std::vector<std::string> record_reuses()
{
    guard g(st().mutex);
    return st().record_reuses;
}

std::vector<std::string> endless_waits()
{
    guard g(st().mutex);
    return st().endless_waits;
}

void on_next_call(const char* call, std::function<void()> action)
{
    guard g(st().mutex);
    st().call_actions[call] = std::move(action);
}

} // namespace scripted
