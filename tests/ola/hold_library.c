/* A driver library for the watchdog test: it passes each call to the real
 * library ($QBX3172_HOLD_REAL), but qbx3172_set_light waits while the file
 * $QBX3172_HOLD_FILE exists, as a call stuck in a driver would. On entering
 * that wait it creates $QBX3172_HOLD_FILE.held, so the test knows the caller's
 * thread is held. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#define QBX3172_BUILDING_LIBRARY
#include "interface/qbx3172.h"

static void* real_call(const char* name)
{
    static void* real;
    if (!real) {
        const char* path = getenv("QBX3172_HOLD_REAL");
        real = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : NULL;
        if (!real) {
            fprintf(stderr, "hold_library: dlopen(%s): %s\n", path ? path : "(unset)", dlerror());
            abort();
        }
    }
    void* call = dlsym(real, name);
    if (!call) {
        fprintf(stderr, "hold_library: dlsym(%s): %s\n", name, dlerror());
        abort();
    }
    return call;
}

static void wait_while_held(void)
{
    const char* hold = getenv("QBX3172_HOLD_FILE");
    if (!hold || access(hold, F_OK) != 0)
        return;
    char held[4096];
    snprintf(held, sizeof held, "%s.held", hold);
    int fd = open(held, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
    struct timespec slice = {0, 10 * 1000 * 1000};
    while (access(hold, F_OK) == 0)
        nanosleep(&slice, NULL);
    unlink(held);
}

qbx3172_result qbx3172_initial(int32_t reserved)
{
    return ((qbx3172_result(*)(int32_t))real_call("qbx3172_initial"))(reserved);
}

qbx3172_result qbx3172_set_light(const uint8_t* values)
{
    wait_while_held();
    return ((qbx3172_result(*)(const uint8_t*))real_call("qbx3172_set_light"))(values);
}

qbx3172_result qbx3172_get_light(int32_t reserved)
{
    return ((qbx3172_result(*)(int32_t))real_call("qbx3172_get_light"))(reserved);
}

qbx3172_result qbx3172_reset_timeouts(void)
{
    return ((qbx3172_result(*)(void))real_call("qbx3172_reset_timeouts"))();
}

qbx3172_result qbx3172_close(void)
{
    return ((qbx3172_result(*)(void))real_call("qbx3172_close"))();
}
