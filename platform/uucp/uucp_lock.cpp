#include "platform/uucp/uucp_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace qbx3172_uucp {

namespace {

// The folders to look in, in order, each once.
struct folder_list {
    char text[lock_path_size];
    const char* names[max_folders];
    int count = 0;
    bool wanted = true;
};

// $QBX3172_LOCK_DIR alone when set (its parts separated by ':'; none when
// it is empty), else /run/lock, then /var/lock. A folder that is another's
// own through a link (/var/lock on most systems) is looked at once.
void lock_folders(folder_list& list)
{
    const char* chosen = getenv("QBX3172_LOCK_DIR");
    if (chosen && !*chosen) {
        list.wanted = false;
        return;
    }
    snprintf(list.text, sizeof list.text, "%s", chosen ? chosen : "/run/lock:/var/lock");
    struct stat seen[max_folders];
    bool exists[max_folders];
    char* rest = list.text;
    while (rest && list.count < max_folders) {
        char* name = rest;
        rest = strchr(rest, ':');
        if (rest)
            *rest++ = '\0';
        if (!*name)
            continue;
        struct stat st;
        bool here = stat(name, &st) == 0;
        bool again = false;
        for (int i = 0; i < list.count && here; ++i)
            again =
                again || (exists[i] && seen[i].st_dev == st.st_dev && seen[i].st_ino == st.st_ino);
        if (again)
            continue;
        seen[list.count] = st;
        exists[list.count] = here;
        list.names[list.count++] = name;
    }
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

// The leading decimal number of text (after blanks), 0 when there is none
// or it is no pid. Written out: no locale, safe in a signal handler.
pid_t parse_pid(const char* text, ssize_t n)
{
    ssize_t i = 0;
    while (i < n && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    long long value = 0;
    ssize_t digits = 0;
    for (; i < n && text[i] >= '0' && text[i] <= '9' && digits < 11; ++i, ++digits)
        value = value * 10 + (text[i] - '0');
    if (digits == 0 || digits == 11 || value <= 0 || value > INT_MAX)
        return 0;
    return pid_t(value);
}

// What is at a lock file's name. Only a regular file is opened, and so
// that nothing can block (a FIFO put in its place meanwhile), nor follow
// a link; the one read is the one looked at.
struct found_file {
    enum kind_t { absent, regular, other } kind = absent;
    struct stat st = {};
    pid_t pid = 0; // the pid a regular file holds, 0 for none
};

found_file look_at(const char* file)
{
    found_file f;
    if (lstat(file, &f.st) != 0)
        return f;
    f.kind = found_file::other;
    if (!S_ISREG(f.st.st_mode))
        return f;
    int fd = open(file, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return f;
    struct stat opened;
    if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_dev == f.st.st_dev &&
        opened.st_ino == f.st.st_ino) {
        f.kind = found_file::regular;
        f.st = opened;
        char text[32];
        ssize_t n = read(fd, text, sizeof text);
        f.pid = n > 0 ? parse_pid(text, n) : 0;
    }
    close(fd);
    return f;
}

bool alive(pid_t pid)
{
    return kill(pid, 0) == 0 || errno == EPERM;
}

// Whether the file's owner may speak for the process it names: root, or
// the process's own user (its real, effective or saved uid). Where /proc
// hides the process (hidepid, systemd's ProtectProc), its users are not
// known and the file counts.
bool owner_may_name(uid_t owner, pid_t pid)
{
    if (owner == 0)
        return true;
    char name[32];
    snprintf(name, sizeof name, "/proc/%ld/status", long(pid));
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    char text[4096];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return true;
    text[n] = '\0';
    const char* line = strstr(text, "\nUid:");
    if (!line)
        return true;
    unsigned long uids[4];
    if (sscanf(line + 5, "%lu %lu %lu %lu", &uids[0], &uids[1], &uids[2], &uids[3]) != 4)
        return true;
    for (unsigned long uid : uids)
        if (uid == owner)
            return true;
    return false;
}

enum class judged { absent, other, no_pid, ours, live, not_honoured, stale };

judged judge(const found_file& f)
{
    if (f.kind == found_file::absent)
        return judged::absent;
    if (f.kind == found_file::other)
        return judged::other;
    if (!f.pid)
        return judged::no_pid;
    if (f.pid == getpid())
        return judged::ours;
    if (!alive(f.pid))
        return judged::stale;
    return owner_may_name(f.st.st_uid, f.pid) ? judged::live : judged::not_honoured;
}

// Twelve letters that nobody can guess, for names in a folder that every
// user writes into.
void random_tail(char* out)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[12];
    if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != ssize_t(sizeof bytes)) {
        // No entropy yet (early boot): the clock; O_EXCL still keeps a planted file out.
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        unsigned long long mix = (unsigned long long)now.tv_nsec * 0x9E3779B97F4A7C15ull ^
                                 (unsigned long long)getpid() << 32 ^
                                 (unsigned long long)now.tv_sec;
        for (unsigned char& b : bytes) {
            b = (unsigned char)(mix >> 56);
            mix = mix * 6364136223846793005ull + 1442695040888963407ull;
        }
    }
    for (size_t i = 0; i < sizeof bytes; ++i)
        out[i] = letters[bytes[i] % (sizeof letters - 1)];
    out[sizeof bytes] = '\0';
}

// A new file of this process's own in the folder, under a name nobody else
// made first: the descriptor (the name in path), or -1 with errno.
int make_private(const char* folder, const char* name, const char* what, char* path, size_t size)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        char tail[13];
        random_tail(tail);
        int n = snprintf(path, size, "%s/.%s.%s.%s", folder, name, what, tail);
        if (n < 0 || size_t(n) >= size) {
            errno = ENAMETOOLONG;
            return -1;
        }
        int fd =
            open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC,
                 0644);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

