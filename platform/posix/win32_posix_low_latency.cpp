// Low-latency mode of a USB serial adapter. Its driver holds received bytes
// until 62 have gathered or its latency timer runs out (16 ms by default on
// FTDI chips); the controller answers each frame with one byte, so each set
// would wait out the timer. ASYNC_LOW_LATENCY asks the driver for 1 ms.
#include "platform/posix/win32_posix_internal.h"

#include <linux/serial.h>
#include <sys/ioctl.h>

namespace qbx3172_posix {

void ask_low_latency(port_object* port)
{
    // A device without the call (a pty, a driver that has none) is used as
    // it is: nothing to warn about, no host relies on this. The rest of what
    // was read goes back unchanged: an unprivileged user may change no other
    // field. A driver without a latency timer may keep the flag and ignore
    // it, or drop it (cp210x, cdc-acm): then it is not ours to give back.
    serial_struct serial{};
    if (ioctl(port->fd, TIOCGSERIAL, &serial) != 0 || (serial.flags & ASYNC_LOW_LATENCY))
        return;
    serial.flags |= ASYNC_LOW_LATENCY;
    if (ioctl(port->fd, TIOCSSERIAL, &serial) != 0)
        return;
    port->low_latency_asked =
        ioctl(port->fd, TIOCGSERIAL, &serial) == 0 && (serial.flags & ASYNC_LOW_LATENCY);
}

void give_back_latency(port_object* port)
{
    if (!port->low_latency_asked)
        return;
    port->low_latency_asked = false;
    // Only the flag we set goes: what others changed meanwhile stays, and a
    // flag someone has taken back already is not ours any more.
    serial_struct serial{};
    if (ioctl(port->fd, TIOCGSERIAL, &serial) != 0 || !(serial.flags & ASYNC_LOW_LATENCY))
        return; // gone with the device, or given back
    serial.flags &= ~ASYNC_LOW_LATENCY;
    ioctl(port->fd, TIOCSSERIAL, &serial);
}

} // namespace qbx3172_posix
