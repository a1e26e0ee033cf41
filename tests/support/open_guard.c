/* Preloaded into a tool under test so that a fault can never reach this
 * machine's own serial ports (one of them may be its console): open, open64,
 * openat and openat64 of /dev/ttyS*, of anything that resolves to it, or of
 * any character device with its numbers (major 4, minor 64 and up), fail
 * with EACCES. Everything else goes to the C library's own call.
 *
 * Use: LD_PRELOAD=.../libqbx3172_open_guard.so (after a sanitizer runtime,
 * which must come first). QBX3172_OPEN_GUARD_LOG=FILE appends each refused
 * path to FILE, so a test can tell that nothing was refused. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#define GUARD_EXPORT __attribute__((visibility("default")))

static int is_machine_serial_name(const char* path)
{
    return strncmp(path, "/dev/ttyS", 9) == 0;
}

static void log_refusal(const char* path)
{
    const char* log = getenv("QBX3172_OPEN_GUARD_LOG");
    if (!log || !*log)
        return;
    /* The real open: this file is not a serial port. */
    int (*real_open)(const char*, int, ...) =
        (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    int fd = real_open ? real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644) : -1;
    if (fd < 0)
        return;
    char line[PATH_MAX + 2];
    int n = snprintf(line, sizeof line, "%s\n", path);
    if (n > 0) {
        ssize_t ignored = write(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
        (void)ignored;
    }
    close(fd);
}

/* dir + "/" + name into out, or name alone when that does not fit (the
 * kernel refuses such a path anyway). */
static void join_path(char* out, size_t size, const char* dir, const char* name)
{
    size_t d = strlen(dir), n = strlen(name);
    if (d > 0 && dir[d - 1] == '/')
        --d;
    if (d + 1 + n < size) {
        memcpy(out, dir, d);
        out[d] = '/';
        memcpy(out + d + 1, name, n + 1);
    } else if (n < size) {
        memcpy(out, name, n + 1);
    } else {
        out[0] = 0;
    }
}

/* Whether dirfd/path names one of the machine's serial ports. */
static int refused(int dirfd, const char* path)
{
    if (!path)
        return 0;
    /* A relative path is made absolute from the folder it is relative to,
     * so that a name is refused also where it does not exist. */
    char full[PATH_MAX];
    char base[PATH_MAX];
    if (path[0] == '/') {
        join_path(full, sizeof full, "", path + 1);
    } else {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
        ssize_t n = -1;
        if (dirfd == AT_FDCWD)
            n = getcwd(base, sizeof base) ? (ssize_t)strlen(base) : -1;
        else
            n = readlink(link, base, sizeof base - 1);
        if (n > 0) {
            base[n] = 0;
            join_path(full, sizeof full, base, path);
        } else {
            join_path(full, sizeof full, dirfd == AT_FDCWD ? "." : link, path);
        }
    }
    char real[PATH_MAX];
    struct stat st;
    int bad = is_machine_serial_name(full) ||
              (realpath(full, real) && is_machine_serial_name(real)) ||
              (stat(full, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 4 &&
               minor(st.st_rdev) >= 64);
    if (bad)
        log_refusal(full);
    return bad;
}

static mode_t mode_argument(int flags, va_list args)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

#define GUARDED(name, ...)                                                                         \
    static int (*real_##name)(__VA_ARGS__);                                                        \
    static int (*next_##name(void))(__VA_ARGS__)                                                   \
    {                                                                                              \
        if (!real_##name)                                                                          \
            real_##name = (int (*)(__VA_ARGS__))dlsym(RTLD_NEXT, #name);                           \
        return real_##name;                                                                        \
    }

GUARDED(open, const char*, int, ...)
GUARDED(open64, const char*, int, ...)
GUARDED(openat, int, const char*, int, ...)
GUARDED(openat64, int, const char*, int, ...)
GUARDED(__open_2, const char*, int)
GUARDED(__open64_2, const char*, int)
GUARDED(__openat_2, int, const char*, int)
GUARDED(__openat64_2, int, const char*, int)

#define REFUSE_IF(dirfd, path)                                                                     \
    do {                                                                                           \
        if (refused((dirfd), (path))) {                                                            \
            errno = EACCES;                                                                        \
            return -1;                                                                             \
        }                                                                                          \
    } while (0)

/* open and openat take a mode only when they create. */
#define GUARD_OPEN(name)                                                                           \
    GUARD_EXPORT int name(const char* path, int flags, ...)                                        \
    {                                                                                              \
        va_list args;                                                                              \
        va_start(args, flags);                                                                     \
        mode_t mode = mode_argument(flags, args);                                                  \
        va_end(args);                                                                              \
        REFUSE_IF(AT_FDCWD, path);                                                                 \
        return next_##name()(path, flags, mode);                                                   \
    }
#define GUARD_OPENAT(name)                                                                         \
    GUARD_EXPORT int name(int dirfd, const char* path, int flags, ...)                             \
    {                                                                                              \
        va_list args;                                                                              \
        va_start(args, flags);                                                                     \
        mode_t mode = mode_argument(flags, args);                                                  \
        va_end(args);                                                                              \
        REFUSE_IF(dirfd, path);                                                                    \
        return next_##name()(dirfd, path, flags, mode);                                            \
    }

GUARD_OPEN(open)
GUARD_OPEN(open64)
GUARD_OPENAT(openat)
GUARD_OPENAT(openat64)

/* The checked forms that _FORTIFY_SOURCE builds call. */
GUARD_EXPORT int __open_2(const char* path, int flags)
{
    REFUSE_IF(AT_FDCWD, path);
    return next___open_2()(path, flags);
}

GUARD_EXPORT int __open64_2(const char* path, int flags)
{
    REFUSE_IF(AT_FDCWD, path);
    return next___open64_2()(path, flags);
}

GUARD_EXPORT int __openat_2(int dirfd, const char* path, int flags)
{
    REFUSE_IF(dirfd, path);
    return next___openat_2()(dirfd, path, flags);
}

GUARD_EXPORT int __openat64_2(int dirfd, const char* path, int flags)
{
    REFUSE_IF(dirfd, path);
    return next___openat64_2()(dirfd, path, flags);
}
