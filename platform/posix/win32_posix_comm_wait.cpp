// The comm wait of a serial port of the POSIX layer: WaitCommEvent. The wait
// itself blocks in WaitForMultipleObjects (win32_posix_events.cpp), which
// polls the port of every outstanding comm wait.
#include "platform/posix/win32_posix_internal.h"

using namespace qbx3172_posix;

// Caller relies on: non-zero when the layer's buffer holds bytes not yet
// reported (the event signalled); else zero with ERROR_IO_PENDING, and a
// wait on the event ends as soon as the tty holds bytes (queued before or
// after this call) or the buffer holds bytes not yet reported (EV_RXCHAR
// written to the word); each byte is reported once; zero with
// ERROR_INVALID_PARAMETER while an earlier wait is outstanding. The event is
// reset first in every case. Makes no system call.
BOOL WaitCommEvent(HANDLE handle, LPDWORD events, LPOVERLAPPED overlapped)
{
    locked_port port(handle, overlapped);
    if (!port)
        return FALSE;
    if (port->wait_outstanding || !overlapped || !events ||
        !(port->event_mask & (EV_RXCHAR | EV_RXFLAG)))
        return refuse(ERROR_INVALID_PARAMETER);
    // What the last read saw of the tty is old news by the next count.
    port->tty_dry = false;
    if (port->rx_unreported > 0) {
        port->rx_unreported = 0;
        *events = port->event_mask & (EV_RXCHAR | EV_RXFLAG);
        if (port->pending_overlapped != overlapped || port->pending == pending_op::none)
            end_overlapped(overlapped, ERROR_SUCCESS, 0);
        else
            signal_event(overlapped->hEvent);
        return TRUE;
    }
    // Bytes already in the tty are found by the poll of the next wait.
    port->wait_outstanding = true;
    port->wait_word = events;
    port->wait_overlapped = overlapped;
    if (port->pending == pending_op::none || port->pending_overlapped != overlapped)
        overlapped->Internal = status_pending;
    port->wait_event = overlapped->hEvent;
    if (event_object* event = find_event(overlapped->hEvent))
        event->comm_port = handle;
    set_last_error(ERROR_IO_PENDING);
    return FALSE;
}
