// Opening and closing a serial port of the POSIX layer: COMn named to a
// device, the device opened as a tty and held against other openers, and
// given back at close.
#include "platform/posix/win32_posix_internal.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <new>

namespace qbx3172_posix {

int above_standard_streams(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int error = errno;
    close(fd);
    errno = error;
    return moved;
}

int open_device(const char* path, bool exclusive, DWORD& error)
{
    int fd = above_standard_streams(open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd < 0) {
        error = open_error_code(errno);
        return -1;
    }
    // Only a terminal is a serial line; anything else would read as ready
    // for ever.
    if (!isatty(fd)) {
        close(fd);
        error = ERROR_GEN_FAILURE;
        return -1;
    }
    if (exclusive) {
        // flock holds against every other opener that asks the same, root
        // included; TIOCEXCL also keeps out openers that do not ask (but not root).
        if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
            int failure = errno;
            close(fd);
            error = failure == EWOULDBLOCK ? ERROR_ACCESS_DENIED : open_error_code(failure);
            return -1;
        }
        ioctl(fd, TIOCEXCL);
    }
    return fd;
}

void close_device(port_object* port)
{
    give_back_latency(port);
    // The exclusive flag stays on the tty while any other opener (a pty's
    // peer) keeps it open; clear it so that the port can be opened again.
    if (port->exclusive)
        ioctl(port->fd, TIOCNXCL);
    close(port->fd);
    port->fd = -1;
    qbx3172_uucp::release(port->lock_file);
    port->lock_file[0] = '\0';
}

port_object::~port_object()
{
    if (fd >= 0)
        close_device(this);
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

} // namespace

// Caller relies on: a handle to the existing device, shared with no other
// opener (also in other processes, also for root) when share_mode is 0;
// INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND for a missing device (also
// a COM port mapped to an empty name),
// ERROR_ACCESS_DENIED for a device held elsewhere (its flock, TIOCEXCL for a
// caller who is not root, or a UUCP lock file naming a live process). The device is never on
// standard input, output or error (a host started with one closed does not
// write its output to the line), nor inherited by a program the host runs.
HANDLE CreateFileA(LPCSTR name, DWORD, DWORD share_mode, LPSECURITY_ATTRIBUTES, DWORD disposition,
                   DWORD, HANDLE)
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
    // A port that a live process's lock file holds is not opened at all.
    if (held_by_lock_file(path)) {
        set_last_error(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    DWORD error = ERROR_SUCCESS;
    int fd = open_device(path, exclusive, error);
    if (fd < 0) {
        set_last_error(error);
        return INVALID_HANDLE_VALUE;
    }
    // The lock file under the flock: no other opener of this library looks
    // at it meanwhile, so none removes the file this one has just made.
    char lock_file[qbx3172_uucp::lock_path_size] = "";
    if (exclusive && !take_lock_file(path, lock_file, sizeof lock_file)) {
        ioctl(fd, TIOCNXCL);
        close(fd);
        set_last_error(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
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
        delete port; // closes the device
        set_last_error(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}
