#include "platform/uucp/uucp_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qbx3172_uucp {

namespace {

constexpr int max_folders = 2;

// $QBX3172_LOCK_DIR alone when set (none when it is empty), else
// /run/lock, then /var/lock (often the same folder through a link).
int lock_folders(const char* folders[max_folders])
{
    if (const char* chosen = getenv("QBX3172_LOCK_DIR")) {
        folders[0] = chosen;
        return *chosen ? 1 : 0;
    }
    folders[0] = "/run/lock";
    folders[1] = "/var/lock";
    return 2;
}

// LCK.. and the device's name below /dev, a '/' written as '_'
// (/dev/ttyUSB0: LCK..ttyUSB0, /dev/pts/3: LCK..pts_3); outside /dev the
// last part of the path.
bool lock_name(const char* device, char* name, size_t size)
{
    char real[PATH_MAX];
    struct stat st;
    if (!realpath(device, real) || stat(real, &st) != 0 || !S_ISCHR(st.st_mode))
        return false; // only a device has a lock file
    const char* tail = strncmp(real, "/dev/", 5) == 0 ? real + 5 : strrchr(real, '/') + 1;
    int n = snprintf(name, size, "LCK..%s", tail);
    if (n < 0 || size_t(n) >= size || !*tail)
        return false;
    for (char* p = name + 5; *p; ++p)
        if (*p == '/')
            *p = '_';
    return true;
}

bool file_in(const char* folder, const char* name, char* file, size_t size)
{
    int n = snprintf(file, size, "%s/%s", folder, name);
    return n > 0 && size_t(n) < size;
}

// The pid the file holds, 0 when it holds none (also when it cannot be read).
pid_t read_holder(const char* file)
{
    int fd = open(file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[32];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return 0;
    text[n] = 0;
    char* end = nullptr;
    long pid = strtol(text, &end, 10);
    return end != text && pid > 0 && pid <= INT_MAX ? pid_t(pid) : 0;
}

// When the process started, in seconds since the epoch (to a second or so):
// its start in clock ticks after boot (/proc/PID/stat), and the boot time
// (/proc/stat). -1 when unknown.
double process_start(pid_t pid)
{
    char name[32];
    snprintf(name, sizeof name, "/proc/%ld/stat", long(pid));
    FILE* f = fopen(name, "re");
    if (!f)
        return -1;
    char text[1024];
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = 0;
    // The name in brackets may hold spaces; the fields after it start at
    // the state (field 3); the start time is field 22.
    const char* p = strrchr(text, ')');
    for (int field = 2; p && field < 22; ++field)
        p = strchr(p + 1, ' ');
    if (!p)
        return -1;
    unsigned long long ticks = strtoull(p + 1, nullptr, 10);
    f = fopen("/proc/stat", "re");
    if (!f)
        return -1;
    long long boot = -1;
    char line[256];
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "btime %lld", &boot) == 1)
            break;
    fclose(f);
    long hz = sysconf(_SC_CLK_TCK);
    return boot < 0 || hz <= 0 ? -1 : double(boot) + double(ticks) / double(hz);
}

// The file's pid names a live process that can have written it: one that
// started after the file was written has only been given the pid of the
// writer, which has gone (a margin for the boot time's whole seconds).
bool holder_alive(const char* file, pid_t pid)
{
    if (kill(pid, 0) != 0 && errno != EPERM)
        return false;
    struct stat st;
    double started = process_start(pid);
    constexpr double margin_s = 2;
    return stat(file, &st) != 0 || started < 0 || started <= double(st.st_mtime) + margin_s;
}

enum class found { none, live, stale, ours, unreadable };

// What the file says: a live process (other than this one), a gone one, or
// nothing this layer can read as a pid.
found look_at(const char* file, pid_t& pid)
{
    if (access(file, F_OK) != 0)
        return found::none;
    pid = read_holder(file);
    if (!pid)
        return found::unreadable;
    if (pid == getpid())
        return found::ours; // another handle of this process: left alone
    return holder_alive(file, pid) ? found::live : found::stale;
}

} // namespace

pid_t live_holder(const char* device, bool remove_stale, char* file, size_t size)
{
    char name[NAME_MAX + 1];
    if (!lock_name(device, name, sizeof name))
        return 0;
    const char* folders[max_folders];
    int count = lock_folders(folders);
    for (int i = 0; i < count; ++i) {
        if (!file_in(folders[i], name, file, size))
            continue;
        pid_t pid = 0;
        switch (look_at(file, pid)) {
        case found::live: return pid;
        case found::stale:
            if (remove_stale)
                unlink(file);
            break;
        default: break;
        }
    }
    return 0;
}

take_result take(const char* device, char* file, size_t size, pid_t& holder)
{
    char name[NAME_MAX + 1];
    if (!lock_name(device, name, sizeof name))
        return take_result::no_lock;
    if ((holder = live_holder(device, true, file, size)) != 0)
        return take_result::held;
    const char* folders[max_folders];
    int count = lock_folders(folders);
    for (int i = 0; i < count; ++i) {
        if (access(folders[i], F_OK) != 0 || !file_in(folders[i], name, file, size))
            continue;
        // Written under a name of its own, then linked into place: the lock
        // file never shows without its pid, and of two takers one wins.
        char temporary[lock_path_size];
        int n = snprintf(temporary, sizeof temporary, "%s/.%s.%ld", folders[i], name, long(getpid()));
        if (n < 0 || size_t(n) >= sizeof temporary)
            return take_result::no_lock;
        int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            return take_result::no_lock; // a folder this process may not write into
        char text[16];
        int length = snprintf(text, sizeof text, "%10ld\n", long(getpid()));
        bool written = write(fd, text, size_t(length)) == length;
        fchmod(fd, 0644); // readable by every other program, whatever the umask
        close(fd);
        bool linked = written && link(temporary, file) == 0;
        int failure = errno;
        unlink(temporary);
        if (linked)
            return take_result::taken;
        if (written && failure == EEXIST && (holder = read_holder(file)) != 0 && holder_alive(file, holder))
            return take_result::held;
        return take_result::no_lock;
    }
    return take_result::no_lock;
}

void release(const char* file)
{
    int saved = errno;
    // A child that inherited the port after fork does not remove its parent's lock.
    if (*file && read_holder(file) == getpid())
        unlink(file);
    errno = saved;
}

} // namespace qbx3172_uucp
