// UUCP lock files, the serial-port convention of programs that hold a port
// without flock (screen, minicom, terminal programs): LCK..ttyUSB0 in
// /run/lock or /var/lock, holding the pid of the holder as ten ASCII digits,
// space-padded, and a newline. Used by the POSIX layer, which honours and
// takes them, and by the host tools, which only read them.
//
// $QBX3172_LOCK_DIR, when set, is the one folder looked in and written to
// (the tests set it, so that they never touch the machine's own); set but
// empty, there is none.
#ifndef QBX3172_PLATFORM_UUCP_UUCP_LOCK_H
#define QBX3172_PLATFORM_UUCP_UUCP_LOCK_H

#include <stddef.h>
#include <sys/types.h>

namespace qbx3172_uucp {

constexpr size_t lock_path_size = 4096;

// The live process other than this one that a lock file names for the
// device (a path to a character device, followed through links): its pid,
// with the file in file; 0 when none. A file whose process has gone is
// stale (so is one written before its process started: its pid has been
// given to another); it is removed when remove_stale, else left, and not
// counted.
pid_t live_holder(const char* device, bool remove_stale, char* file, size_t size);

enum class take_result {
    taken,   // the file names this process; give it back with release()
    no_lock, // no folder to write into, or a file that is not one: held by nobody
    held,    // a live process holds it: its pid in holder
};
// Takes the device's lock file in the first lock folder that exists,
// removing a stale one on the way.
take_result take(const char* device, char* file, size_t size, pid_t& holder);

// Removes a file that take() made, while it still names this process;
// errno is left as it was.
void release(const char* file);

} // namespace qbx3172_uucp

#endif
