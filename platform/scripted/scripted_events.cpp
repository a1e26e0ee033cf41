// Scripted events and the wait on them, which moves the virtual clock.
#include "platform/scripted/scripted_internal.h"

namespace scripted {

void signal(HANDLE h)
{
    if (event_object* e = find_event(h))
        e->signalled = true;
}

void begin_overlapped(port_object& p, OVERLAPPED* o, const char* call, bool comm_wait)
{
    if (!o)
        return;
    auto serves = [o](const OVERLAPPED* record, HANDLE event) {
        return record == o || (event && event == o->hEvent);
    };
    bool wait_on_it = p.wait_outstanding && serves(p.wait_record, p.wait_event) &&
                      !(comm_wait && p.wait_record == o);
    if (wait_on_it || (p.read.under_way && serves(p.read.overlapped, p.read.overlapped->hEvent)) ||
        (p.write.under_way && serves(p.write.overlapped, p.write.overlapped->hEvent)))
        st().record_reuses.push_back(call);
    if (event_object* e = find_event(o->hEvent))
        e->signalled = false;
}

void end_overlapped(OVERLAPPED* o)
{
    if (o)
        signal(o->hEvent);
}

bool is_signalled(HANDLE event)
{
    guard g(st().mutex);
    event_object* e = find_event(event);
    return e && e->signalled;
}

} // namespace scripted

using namespace scripted;

// A new event with a handle never used before; NULL only by a fault.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initially_signalled, LPCSTR)
{
    guard g(st().mutex);
    size_t at = record("CreateEventA");
    if (faulted("CreateEventA", at))
        return nullptr;
    uintptr_t id = new_handle();
    st().event_nodes.add(st().events, id)->second =
        event_object{initially_signalled != FALSE, manual_reset != FALSE};
    return handle_of(id);
}

// The event is signalled and stays so until reset.
BOOL SetEvent(HANDLE event)
{
    guard g(st().mutex);
    size_t at = record("SetEvent");
    if (faulted("SetEvent", at))
        return FALSE;
    event_object* e = find_event(event);
    if (!e) {
        failed(at, ERROR_INVALID_HANDLE);
        return FALSE;
    }
    e->signalled = true;
    return TRUE;
}

// The event is no longer signalled.
BOOL ResetEvent(HANDLE event)
{
    guard g(st().mutex);
    size_t at = record("ResetEvent");
    if (faulted("ResetEvent", at))
        return FALSE;
    event_object* e = find_event(event);
    if (!e) {
        failed(at, ERROR_INVALID_HANDLE);
        return FALSE;
    }
    e->signalled = false;
    return TRUE;
}

// WAIT_OBJECT_0 + the lowest signalled position (manual-reset events stay
// signalled), or WAIT_TIMEOUT after the clock has moved by timeout_ms;
// arrivals and completions due meanwhile happen. WAIT_FAILED on an unknown handle.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL wait_all, DWORD timeout_ms)
{
    guard g(st().mutex);
    state& s = st();
    size_t at = record("WaitForMultipleObjects");
    if (faulted("WaitForMultipleObjects", at))
        return WAIT_FAILED;
    if (count == 0 || count > 64 || !objects) {
        failed(at, ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // Looked up once: nothing in the wait closes an event.
    event_object* waited[64];
    for (DWORD i = 0; i < count; ++i) {
        waited[i] = find_event(objects[i]);
        if (!waited[i]) {
            failed(at, ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    const uint64_t deadline = s.ticks + timeout_ms;
    for (;;) {
        settle();
        DWORD signalled = 0;
        DWORD lowest = count;
        for (DWORD i = 0; i < count; ++i) {
            if (waited[i]->signalled) {
                ++signalled;
                if (lowest == count)
                    lowest = i;
            }
        }
        if (wait_all ? signalled == count : signalled > 0) {
            for (DWORD i = 0; i < count; ++i)
                if (!waited[i]->manual_reset && (wait_all || i == lowest))
                    waited[i]->signalled = false;
            return WAIT_OBJECT_0 + (wait_all ? 0 : lowest);
        }
        uint64_t next = next_tick();
        if (next != no_tick && (timeout_ms == INFINITE || next <= deadline)) {
            s.ticks = next;
            continue;
        }
        // Nothing else can signal on one thread: an endless wait would hang.
        if (timeout_ms == INFINITE) {
            s.endless_waits.push_back("WaitForMultipleObjects");
            failed(at, ERROR_INVALID_PARAMETER);
            return WAIT_FAILED;
        }
        s.ticks = deadline;
        return WAIT_TIMEOUT;
    }
}
