// What every call on a serial port of the POSIX layer shares: the codes of
// a failed call, the end of an overlapped operation and of a read or write
// under way (the lock and the usable port: locked_port, in the internal
// header).
#include "platform/posix/win32_posix_internal.h"

namespace qbx3172_posix {

BOOL device_failure(port_object* port, const char* call, int error)
{
    DWORD code = io_error_code(error);
    if (code == ERROR_DEVICE_NOT_CONNECTED)
        mark_broken(port);
    set_last_error(code, {call, error});
    return FALSE;
}

BOOL refuse(DWORD code)
{
    set_last_error(code);
    return FALSE;
}

void end_overlapped(LPOVERLAPPED overlapped, DWORD error, DWORD count)
{
    overlapped->Internal = error;
    overlapped->InternalHigh = count;
    signal_event(overlapped->hEvent);
}

void end_pending(port_object* port, DWORD error, posix_cause cause)
{
    port->end_cause = cause;
    if (event_object* event = find_event(port->pending_overlapped->hEvent))
        event->transfer_port = nullptr;
    end_overlapped(port->pending_overlapped, error, port->pending_done);
    port->pending = pending_op::none;
}

} // namespace qbx3172_posix
