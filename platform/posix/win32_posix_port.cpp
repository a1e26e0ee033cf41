// Serial ports of the POSIX layer: COMn opened as a tty, configured through
// termios, read and written without blocking, with the comm-event wait.
#include "platform/posix/win32_posix_internal.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <new>

namespace qbx3172_posix {

namespace {
// Set while a read or write waits to finish and the caller asks without waiting.
constexpr DWORD error_io_incomplete = 996;
constexpr DWORD no_deadline = 0;
}

port_object::~port_object()
{
    if (fd < 0)
        return;
    give_back_latency(this);
    // The exclusive flag stays on the tty while any other opener (a pty's
    // peer) keeps it open; clear it so that the port can be opened again.
    if (exclusive)
        ioctl(fd, TIOCNXCL);
    close(fd);
    qbx3172_uucp::release(lock_file);
}

int fill_rx(port_object* port, DWORD& error)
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

} // namespace qbx3172_posix

using namespace qbx3172_posix;

namespace {

constexpr int max_path = 4096;

// "COMn" (also "\\.\COMn"), n from 1: the number, else 0.
int com_number(const char* name)
{
    if (strncmp(name, "\\\\.\\", 4) == 0)
        name += 4;
    if (strncasecmp(name, "COM", 3) != 0 || !isdigit((unsigned char)name[3]))
        return 0;
    char* end = nullptr;
    long number = strtol(name + 3, &end, 10);
    return *end == '\0' && number > 0 && number < 1000 ? (int)number : 0;
}

// QBX3172_COMn when set (read at each opening), else /dev/ttyS<n-1>; any
// other name is taken as a path. False when the name is no port: a
// QBX3172_COMn set but empty, or a name longer than a path may be (it is
// never cut to open whatever its first part names).
bool device_path(const char* name, char* path, size_t size)
{
    int number = com_number(name);
    const char* chosen = name;
    char fallback[32];
    if (number) {
        char variable[32];
        snprintf(variable, sizeof variable, "QBX3172_COM%d", number);
        chosen = getenv(variable);
        if (!chosen) {
            snprintf(fallback, sizeof fallback, "/dev/ttyS%d", number - 1);
            chosen = fallback;
        }
    }
    size_t length = strlen(chosen);
    if (length == 0 || length >= size)
        return false;
    memcpy(path, chosen, length + 1);
    return true;
}

// The port for a call that works on the device: unknown handle or a device
// that has gone fail here with their codes. Registry lock held.
port_object* usable_port(HANDLE handle)
{
    port_object* port = find_port(handle);
    if (!port) {
        set_last_error(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (port->broken) {
        set_last_error(ERROR_DEVICE_NOT_CONNECTED);
        return nullptr;
    }
    return port;
}

// A failed call on the device; a device that has gone is marked broken.
BOOL device_failure(port_object* port, int error)
{
    DWORD code = io_error_code(error);
    if (code == ERROR_DEVICE_NOT_CONNECTED)
        mark_broken(port);
    set_last_error(code);
    return FALSE;
}

// A call refused before it began.
BOOL refuse(DWORD code)
{
    set_last_error(code);
    return FALSE;
}

long long deadline_after(DWORD per_byte_ms, DWORD constant_ms, DWORD count)
{
    unsigned long long total = (unsigned long long)per_byte_ms * count + constant_ms;
    if (total == 0)
        return no_deadline;
    return monotonic_ns() + (long long)total * 1000000LL;
}

struct speed_entry {
    DWORD baud;
    speed_t speed;
};
constexpr speed_entry speeds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},
    {150, B150},       {200, B200},       {300, B300},       {600, B600},
    {1200, B1200},     {1800, B1800},     {2400, B2400},     {4800, B4800},
    {9600, B9600},     {19200, B19200},   {38400, B38400},   {57600, B57600},
    {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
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

// Caller relies on: a handle to the existing device, shared with no other
// opener (also in other processes, also for root) when share_mode is 0;
// INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND for a missing device (also
// a COM port mapped to an empty name),
// ERROR_ACCESS_DENIED for a device held elsewhere.
HANDLE CreateFileA(LPCSTR name, DWORD, DWORD share_mode, LPSECURITY_ATTRIBUTES,
                   DWORD disposition, DWORD, HANDLE)
{
    if (!name || disposition != OPEN_EXISTING) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    char path[max_path];
    if (!device_path(name, path, sizeof path)) {
        set_last_error(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }

    bool exclusive = share_mode == 0;
    char lock_file[qbx3172_uucp::lock_path_size];
    if (!lock_file_allows(path, exclusive, lock_file, sizeof lock_file)) {
        set_last_error(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        qbx3172_uucp::release(lock_file);
        set_last_error(open_error_code(error));
        return INVALID_HANDLE_VALUE;
    }
    // Only a terminal is a serial line; anything else would read as ready
    // for ever.
    if (!isatty(fd)) {
        close(fd);
        qbx3172_uucp::release(lock_file);
        set_last_error(ERROR_GEN_FAILURE);
        return INVALID_HANDLE_VALUE;
    }
    if (exclusive) {
        // flock holds against every other opener that asks the same, root
        // included; TIOCEXCL also keeps out openers that do not ask (but not root).
        if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
            int error = errno;
            close(fd);
            qbx3172_uucp::release(lock_file);
            set_last_error(error == EWOULDBLOCK ? ERROR_ACCESS_DENIED : open_error_code(error));
            return INVALID_HANDLE_VALUE;
        }
        ioctl(fd, TIOCEXCL);
    }
    auto* port = new (std::nothrow) port_object();
    if (!port) {
        close(fd);
        qbx3172_uucp::release(lock_file);
        set_last_error(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    port->fd = fd;
    port->exclusive = exclusive;
    memcpy(port->lock_file, lock_file, sizeof lock_file);
    ask_low_latency(port);
    std::lock_guard<layer_lock> guard(registry_lock());
    HANDLE handle = register_object(port);
    if (!handle) {
        delete port; // closes the fd
        set_last_error(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

// Caller relies on: non-zero once the time-outs are in force (they bound the
// waits of GetOverlappedResult for reads and writes).
BOOL SetCommTimeouts(HANDLE handle, LPCOMMTIMEOUTS timeouts)
{
    std::lock_guard<layer_lock> guard(registry_lock());
    port_object* port = usable_port(handle);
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
    std::lock_guard<layer_lock> guard(registry_lock());
    port_object* port = usable_port(handle);
    if (!port)
        return FALSE;
    port->event_mask = event_mask;
    complete_comm_wait(port, 0);
    return TRUE;
}

// Caller relies on: the mask that SetCommMask set, not the events that happened.
BOOL GetCommMask(HANDLE handle, LPDWORD event_mask)
{
    std::lock_guard<layer_lock> guard(registry_lock());
    port_object* port = usable_port(handle);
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
    std::lock_guard<layer_lock> guard(registry_lock());
    port_object* port = usable_port(handle);
    if (!port)
        return FALSE;
    if (!line_state)
        return refuse(ERROR_INVALID_PARAMETER);
    termios settings{};
    if (tcgetattr(port->fd, &settings) < 0)
        return device_failure(port, errno);

    line_state->DCBlength = sizeof *line_state;
    line_state->BaudRate = baud_of(cfgetospeed(&settings));
    line_state->fBinary = 1;
    line_state->fParity = (settings.c_cflag & PARENB) ? 1 : 0;
    switch (settings.c_cflag & CSIZE) {
    case CS5: line_state->ByteSize = 5; break;
    case CS6: line_state->ByteSize = 6; break;
    case CS7: line_state->ByteSize = 7; break;
    default: line_state->ByteSize = 8; break;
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
    if (!settings || !line_state) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DCB result = *line_state;
    const char* at = settings;
    for (;;) {
        while (*at == ' ' || *at == '\t')
            ++at;
        if (!*at)
            break;
        const char* equals = strchr(at, '=');
        if (!equals) {
            set_last_error(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        size_t key_length = (size_t)(equals - at);
        const char* value = equals + 1;
        size_t value_length = strcspn(value, " \t");
        char text[16] = {};
        if (value_length == 0 || value_length >= sizeof text) {
            set_last_error(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        memcpy(text, value, value_length);
        char* end = nullptr;
        bool ok = true;
        if (key_length == 4 && strncasecmp(at, "baud", 4) == 0) {
            unsigned long baud = strtoul(text, &end, 10);
            ok = *end == '\0' && baud > 0 && baud <= 0xFFFFFFFFul;
            result.BaudRate = (DWORD)baud;
        } else if (key_length == 6 && strncasecmp(at, "parity", 6) == 0) {
            static const char letters[] = "noems";
            const char* found = value_length == 1 ? strchr(letters, tolower((unsigned char)text[0])) : nullptr;
            ok = found && *found;
            if (ok) {
                constexpr BYTE parities[] = {NOPARITY, ODDPARITY, EVENPARITY, MARKPARITY, SPACEPARITY};
                result.Parity = parities[found - letters];
                result.fParity = result.Parity != NOPARITY;
            }
        } else if (key_length == 4 && strncasecmp(at, "data", 4) == 0) {
            long bits = strtol(text, &end, 10);
            ok = *end == '\0' && bits >= 5 && bits <= 8;
            result.ByteSize = (BYTE)bits;
        } else if (key_length == 4 && strncasecmp(at, "stop", 4) == 0) {
            if (strcmp(text, "1") == 0)
                result.StopBits = ONESTOPBIT;
            else if (strcmp(text, "1.5") == 0)
                result.StopBits = ONE5STOPBITS;
            else if (strcmp(text, "2") == 0)
                result.StopBits = TWOSTOPBITS;
            else
                ok = false;
        } else {
            ok = false;
        }
        if (!ok) {
            set_last_error(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        at = value + value_length;
    }
    result.fBinary = 1;
    *line_state = result;
    return TRUE;
}

// Caller relies on: the tty runs raw (every byte passes unchanged both ways,
// no echo, no flow control by characters) with the baud rate, parity, data
// bits and stop bits of line_state, the receiver on and modem status ignored;
// RTS as fRtsControl says where the device has modem lines.
BOOL SetCommState(HANDLE handle, LPDCB line_state)
{
    std::lock_guard<layer_lock> guard(registry_lock());
    port_object* port = usable_port(handle);
    if (!port)
        return FALSE;
    speed_t speed = 0;
    if (!line_state || !speed_of(line_state->BaudRate, speed) || line_state->ByteSize < 5 ||
        line_state->ByteSize > 8 || line_state->Parity > SPACEPARITY ||
        line_state->StopBits > TWOSTOPBITS)
        return refuse(ERROR_INVALID_PARAMETER);

    termios settings{};
    if (tcgetattr(port->fd, &settings) < 0)
        return device_failure(port, errno);
    settings.c_iflag &= ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL |
                                    IXON | IXOFF | IXANY | INPCK | IUCLC | IMAXBEL);
    settings.c_oflag &= ~(tcflag_t)OPOST;
    settings.c_lflag &= ~(tcflag_t)(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    settings.c_cflag &= ~(tcflag_t)(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | HUPCL);
    settings.c_cflag |= CLOCAL | CREAD;
    constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    settings.c_cflag |= sizes[line_state->ByteSize - 5];
    switch (line_state->Parity) {
    case ODDPARITY: settings.c_cflag |= PARENB | PARODD; break;
    case EVENPARITY: settings.c_cflag |= PARENB; break;
    case MARKPARITY: settings.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case SPACEPARITY: settings.c_cflag |= PARENB | CMSPAR; break;
    default: break;
    }
    if (line_state->StopBits != ONESTOPBIT)
        settings.c_cflag |= CSTOPB;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    cfsetispeed(&settings, speed);
    cfsetospeed(&settings, speed);
    if (tcsetattr(port->fd, TCSANOW, &settings) < 0)
        return device_failure(port, errno);

    // A pty has no modem lines: that is no failure.
    int rts = TIOCM_RTS;
    if (ioctl(port->fd, line_state->fRtsControl == RTS_CONTROL_DISABLE ? TIOCMBIC : TIOCMBIS,
              &rts) < 0 &&
        (errno == EIO || errno == ENXIO || errno == ENODEV))
        return device_failure(port, errno);
    port->event_char = line_state->EvtChar;
    return TRUE;
}

// Caller relies on: with the purge flags, reads and writes under way are
// abandoned and the input queue emptied; nothing that a completed write
// handed on is dropped, so a purge never cuts a written frame short.
// On Windows a write completes once the driver has handed its bytes on, and
// a purge finds nothing of it left. Here it completes once write() has put
// them in the tty, which may not have sent them yet: flushing the tty's
// output would cut them, so only its input is flushed.
BOOL PurgeComm(HANDLE handle, DWORD flags)
{
    std::lock_guard<layer_lock> guard(registry_lock());
    port_object* port = usable_port(handle);
    if (!port)
        return FALSE;
    bool abort = (port->pending == pending_op::read && (flags & PURGE_RXABORT)) ||
                 (port->pending == pending_op::write && (flags & PURGE_TXABORT));
    if (abort) {
        end_overlapped(port->pending_overlapped, ERROR_OPERATION_ABORTED, port->pending_done);
        port->pending = pending_op::none;
    }
    if (flags & PURGE_RXCLEAR) {
        // The layer's buffer is part of the input queue.
        port->rx_head = port->rx_tail = 0;
        port->rx_unreported = 0;
        port->tty_dry = false;
        if (tcflush(port->fd, TCIFLUSH) < 0)
            return device_failure(port, errno);
    }
    return TRUE;
}

// Caller relies on: cbInQue is the number of bytes in the input queue, the
// layer's buffer first: while it holds bytes, their count (the tty's part is
// counted once they have been read); no error bits are kept (the word is 0)
// and cbOutQue is not measured (0).
BOOL ClearCommError(HANDLE handle, LPDWORD errors, LPCOMSTAT status)
{
    std::lock_guard<layer_lock> guard(registry_lock());
    port_object* port = usable_port(handle);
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
            return device_failure(port, errno);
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

// Caller relies on: non-zero when the layer's buffer holds bytes not yet
// reported (the event signalled); else zero with ERROR_IO_PENDING, and a
// wait on the event ends as soon as the tty holds bytes (queued before or
// after this call) or the buffer holds bytes not yet reported (EV_RXCHAR
// written to the word); each byte is reported once; zero with
// ERROR_INVALID_PARAMETER while an earlier wait is outstanding. The event is
// reset first in every case. Makes no system call.
BOOL WaitCommEvent(HANDLE handle, LPDWORD events, LPOVERLAPPED overlapped)
{
    std::lock_guard<layer_lock> guard(registry_lock());
    if (overlapped)
        reset_event(overlapped->hEvent);
    port_object* port = usable_port(handle);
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

namespace {

// One step of a read or write under way: moves what can be moved now.
// Returns true when the operation has ended. Registry lock held.
bool advance_pending(port_object* port)
{
    if (port->pending == pending_op::read) {
        // Reads go through the layer's buffer, and end with what they got.
        if (port->pending_total > 0) {
            if (port->rx_buffered() == 0) {
                DWORD error = ERROR_SUCCESS;
                int got = fill_rx(port, error);
                if (got < 0) {
                    end_overlapped(port->pending_overlapped, error, port->pending_done);
                    port->pending = pending_op::none;
                    return true;
                }
                if (got == 0)
                    return false;
            }
            port->pending_done += take_rx(port, port->read_buffer + port->pending_done,
                                          port->pending_total - port->pending_done);
        }
        end_overlapped(port->pending_overlapped, ERROR_SUCCESS, port->pending_done);
        port->pending = pending_op::none;
        return true;
    }
    for (;;) {
        DWORD left = port->pending_total - port->pending_done;
        if (left == 0)
            break;
        ssize_t moved = write(port->fd, port->write_buffer + port->pending_done, left);
        if (moved > 0) {
            port->pending_done += (DWORD)moved;
            continue;
        }
        int error = moved == 0 ? EAGAIN : errno;
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK)
            return false;
        DWORD code = io_error_code(error);
        if (code == ERROR_DEVICE_NOT_CONNECTED)
            mark_broken(port);
        end_overlapped(port->pending_overlapped, code, port->pending_done);
        port->pending = pending_op::none;
        return true;
    }
    end_overlapped(port->pending_overlapped, ERROR_SUCCESS, port->pending_done);
    port->pending = pending_op::none;
    return true;
}

// Starts a read or write on the port; completes it at once when it can.
BOOL start_transfer(HANDLE handle, pending_op op, BYTE* read_into, const BYTE* write_from,
                    DWORD count, LPDWORD done, LPOVERLAPPED overlapped)
{
    std::lock_guard<layer_lock> guard(registry_lock());
    if (overlapped)
        reset_event(overlapped->hEvent);
    if (done)
        *done = 0;
    port_object* port = usable_port(handle);
    if (!port)
        return FALSE;
    if (!overlapped || (count > 0 && !read_into && !write_from) ||
        port->pending != pending_op::none)
        return refuse(ERROR_INVALID_PARAMETER);

    overlapped->Internal = status_pending;
    overlapped->InternalHigh = 0;
    port->pending = op;
    port->pending_overlapped = overlapped;
    port->read_buffer = read_into;
    port->write_buffer = write_from;
    port->pending_total = count;
    port->pending_done = 0;
    const COMMTIMEOUTS& t = port->timeouts;
    if (op == pending_op::read) {
        // MAXDWORD interval with no totals: return at once with what is there.
        bool no_wait = t.ReadIntervalTimeout == 0xFFFFFFFFu && t.ReadTotalTimeoutMultiplier == 0 &&
                       t.ReadTotalTimeoutConstant == 0;
        port->pending_deadline_ns = no_wait ? -1
                                            : deadline_after(t.ReadTotalTimeoutMultiplier,
                                                             t.ReadTotalTimeoutConstant, count);
    } else {
        port->pending_deadline_ns =
            deadline_after(t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant, count);
    }

    if (!advance_pending(port)) {
        if (port->pending_deadline_ns < 0) {
            end_overlapped(overlapped, ERROR_SUCCESS, port->pending_done);
            port->pending = pending_op::none;
            return TRUE;
        }
        set_last_error(ERROR_IO_PENDING);
        return FALSE;
    }
    DWORD error = (DWORD)overlapped->Internal;
    if (done)
        *done = (DWORD)overlapped->InternalHigh;
    if (error != ERROR_SUCCESS) {
        set_last_error(error);
        return FALSE;
    }
    return TRUE;
}

} // namespace

// Caller relies on: non-zero with the byte(s) in the buffer (from the
// layer's buffer while it holds bytes, with no system call); zero with
// ERROR_IO_PENDING when none is queued yet (GetOverlappedResult then waits up
// to the read time-outs); the event reset first, signalled on completion.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED overlapped)
{
    return start_transfer(file, pending_op::read, static_cast<BYTE*>(buffer), nullptr, count, done,
                          overlapped);
}

// Caller relies on: non-zero once all bytes are written; zero with
// ERROR_IO_PENDING when the device takes them only in part (GetOverlappedResult
// then waits up to the write time-outs); the event reset first, signalled on
// completion.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED overlapped)
{
    return start_transfer(file, pending_op::write, nullptr, static_cast<const BYTE*>(buffer),
                          count, done, overlapped);
}

// Caller relies on: with wait TRUE, returns only when the read or write under
// way has ended (at the latest when its time-outs pass, then with the bytes
// moved so far); non-zero when it succeeded, with the count.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD done, BOOL wait)
{
    if (!overlapped) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    for (;;) {
        int fd = -1;
        short want = 0;
        int slice = -1;
        {
            std::lock_guard<layer_lock> guard(registry_lock());
            port_object* port = find_port(file);
            if (!port) {
                set_last_error(ERROR_INVALID_HANDLE);
                return FALSE;
            }
            bool transfer = port->pending != pending_op::none && port->pending_overlapped == overlapped;
            bool comm_wait = !transfer && port->wait_outstanding &&
                             port->wait_overlapped == overlapped;
            if (transfer && advance_pending(port))
                transfer = false;
            if (transfer && port->pending_deadline_ns != no_deadline &&
                monotonic_ns() >= port->pending_deadline_ns) {
                // Time-outs passed: the operation ends with what it moved.
                end_overlapped(overlapped, ERROR_SUCCESS, port->pending_done);
                port->pending = pending_op::none;
                transfer = false;
            }
            if (!transfer && !comm_wait) {
                if (done)
                    *done = (DWORD)overlapped->InternalHigh;
                if (overlapped->Internal != ERROR_SUCCESS) {
                    set_last_error((DWORD)overlapped->Internal);
                    return FALSE;
                }
                return TRUE;
            }
            if (!wait) {
                set_last_error(error_io_incomplete);
                return FALSE;
            }
            if (comm_wait) {
                HANDLE event = port->wait_event;
                // The event wait polls the port for this comm wait.
                registry_lock().unlock();
                WaitForMultipleObjects(1, &event, FALSE, INFINITE);
                registry_lock().lock();
                continue;
            }
            fd = port->fd;
            want = port->pending == pending_op::read ? POLLIN : POLLOUT;
            if (port->pending_deadline_ns != no_deadline) {
                long long left = port->pending_deadline_ns - monotonic_ns();
                slice = left <= 0 ? 0 : (int)((left + 999999) / 1000000);
            }
        }
        pollfd entry{fd, want, 0};
        if (poll(&entry, 1, slice) < 0 && errno != EINTR) {
            set_last_error(io_error_code(errno));
            return FALSE;
        }
        if (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) {
            std::lock_guard<layer_lock> guard(registry_lock());
            port_object* port = find_port(file);
            if (port && port->pending != pending_op::none && port->pending_overlapped == overlapped) {
                mark_broken(port);
                end_overlapped(overlapped, ERROR_DEVICE_NOT_CONNECTED, port->pending_done);
                port->pending = pending_op::none;
            }
        }
    }
}
