// The UUCP lock file of a port of the POSIX layer: programs that hold a
// serial port without flock (screen, minicom, terminal programs run as root,
// whom TIOCEXCL does not stop) name themselves in one. The layer skips a port
// that one names, and takes one while it holds a port.
#include "platform/posix/win32_posix_internal.h"

namespace qbx3172_posix {

bool held_by_lock_file(const char* path)
{
    char found[qbx3172_uucp::lock_path_size];
    return qbx3172_uucp::live_holder(path, found, sizeof found) != 0;
}

bool take_lock_file(const char* path, char* file, size_t size)
{
    pid_t holder = 0;
    switch (qbx3172_uucp::take(path, file, size, holder)) {
    case qbx3172_uucp::take_result::taken:
        return true;
    case qbx3172_uucp::take_result::held:
        file[0] = '\0';
        return false;
    default:
        file[0] = '\0';
        return true; // no folder took one: held by flock alone
    }
}

} // namespace qbx3172_posix
