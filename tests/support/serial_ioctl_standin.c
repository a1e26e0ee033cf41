/* Preloaded into a test: a pty answers TIOCGSERIAL and TIOCSSERIAL as the
 * driver of a USB serial adapter does, so that the low-latency mode the
 * library asks for can be seen without one. Each device (a pty's slave, by
 * its device number) has the state that the kernel keeps for a port; every
 * other call goes to the C library's own ioctl.
 *
 * As the kernel's usb-serial core and ftdi_sio answer (drivers/usb/serial/
 * usb-serial.c serial_get_serial/serial_set_serial, ftdi_sio.c
 * get_serial_info/set_serial_info):
 *   - TIOCGSERIAL: line, close_delay and closing_wait (in 10 ms), the driver's
 *     flags, baud_base and custom_divisor; everything else 0.
 *   - TIOCSSERIAL without CAP_SYS_ADMIN: EPERM for a change of close_delay or
 *     closing_wait, and for a change of any flag outside ASYNC_USR_MASK.
 *   - Only ASYNC_FLAGS of the flags are kept.
 * QBX3172_IOCTL_STANDIN_DRIVER=drops_flags answers as a driver with no flags
 * of its own (cp210x, and cdc-acm since 2021): TIOCSSERIAL succeeds, and the
 * flags stay as they were.
 * QBX3172_IOCTL_STANDIN_FAIL=CALL=ERRNO[,CALL=ERRNO] fails that call
 * (TIOCGSERIAL or TIOCSSERIAL) with ENOTTY, EIO, EPERM or EOPNOTSUPP: a
 * driver without the call, an unplugged device, a refusal, cdc-acm before
 * 2021 to an unprivileged user.
 * QBX3172_IOCTL_STANDIN_LOG=FILE appends a line to FILE for each TIOCSSERIAL:
 * "set 0xFLAGS", or "set 0xFLAGS: ERRNO" when it failed.
 * The variables are read at each call. qbx3172_standin_preset() sets a
 * device's state as root's setserial would have before the test.
 *
 * The C library declares ioctl(int, unsigned long, ...); this one matches it.
 * The library calls ioctl through its PLT also when built with the
 * sanitizers, so a stand-in preloaded after their runtimes sees its calls. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/serial.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#define STANDIN_EXPORT __attribute__((visibility("default")))

/* A port's state as the usb-serial core and ftdi_sio keep it. */
struct port_state {
    dev_t device;
    int flags;
    int custom_divisor;
    unsigned short close_delay;  /* 10 ms units, as reported */
    unsigned short closing_wait; /* 10 ms units, or ASYNC_CLOSING_WAIT_NONE */
};

enum { max_devices = 64 };
static struct port_state ports[max_devices];
static int port_count;
static pthread_mutex_t ports_lock = PTHREAD_MUTEX_INITIALIZER;

/* The kernel's defaults for a tty_port: close_delay HZ/2, closing_wait 30 s. */
enum { default_close_delay = 50, default_closing_wait = 3000, ftdi_baud_base = 24000000 };

/* A pty's slave: the devices of majors 136 to 143. */
static int is_pty_slave(int fd, dev_t* device)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || major(st.st_rdev) < 136 ||
        major(st.st_rdev) > 143)
        return 0;
    *device = st.st_rdev;
    return 1;
}

/* Called with ports_lock held. */
static struct port_state* port_of(dev_t device)
{
    for (int i = 0; i < port_count; ++i)
        if (ports[i].device == device)
            return &ports[i];
    if (port_count == max_devices)
        return NULL;
    struct port_state* p = &ports[port_count++];
    memset(p, 0, sizeof *p);
    p->device = device;
    p->close_delay = default_close_delay;
    p->closing_wait = default_closing_wait;
    return p;
}

static int may_administer(void)
{
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
    if (syscall(SYS_capget, &header, data) != 0)
        return 0;
    return (data[CAP_SYS_ADMIN / 32].effective >> (CAP_SYS_ADMIN % 32)) & 1;
}

static const struct {
    const char* name;
    int value;
} errno_names[] = {{"ENOTTY", ENOTTY}, {"EIO", EIO}, {"EPERM", EPERM}, {"EOPNOTSUPP", EOPNOTSUPP}};

static const char* errno_name(int value)
{
    for (size_t i = 0; i < sizeof errno_names / sizeof errno_names[0]; ++i)
        if (errno_names[i].value == value)
            return errno_names[i].name;
    return "?";
}

