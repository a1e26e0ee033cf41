// Purge and queue counts of a serial port of the POSIX layer.
#include "platform/posix/win32_posix_internal.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <termios.h>

using namespace qbx3172_posix;

// Caller relies on: with the purge flags, reads and writes under way are
// abandoned and the input queue emptied; nothing that a completed write
// handed on is dropped, so a purge never cuts a written frame short.
// On Windows a write completes once the driver has handed its bytes on, and
// a purge finds nothing of it left. Here it completes once write() has put
// them in the tty, which may not have sent them yet: flushing the tty's
// output would cut them, so only its input is flushed.
BOOL PurgeComm(HANDLE handle, DWORD flags)
{
    locked_port port(handle);
    if (!port)
        return FALSE;
    bool abort = (port->pending == pending_op::read && (flags & PURGE_RXABORT)) ||
                 (port->pending == pending_op::write && (flags & PURGE_TXABORT));
    if (abort)
        end_pending(port.get(), ERROR_OPERATION_ABORTED);
    if (flags & PURGE_RXCLEAR) {
        // The layer's buffer is part of the input queue.
        clear_rx(port.get());
        if (tcflush(port->fd, TCIFLUSH) < 0)
            return device_failure(port.get(), "tcflush()", errno);
    }
    return TRUE;
}

// Caller relies on: cbInQue is the number of bytes in the input queue, the
// layer's buffer first: while it holds bytes, their count (the tty's part is
// counted once they have been read); no error bits are kept (the word is 0)
// and cbOutQue is not measured (0).
BOOL ClearCommError(HANDLE handle, LPDWORD errors, LPCOMSTAT status)
{
    locked_port port(handle);
    if (!port)
        return FALSE;
    DWORD queued = port->rx_buffered();
    if (queued == 0 && port->tty_dry) {
        // The read that emptied the buffer found the tty empty; a byte that
        // came since is found by the next comm wait. Once only: a later
        // count asks the tty.
        port->tty_dry = false;
    } else if (queued == 0 || queued == port_object::rx_capacity) {
        int in_tty = 0;
        if (ioctl(port->fd, FIONREAD, &in_tty) < 0)
            return device_failure(port.get(), "ioctl(FIONREAD)", errno);
        queued += (DWORD)in_tty;
    }
    if (errors)
        *errors = 0;
    if (status) {
        status->cbInQue = queued;
        status->cbOutQue = 0;
    }
    return TRUE;
}
