// Line settings of a serial port of the POSIX layer: the time-outs, the
// event mask, and the line state (DCB) as termios.
#include "platform/posix/win32_posix_internal.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <termios.h>

#include "platform/device_control_text.h"

using namespace qbx3172_posix;

namespace {

struct speed_entry {
    DWORD baud;
    speed_t speed;
};
constexpr speed_entry speeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

bool speed_of(DWORD baud, speed_t& speed)
{
    for (const speed_entry& entry : speeds)
        if (entry.baud == baud) {
            speed = entry.speed;
            return true;
        }
    return false;
}

DWORD baud_of(speed_t speed)
{
    for (const speed_entry& entry : speeds)
        if (entry.speed == speed)
            return entry.baud;
    return 0;
}

} // namespace

// Caller relies on: non-zero once the time-outs are in force (they bound the
// waits of GetOverlappedResult for reads and writes).
BOOL SetCommTimeouts(HANDLE handle, LPCOMMTIMEOUTS timeouts)
{
    locked_port port(handle);
    if (!port)
        return FALSE;
    if (!timeouts)
        return refuse(ERROR_INVALID_PARAMETER);
    port->timeouts = *timeouts;
    return TRUE;
}

// Caller relies on: non-zero once arriving characters complete comm waits.
// An outstanding wait ends with no event, as a change of mask ends it.
BOOL SetCommMask(HANDLE handle, DWORD event_mask)
{
    locked_port port(handle);
    if (!port)
        return FALSE;
    port->event_mask = event_mask;
    complete_comm_wait(port.get(), 0);
    return TRUE;
}

// Caller relies on: the mask that SetCommMask set, not the events that happened.
BOOL GetCommMask(HANDLE handle, LPDWORD event_mask)
{
    locked_port port(handle);
    if (!port)
        return FALSE;
    if (!event_mask)
        return refuse(ERROR_INVALID_PARAMETER);
    *event_mask = port->event_mask;
    return TRUE;
}

// Caller relies on: line_state filled from the tty: baud rate, parity, data
// bits, stop bits, RTS, and the event character last set.
BOOL GetCommState(HANDLE handle, LPDCB line_state)
{
    locked_port port(handle);
    if (!port)
        return FALSE;
    if (!line_state)
        return refuse(ERROR_INVALID_PARAMETER);
    termios settings{};
    if (tcgetattr(port->fd, &settings) < 0)
        return device_failure(port.get(), "tcgetattr()", errno);

    line_state->DCBlength = sizeof *line_state;
    line_state->BaudRate = baud_of(cfgetospeed(&settings));
    line_state->fBinary = 1;
    line_state->fParity = (settings.c_cflag & PARENB) ? 1 : 0;
    switch (settings.c_cflag & CSIZE) {
    case CS5:
        line_state->ByteSize = 5;
        break;
    case CS6:
        line_state->ByteSize = 6;
        break;
    case CS7:
        line_state->ByteSize = 7;
        break;
    default:
        line_state->ByteSize = 8;
        break;
    }
    if (!(settings.c_cflag & PARENB))
        line_state->Parity = NOPARITY;
    else if (settings.c_cflag & CMSPAR)
        line_state->Parity = (settings.c_cflag & PARODD) ? MARKPARITY : SPACEPARITY;
    else
        line_state->Parity = (settings.c_cflag & PARODD) ? ODDPARITY : EVENPARITY;
    line_state->StopBits = (settings.c_cflag & CSTOPB) ? TWOSTOPBITS : ONESTOPBIT;
    // A device without modem lines (a pty) reads as RTS on.
    int lines = 0;
    bool rts_off = ioctl(port->fd, TIOCMGET, &lines) == 0 && !(lines & TIOCM_RTS);
    line_state->fRtsControl = rts_off ? RTS_CONTROL_DISABLE : RTS_CONTROL_ENABLE;
    line_state->EvtChar = port->event_char;
    return TRUE;
}

// Caller relies on: baud rate, parity, data bits and stop bits of line_state
// set from "baud=B parity=P data=D stop=S" (in any order, each optional);
// nothing else changed; zero with ERROR_INVALID_PARAMETER for a text it
// cannot read.
BOOL BuildCommDCBA(LPCSTR settings, LPDCB line_state)
{
    if (!settings || !line_state || !qbx3172_platform::read_device_control(settings, *line_state))
        return refuse(ERROR_INVALID_PARAMETER);
    return TRUE;
}

// Caller relies on: the tty runs raw (every byte passes unchanged both ways,
// no echo, no flow control by characters) with the baud rate, parity, data
// bits and stop bits of line_state, the receiver on and modem status ignored;
// RTS as fRtsControl says where the device has modem lines.
BOOL SetCommState(HANDLE handle, LPDCB line_state)
{
    locked_port port(handle);
    if (!port)
        return FALSE;
    speed_t speed = 0;
    if (!line_state || !speed_of(line_state->BaudRate, speed) || line_state->ByteSize < 5 ||
        line_state->ByteSize > 8 || line_state->Parity > SPACEPARITY ||
        line_state->StopBits > TWOSTOPBITS)
        return refuse(ERROR_INVALID_PARAMETER);

    termios settings{};
    if (tcgetattr(port->fd, &settings) < 0)
        return device_failure(port.get(), "tcgetattr()", errno);
    settings.c_iflag &= ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                    IXON | IXOFF | IXANY | INPCK | IUCLC | IMAXBEL);
    settings.c_oflag &= ~(tcflag_t)OPOST;
    settings.c_lflag &= ~(tcflag_t)(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    settings.c_cflag &= ~(tcflag_t)(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | HUPCL);
    settings.c_cflag |= CLOCAL | CREAD;
    constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    settings.c_cflag |= sizes[line_state->ByteSize - 5];
    switch (line_state->Parity) {
    case ODDPARITY:
        settings.c_cflag |= PARENB | PARODD;
        break;
    case EVENPARITY:
        settings.c_cflag |= PARENB;
        break;
    case MARKPARITY:
        settings.c_cflag |= PARENB | CMSPAR | PARODD;
        break;
    case SPACEPARITY:
        settings.c_cflag |= PARENB | CMSPAR;
        break;
    default:
        break;
    }
    if (line_state->StopBits != ONESTOPBIT)
        settings.c_cflag |= CSTOPB;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    cfsetispeed(&settings, speed);
    cfsetospeed(&settings, speed);
    if (tcsetattr(port->fd, TCSANOW, &settings) < 0)
        return device_failure(port.get(), "tcsetattr()", errno);

    // A pty has no modem lines: that is no failure.
    int rts = TIOCM_RTS;
    bool rts_off = line_state->fRtsControl == RTS_CONTROL_DISABLE;
    if (ioctl(port->fd, rts_off ? TIOCMBIC : TIOCMBIS, &rts) < 0 &&
        (errno == EIO || errno == ENXIO || errno == ENODEV))
        return device_failure(port.get(), rts_off ? "ioctl(TIOCMBIC)" : "ioctl(TIOCMBIS)", errno);
    port->event_char = line_state->EvtChar;
    return TRUE;
}