// Removes the stale file judged, while it is still that file: it is moved
// to a name of this process's own first, and put back when what moved is
// not it (a taker made a new one meanwhile). False when it stays: the
// folder forbids this process to move it (another user's, in a sticky
// folder), or it was no longer the one judged.
bool remove_stale(const char* folder, const char* name, const char* file,
                  const struct stat& judged_file)
{
    char aside[lock_path_size];
    int fd = make_private(folder, name, "stale", aside, sizeof aside);
    if (fd < 0)
        return false;
    close(fd);
    // Over the empty file just made: that name is this process's alone.
    if (rename(file, aside) != 0) {
        unlink(aside);
        return false;
    }
    struct stat moved;
    bool same = lstat(aside, &moved) == 0 && moved.st_dev == judged_file.st_dev &&
                moved.st_ino == judged_file.st_ino;
    if (!same)
        (void)!link(aside, file);
    unlink(aside);
    return same;
}

// Writes this process's lock file into the folder: made under a name of
// its own, then linked into place, so that it never shows without its pid,
// and of two takers one wins. False with errno when it could not (EEXIST:
// the name was taken meanwhile).
bool place(const char* folder, const char* name, const char* file)
{
    char temporary[lock_path_size];
    int fd = make_private(folder, name, "new", temporary, sizeof temporary);
    if (fd < 0)
        return false;
    char text[16];
    int length = snprintf(text, sizeof text, "%10ld\n", long(getpid()));
    bool written = write(fd, text, size_t(length)) == length;
    fchmod(fd, 0644); // readable by every other program, whatever the umask
    close(fd);
    bool linked = written && link(temporary, file) == 0;
    int failure = written ? errno : EIO;
    unlink(temporary);
    errno = failure;
    return linked;
}

