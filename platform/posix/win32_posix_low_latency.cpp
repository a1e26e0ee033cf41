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
    // it is: nothing to warn about, no host relies on this. A driver without
    // a latency timer keeps the flag and ignores it.
    serial_struct serial{};
    if (ioctl(port->fd, TIOCGSERIAL, &serial) != 0 || (serial.flags & ASYNC_LOW_LATENCY))
        return;
    port->serial_flags_before = serial.flags;
    serial.flags |= ASYNC_LOW_LATENCY;
    port->low_latency_asked = ioctl(port->fd, TIOCSSERIAL, &serial) == 0;
}

void give_back_latency(port_object* port)
{
    if (!port->low_latency_asked)
        return;
    port->low_latency_asked = false;
    serial_struct serial{};
    if (ioctl(port->fd, TIOCGSERIAL, &serial) != 0)
        return; // gone with the device
    serial.flags = port->serial_flags_before;
    ioctl(port->fd, TIOCSSERIAL, &serial);
}

} // namespace qbx3172_posix
