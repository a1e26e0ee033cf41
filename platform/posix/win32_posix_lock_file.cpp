// The UUCP lock file of a port of the POSIX layer: programs that hold a
// serial port without flock (screen, minicom, terminal programs run as root,
// whom TIOCEXCL does not stop) name themselves in one. The layer skips a port
// that one names, and takes one while it holds a port.
#include "platform/posix/win32_posix_internal.h"

namespace qbx3172_posix {

bool lock_file_allows(const char* path, bool exclusive, char* file, size_t size)
{
    file[0] = '\0';
    pid_t holder = 0;
    if (!exclusive) {
        // A shared opening takes no lock file, but still keeps off a held port.
        char found[qbx3172_uucp::lock_path_size];
        return qbx3172_uucp::live_holder(path, true, found, sizeof found) == 0;
    }
    switch (qbx3172_uucp::take(path, file, size, holder)) {
    case qbx3172_uucp::take_result::taken: return true;
    case qbx3172_uucp::take_result::held: file[0] = '\0'; return false;
    default: file[0] = '\0'; return true; // no folder to write into: held by flock alone
    }
}

} // namespace qbx3172_posix