bool folder_exists(const char* folder)
{
    struct stat st;
    return stat(folder, &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

int own_lock_report::ours() const
{
    for (int i = 0; i < count; ++i)
        if (folders[i].state == folder_state::ours)
            return i;
    return -1;
}

pid_t live_holder(const char* device, char* file, size_t size)
{
    char name[NAME_MAX + 1];
    folder_list list;
    lock_folders(list);
    if (!lock_name(device, name, sizeof name))
        return 0;
    for (int i = 0; i < list.count; ++i) {
        if (!file_in(list.names[i], name, file, size))
            continue;
        found_file f = look_at(file);
        if (judge(f) == judged::live)
            return f.pid;
    }
    file[0] = '\0';
    return 0;
}

take_result take(const char* device, char* file, size_t size, pid_t& holder)
{
    holder = 0;
    char name[NAME_MAX + 1];
    folder_list list;
    lock_folders(list);
    if (!lock_name(device, name, sizeof name) || list.count == 0)
        return take_result::no_lock;
    // A live holder in any folder holds the device.
    if ((holder = live_holder(device, file, size)) != 0)
        return take_result::held;
    for (int i = 0; i < list.count; ++i) {
        const char* folder = list.names[i];
        if (!folder_exists(folder) || !file_in(folder, name, file, size))
            continue;
        found_file f = look_at(file);
        switch (judge(f)) {
        case judged::ours:
            return take_result::taken; // left by this process: it is its own
        case judged::absent:
            break;
        case judged::stale:
            if (remove_stale(folder, name, file, f.st))
                break;
            // Still there: another user's, or a taker's new file in its place.
            if (judge(f = look_at(file)) == judged::live) {
                holder = f.pid;
                return take_result::held;
            }
            continue;
        case judged::live:
            holder = f.pid;
            return take_result::held;
        default:
            continue; // not this process's to touch; another folder may take one
        }
        if (place(folder, name, file))
            return take_result::taken;
        if (errno == EEXIST) {
            found_file now = look_at(file);
            if (judge(now) == judged::live) {
                holder = now.pid;
                return take_result::held;
            }
        }
        // A folder that refuses writing: the next one may take it.
    }
    file[0] = '\0';
    return take_result::no_lock;
}

void release(const char* file)
{
    int saved = errno;
    // A child that inherited the port after fork does not remove its parent's lock.
    if (*file) {
        int fd = open(file, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            struct stat st;
            char text[32];
            ssize_t n =
                fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? read(fd, text, sizeof text) : -1;
            close(fd);
            if (n > 0 && parse_pid(text, n) == getpid())
                unlink(file);
        }
    }
    errno = saved;
}

own_lock_report own_lock(const char* device)
{
    own_lock_report report{};
    folder_list list;
    lock_folders(list);
    report.wanted = list.wanted;
    char name[NAME_MAX + 1];
    report.device = lock_name(device, name, sizeof name);
    if (!report.device)
        return report;
    for (int i = 0; i < list.count; ++i) {
        folder_report& r = report.folders[report.count++];
        const char* folder = list.names[i];
        if (!file_in(folder, name, r.file, sizeof r.file)) {
            r.state = folder_state::refuses;
            r.error = ENAMETOOLONG;
            continue;
        }
        if (!folder_exists(folder)) {
            snprintf(r.file, sizeof r.file, "%s", folder);
            r.state = folder_state::missing;
            continue;
        }
        found_file f = look_at(r.file);
        r.owner = f.st.st_uid;
        r.mode = f.st.st_mode;
        r.pid = f.pid;
        switch (judge(f)) {
        case judged::ours:
            r.state = folder_state::ours;
            break;
        case judged::other:
            r.state = folder_state::not_a_file;
            break;
        case judged::no_pid:
            r.state = folder_state::no_pid;
            break;
        case judged::live:
            r.state = folder_state::held;
            break;
        case judged::not_honoured:
            r.state = folder_state::not_honoured;
            break;
        case judged::stale:
            r.state = folder_state::stale;
            break;
        case judged::absent:
            r.state = access(folder, W_OK) == 0 ? folder_state::free : folder_state::refuses;
            r.error = r.state == folder_state::refuses ? errno : 0;
            break;
        }
    }
    return report;
}

} // namespace qbx3172_uucp
