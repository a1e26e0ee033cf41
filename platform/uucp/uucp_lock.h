// UUCP lock files, the serial-port convention of programs that hold a port
// without flock (screen, minicom, terminal programs): LCK..ttyUSB0 in
// /run/lock or /var/lock, holding the pid of the holder as ten ASCII digits,
// space-padded, and a newline. Used by the POSIX layer, which honours and
// takes them, and by the host tools, which read them.
//
// Every user may write into the lock folders, so nothing found there is
// trusted: a file is read only when it is a regular file, opened so that no
// kind of file can block; it holds the port only when it names a live
// process and belongs to root or to that process's user; a stale one is
// removed only while it is still the file that was judged stale. This
// library's own files are made under names that nobody can claim first.
//
// $QBX3172_LOCK_DIR, when set, is the folder looked in and written to, or
// several separated by ':' (the tests set it, so that they never touch the
// machine's own); set but empty, there is none.
#ifndef QBX3172_PLATFORM_UUCP_UUCP_LOCK_H
#define QBX3172_PLATFORM_UUCP_UUCP_LOCK_H

#include <stddef.h>
#include <sys/types.h>

namespace qbx3172_uucp {

constexpr size_t lock_path_size = 4096;
constexpr int max_folders = 4;

// The live process other than this one whose lock file holds the device (a
// path to a character device, followed through links): its pid, with the
// file in file; 0 when none. Nothing is removed.
pid_t live_holder(const char* device, char* file, size_t size);

enum class take_result {
    taken,   // the file names this process; give it back with release()
    no_lock, // no folder took one: held by nobody, and by this process without a file
    held,    // a live process holds it: its pid in holder
};
// Takes the device's lock file in the first lock folder that takes one,
// removing a stale one on the way. The caller holds the device's flock, so
// that no other process of this library works on the same file meanwhile.
take_result take(const char* device, char* file, size_t size, pid_t& holder);

// Removes a file that take() made, while it still names this process;
// errno is left as it was. Safe in a signal handler.
void release(const char* file);

// What one lock folder holds for a device that this process has open.
enum class folder_state {
    ours,         // a lock file naming this process
    free,         // no lock file: the folder could take one
    missing,      // the folder does not exist
    refuses,      // the folder refuses writing (error: EROFS, EACCES)
    not_a_file,   // the name is taken by no regular file (mode: a FIFO, a link)
    no_pid,       // a regular file that holds no pid
    not_honoured, // names a live pid of a user other than its owner
    stale,        // names a pid that has gone, and this process may not remove it
    held,         // a lock file of another live process
};

struct folder_report {
    folder_state state;
    char file[lock_path_size]; // the folder's lock file for the device (the folder when missing)
    int error;                 // refuses: errno of the test
    mode_t mode;               // not_a_file: its type
    uid_t owner;               // of the file found
    pid_t pid;                 // the pid it names, 0 when none
};

struct own_lock_report {
    bool wanted; // false: $QBX3172_LOCK_DIR set but empty
    bool device; // false: no character device, so no lock file
    int count;   // folders looked at, in order
    folder_report folders[max_folders];
    // The first folder in state ours, -1 when none.
    int ours() const;
};

// Which lock files there are for the device, as this process sees them:
// whether one of them is its own, and else why each folder holds none.
own_lock_report own_lock(const char* device);

} // namespace qbx3172_uucp

#endif // QBX3172_PLATFORM_UUCP_UUCP_LOCK_H
