// The scripted devices: what each COM port is, what it answers, and what
// the tests read back from it.
#include "platform/scripted/scripted_internal.h"

namespace scripted {

void set_port(int number, presence state_)
{
    guard g(st().mutex);
    st().devices[number].state = state_;
}

reply answer(const std::string& bytes, DWORD after_ms)
{
    return reply{chunk{after_ms, bytes}};
}

reply silence()
{
    return reply{};
}

void script_replies(int number, const std::vector<reply>& replies)
{
    guard g(st().mutex);
    device& d = st().devices[number];
    d.script.clear();
    d.script_ends.clear();
    for (const reply& r : replies) {
        d.script.insert(d.script.end(), r.begin(), r.end());
        d.script_ends.push_back(d.script.size());
    }
}

void set_default_reply(int number, const reply& r)
{
    guard g(st().mutex);
    st().devices[number].default_reply = r;
}

void put_waiting(int number, const std::string& bytes)
{
    guard g(st().mutex);
    port_object* p = open_port_of(number);
    if (!p)
        misuse("put_waiting on a port that is not open");
    deliver(*p, bytes);
}

std::vector<std::string> frames(int number)
{
    guard g(st().mutex);
    return st().devices[number].frames.all();
}

std::vector<std::string> lost_frames(int number)
{
    guard g(st().mutex);
    return st().devices[number].lost_frames.all();
}

size_t frame_count(int number)
{
    guard g(st().mutex);
    return st().devices[number].frames.size();
}

size_t queued(int number)
{
    guard g(st().mutex);
    port_object* p = open_port_of(number);
    return p ? p->queue.size() : 0;
}

bool is_open(int number)
{
    guard g(st().mutex);
    return st().devices[number].held_by != 0;
}

bool wait_outstanding(int number)
{
    guard g(st().mutex);
    port_object* p = open_port_of(number);
    return p && p->wait_outstanding;
}

void set_line_state(int number, const DCB& line)
{
    guard g(st().mutex);
    st().devices[number].line = line;
}

DCB last_built_from()
{
    guard g(st().mutex);
    return st().last_built;
}

std::vector<DCB> applied_states(int number)
{
    guard g(st().mutex);
    return st().devices[number].applied;
}

DWORD comm_mask(int number)
{
    guard g(st().mutex);
    return st().devices[number].mask;
}

COMMTIMEOUTS comm_timeouts(int number)
{
    guard g(st().mutex);
    return st().devices[number].timeouts;
}

void complete_next_wait_at_once(int number)
{
    guard g(st().mutex);
    st().devices[number].complete_at_once = true;
}

void set_reads_pending(int number, bool on, DWORD complete_after_ms)
{
    guard g(st().mutex);
    st().devices[number].reads_pending = on;
    st().devices[number].read_after_ms = complete_after_ms;
}

void set_writes_pending(int number, bool on, DWORD complete_after_ms)
{
    guard g(st().mutex);
    st().devices[number].writes_pending = on;
    st().devices[number].write_after_ms = complete_after_ms;
}

} // namespace scripted