/* The errno injected for this call, 0 for none. */
static int injected_failure(const char* call)
{
    const char* list = getenv("QBX3172_IOCTL_STANDIN_FAIL");
    size_t length = strlen(call);
    for (const char* p = list; p && *p;) {
        if (strncmp(p, call, length) == 0 && p[length] == '=') {
            const char* name = p + length + 1;
            size_t name_length = strcspn(name, ",");
            for (size_t i = 0; i < sizeof errno_names / sizeof errno_names[0]; ++i)
                if (strlen(errno_names[i].name) == name_length &&
                    strncmp(errno_names[i].name, name, name_length) == 0)
                    return errno_names[i].value;
            return EINVAL; /* a name this stand-in does not know */
        }
        p = strchr(p, ',');
        p = p ? p + 1 : NULL;
    }
    return 0;
}

static int drops_flags(void)
{
    const char* driver = getenv("QBX3172_IOCTL_STANDIN_DRIVER");
    return driver && strcmp(driver, "drops_flags") == 0;
}

static void log_set(int flags, int error)
{
    const char* log = getenv("QBX3172_IOCTL_STANDIN_LOG");
    if (!log || !*log)
        return;
    FILE* f = fopen(log, "ae");
    if (!f)
        return;
    if (error)
        fprintf(f, "set 0x%x: %s\n", (unsigned)flags, errno_name(error));
    else
        fprintf(f, "set 0x%x\n", (unsigned)flags);
    fclose(f);
}

static void get_serial(const struct port_state* p, struct serial_struct* serial)
{
    memset(serial, 0, sizeof *serial);
    serial->line = (int)minor(p->device);
    serial->close_delay = p->close_delay;
    serial->closing_wait = p->closing_wait;
    serial->flags = p->flags;
    serial->baud_base = ftdi_baud_base;
    serial->custom_divisor = p->custom_divisor;
}

/* 0, or the errno that the kernel would give. */
static int set_serial(struct port_state* p, const struct serial_struct* serial)
{
    int admin = may_administer();
    if (!admin &&
        (serial->close_delay != p->close_delay || serial->closing_wait != p->closing_wait))
        return EPERM;
    if (!drops_flags()) {
        if (!admin && ((serial->flags ^ p->flags) & ~ASYNC_USR_MASK))
            return EPERM;
        p->flags = serial->flags & ASYNC_FLAGS;
        p->custom_divisor = serial->custom_divisor;
    }
    p->close_delay = serial->close_delay;
    p->closing_wait = serial->closing_wait;
    return 0;
}

/* The test's setserial as root before the port is opened: the device's
 * state whatever the caller may do. 0, or -1 when fd is no pty's slave. */
STANDIN_EXPORT int qbx3172_standin_preset(int fd, int flags, unsigned short close_delay,
                                          unsigned short closing_wait)
{
    dev_t device;
    if (!is_pty_slave(fd, &device))
        return -1;
    pthread_mutex_lock(&ports_lock);
    struct port_state* p = port_of(device);
    if (p) {
        p->flags = flags & ASYNC_FLAGS;
        p->close_delay = close_delay;
        p->closing_wait = closing_wait;
    }
    pthread_mutex_unlock(&ports_lock);
    return p ? 0 : -1;
}

STANDIN_EXPORT int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    dev_t device;
    if ((request == TIOCGSERIAL || request == TIOCSSERIAL) && is_pty_slave(fd, &device)) {
        if (!argument) {
            errno = EFAULT;
            return -1;
        }
        struct serial_struct* serial = argument;
        int error = injected_failure(request == TIOCGSERIAL ? "TIOCGSERIAL" : "TIOCSSERIAL");
        pthread_mutex_lock(&ports_lock);
        struct port_state* p = port_of(device);
        if (!p)
            error = ENOMEM;
        else if (!error && request == TIOCGSERIAL)
            get_serial(p, serial);
        else if (!error)
            error = set_serial(p, serial);
        pthread_mutex_unlock(&ports_lock);
        if (request == TIOCSSERIAL)
            log_set(serial->flags, error);
        if (error) {
            errno = error;
            return -1;
        }
        return 0;
    }
    static int (*real_ioctl)(int, unsigned long, ...);
    if (!real_ioctl)
        real_ioctl = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    return real_ioctl(fd, request, argument);
}
