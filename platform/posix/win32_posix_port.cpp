// What every call on a serial port of the POSIX layer shares: the lock and
// the usable port, the codes of a failed call, the end of a read or write
// under way.
#include "platform/posix/win32_posix_internal.h"

namespace qbx3172_posix {

locked_port::locked_port(HANDLE handle, LPOVERLAPPED reset_first) : port_(nullptr)
{
    registry_lock().lock();
    if (reset_first)
        reset_event(reset_first->hEvent);
    port_object* port = find_port(handle);
    if (!port)
        set_last_error(ERROR_INVALID_HANDLE);
    else if (port->broken)
        set_last_error(ERROR_DEVICE_NOT_CONNECTED);
    else
        port_ = port;
}

BOOL device_failure(port_object* port, int error)
{
    DWORD code = io_error_code(error);
    if (code == ERROR_DEVICE_NOT_CONNECTED)
        mark_broken(port);
    set_last_error(code);
    return FALSE;
}

BOOL refuse(DWORD code)
{
    set_last_error(code);
    return FALSE;
}

void end_pending(port_object* port, DWORD error)
{
    end_overlapped(port->pending_overlapped, error, port->pending_done);
    port->pending = pending_op::none;
}

} // namespace qbx3172_posix
