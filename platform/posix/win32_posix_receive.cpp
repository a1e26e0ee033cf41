// The receive buffer of a serial port of the POSIX layer: bytes taken from
// the tty ahead of the caller, so that a count and a one-byte read make no
// system call.
#include "platform/posix/win32_posix_internal.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace qbx3172_posix {

int fill_rx(port_object* port, DWORD& error, posix_cause& cause)
{
    if (port->rx_head == port->rx_tail) {
        port->rx_head = port->rx_tail = 0;
    } else if (port->rx_tail == port_object::rx_capacity && port->rx_head > 0) {
        memmove(port->rx, port->rx + port->rx_head, port->rx_buffered());
        port->rx_tail -= port->rx_head;
        port->rx_head = 0;
    }
    DWORD room = port_object::rx_capacity - port->rx_tail;
    if (room == 0)
        return 0;
    for (;;) {
        ssize_t got = read(port->fd, port->rx + port->rx_tail, room);
        if (got > 0) {
            port->rx_tail += (DWORD)got;
            port->rx_unreported += (DWORD)got;
            // Less than asked: the tty had no more at this moment.
            port->tty_dry = (DWORD)got < room;
            return (int)got;
        }
        // A tty that reads end-of-file has hung up.
        int failure = got == 0 ? EIO : errno;
        if (failure == EINTR)
            continue;
        if (failure == EAGAIN || failure == EWOULDBLOCK) {
            port->tty_dry = true;
            return 0;
        }
        error = io_error_code(failure);
        cause = {"read()", failure};
        if (error == ERROR_DEVICE_NOT_CONNECTED)
            mark_broken(port);
        return -1;
    }
}

DWORD take_rx(port_object* port, BYTE* to, DWORD count)
{
    DWORD buffered = port->rx_buffered();
    DWORD moved = count < buffered ? count : buffered;
    if (moved == 1)
        *to = port->rx[port->rx_head];
    else
        memcpy(to, port->rx + port->rx_head, moved);
    port->rx_head += moved;
    buffered -= moved;
    // The oldest bytes go first; those not reported are the newest.
    if (port->rx_unreported > buffered)
        port->rx_unreported = buffered;
    return moved;
}

void clear_rx(port_object* port)
{
    port->rx_head = port->rx_tail = 0;
    port->rx_unreported = 0;
    port->tty_dry = false;
}

} // namespace qbx3172_posix
