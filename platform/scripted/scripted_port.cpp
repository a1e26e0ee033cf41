// Scripted ports: opening, closing and configuring the line.
#include "platform/scripted/scripted_internal.h"

#include <stdio.h>
#include <string.h>

#include "platform/device_control_text.h"

using namespace scripted;

namespace {
// Whether name is COM<number>, as sscanf("COM%d") reads it. "COM" and a few
// digits are read by hand: ASan's sscanf costs more than the rest of an
// opening, and the fuzzer opens millions of ports.
bool com_number(LPCSTR name, int& number)
{
    if (!name || name[0] != 'C' || name[1] != 'O' || name[2] != 'M')
        return false;
    int n = 0;
    size_t i = 3;
    while (i < 12 && name[i] >= '0' && name[i] <= '9')
        n = n * 10 + (name[i++] - '0');
    if (i > 3 && name[i] == '\0') {
        number = n;
        return true;
    }
    int consumed = 0;
    return sscanf(name, "COM%d%n", &number, &consumed) == 1 && name[consumed] == '\0';
}
} // namespace

// A handle to the existing port, exclusive to this opener, or
// INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND / ERROR_ACCESS_DENIED.
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share_mode, LPSECURITY_ATTRIBUTES,
                   DWORD disposition, DWORD flags, HANDLE)
{
    guard g(st().mutex);
    int number = 0;
    bool is_com = com_number(name, number);
    size_t at = record("CreateFileA", nullptr, is_com ? number : 0);
    if (faulted("CreateFileA", at))
        return INVALID_HANDLE_VALUE;
    if (disposition != OPEN_EXISTING || access != (GENERIC_READ | GENERIC_WRITE) ||
        !(flags & FILE_FLAG_OVERLAPPED)) {
        failed(at, ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto it = is_com ? st().devices.find(number) : st().devices.end();
    if (it == st().devices.end() || it->second.state == presence::missing) {
        failed(at, ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    device& d = it->second;
    // Share mode 0 or not, a port has one opener at a time.
    (void)share_mode;
    if (d.state == presence::held_by_other || d.held_by != 0) {
        failed(at, ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    uintptr_t id = new_handle();
    port_object& p = st().port_nodes.add(st().ports, id)->second;
    p.clear();
    p.number = number;
    p.dev = &d;
    d.held_by = id;
    return handle_of(id);
}

// The port is closed and free to be opened again: an outstanding comm-event
// wait ends with no event, its event signalled, as a change of mask ends it,
// and a read or write under way ends cancelled (ERROR_OPERATION_ABORTED); an
// event is gone. Unknown: ERROR_INVALID_HANDLE.
BOOL CloseHandle(HANDLE object)
{
    guard g(st().mutex);
    size_t at = record("CloseHandle", object);
    if (faulted("CloseHandle", at))
        return FALSE;
    state& s = st();
    auto port = s.ports.find(id_of(object));
    if (port != s.ports.end()) {
        port_object& p = port->second;
        if (p.wait_outstanding) {
            *p.wait_word = 0;
            p.wait_outstanding = false;
            signal(p.wait_event);
        }
        // Reads and writes under way end with the handle, as on Windows.
        if (p.read.under_way)
            complete(p, p.read, false, ERROR_OPERATION_ABORTED);
        if (p.write.under_way)
            complete(p, p.write, true, ERROR_OPERATION_ABORTED);
        p.dev->held_by = 0;
        s.port_nodes.remove(s.ports, port);
        return TRUE;
    }
    auto event = s.events.find(id_of(object));
    if (event != s.events.end()) {
        s.event_nodes.remove(s.events, event);
        return TRUE;
    }
    failed(at, ERROR_INVALID_HANDLE);
    return FALSE;
}

// Non-zero once the port's time-outs are the ones given.
BOOL SetCommTimeouts(HANDLE port, LPCOMMTIMEOUTS timeouts)
{
    guard g(st().mutex);
    port_object* p = port_call("SetCommTimeouts", port);
    if (!p)
        return FALSE;
    device_of(*p).timeouts = *timeouts;
    return TRUE;
}

// Non-zero once the port raises exactly the comm events of the mask; a wait
// outstanding ends with no event, as on Windows.
BOOL SetCommMask(HANDLE port, DWORD event_mask)
{
    guard g(st().mutex);
    port_object* p = port_call("SetCommMask", port);
    if (!p)
        return FALSE;
    device_of(*p).mask = event_mask;
    if (p->wait_outstanding) {
        *p->wait_word = 0;
        p->wait_outstanding = false;
        signal(p->wait_event);
    }
    return TRUE;
}

// The mask the port watches (not the events that happened).
BOOL GetCommMask(HANDLE port, LPDWORD event_mask)
{
    guard g(st().mutex);
    port_object* p = port_call("GetCommMask", port);
    if (!p)
        return FALSE;
    *event_mask = device_of(*p).mask;
    return TRUE;
}

// line_state filled with the port's present line state.
BOOL GetCommState(HANDLE port, LPDCB line_state)
{
    guard g(st().mutex);
    port_object* p = port_call("GetCommState", port);
    if (!p)
        return FALSE;
    *line_state = device_of(*p).line;
    return TRUE;
}

// Baud rate, parity, data bits and stop bits set from the text, as the
// POSIX layer reads it; every other member kept. A text that does not read
// so: ERROR_INVALID_PARAMETER, line_state untouched.
BOOL BuildCommDCBA(LPCSTR settings, LPDCB line_state)
{
    guard g(st().mutex);
    size_t at = record("BuildCommDCBA");
    if (faulted("BuildCommDCBA", at))
        return FALSE;
    st().last_built = *line_state;
    if (!settings || !qbx3172_platform::read_device_control(settings, *line_state)) {
        failed(at, ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

// The port runs with line_state (recorded as applied).
BOOL SetCommState(HANDLE port, LPDCB line_state)
{
    guard g(st().mutex);
    port_object* p = port_call("SetCommState", port);
    if (!p)
        return FALSE;
    device_of(*p).line = *line_state;
    device_of(*p).applied.push_back(*line_state);
    return TRUE;
}
