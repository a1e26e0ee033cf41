/* Preloaded into a test: a pty answers TIOCGSERIAL and TIOCSSERIAL as the
 * driver of a USB serial adapter does, so that the low-latency mode the
 * library asks for can be seen without one. The flags are kept for each
 * device (a pty's slave, by its device number), 0 at first; every other call
 * goes to the C library's own ioctl. QBX3172_IOCTL_STANDIN_LOG=FILE appends
 * "set 0xFLAGS" to FILE for each TIOCSSERIAL.
 *
 * The C library declares ioctl(int, unsigned long, ...); this one matches it.
 * The library calls ioctl through its PLT also when built with the
 * sanitizers, so a stand-in preloaded after their runtimes sees its calls. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#define STANDIN_EXPORT __attribute__((visibility("default")))

enum { max_devices = 64 };
static struct {
    dev_t device;
    int flags;
} adapters[max_devices];
static int adapter_count;
static pthread_mutex_t adapters_lock = PTHREAD_MUTEX_INITIALIZER;

/* A pty's slave: the devices of majors 136 to 143. */
static int is_pty_slave(int fd, dev_t *device)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || major(st.st_rdev) < 136 || major(st.st_rdev) > 143)
        return 0;
    *device = st.st_rdev;
    return 1;
}

static int *flags_of(dev_t device)
{
    for (int i = 0; i < adapter_count; ++i)
        if (adapters[i].device == device)
            return &adapters[i].flags;
    if (adapter_count == max_devices)
        return NULL;
    adapters[adapter_count].device = device;
    adapters[adapter_count].flags = 0;
    return &adapters[adapter_count++].flags;
}

static void log_set(int flags)
{
    const char *log = getenv("QBX3172_IOCTL_STANDIN_LOG");
    if (!log || !*log)
        return;
    FILE *f = fopen(log, "ae");
    if (!f)
        return;
    fprintf(f, "set 0x%x\n", (unsigned)flags);
    fclose(f);
}

STANDIN_EXPORT int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    dev_t device;
    if ((request == TIOCGSERIAL || request == TIOCSSERIAL) && is_pty_slave(fd, &device)) {
        if (!argument) {
            errno = EFAULT;
            return -1;
        }
        struct serial_struct *serial = argument;
        pthread_mutex_lock(&adapters_lock);
        int *flags = flags_of(device);
        if (flags && request == TIOCGSERIAL) {
            memset(serial, 0, sizeof *serial);
            serial->type = PORT_16550A;
            serial->flags = *flags;
            serial->baud_base = 24000000;
        } else if (flags) {
            *flags = serial->flags;
            log_set(serial->flags);
        }
        pthread_mutex_unlock(&adapters_lock);
        if (!flags) {
            errno = ENOMEM;
            return -1;
        }
        return 0;
    }
    static int (*real_ioctl)(int, unsigned long, ...);
    if (!real_ioctl)
        real_ioctl = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    return real_ioctl(fd, request, argument);
}
