/* Starts a program of a cross build under qemu-user, for whatever runs it by
 * its path: the Python suites, the soak host, help2man. This machine has no
 * binfmt_misc entry to do that by itself.
 *
 * The launcher's own file ends with a marker line and three lines: the
 * emulator, the sysroot (its -L) and the program, so that a copy of the
 * launcher still starts the program. The emulator is named by a link that
 * bears the program's name, so that the process's name (/proc/PID/comm) is
 * the program's, as under binfmt_misc. The launcher is static: an
 * LD_PRELOAD meant for the program (the tests' open() guard, built for the
 * target) is not loaded into it, and qemu passes it on. The program sees
 * the argv[0] that the launcher was started with. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void fail(const char* what, const char* detail)
{
    fprintf(stderr, "emulated program: %s: %s\n", what, detail);
    exit(127);
}

/* The whole of the launcher's own file, NUL-terminated. */
static char* own_file(size_t* size)
{
    FILE* f = fopen("/proc/self/exe", "rb");
    if (!f)
        fail("/proc/self/exe", strerror(errno));
    size_t capacity = 1 << 20, used = 0;
    char* data = malloc(capacity + 1);
    size_t n;
    while (data && (n = fread(data + used, 1, capacity - used, f)) > 0) {
        used += n;
        if (used == capacity)
            data = realloc(data, (capacity *= 2) + 1);
    }
    if (!data)
        fail("reading /proc/self/exe", "out of memory");
    fclose(f);
    data[used] = '\0';
    *size = used;
    return data;
}

int main(int argc, char** argv)
{
    /* Put together here, so that only the appended copy is the whole marker. */
    char marker[64];
    snprintf(marker, sizeof marker, "\n#%s-%s\n", "qbx3172", "emulated-program");
    size_t size;
    char* data = own_file(&size);
    char* config = NULL;
    for (char* at = data; (at = memmem(at, size - (size_t)(at - data), marker, strlen(marker)));
         ++at)
        config = at + strlen(marker);
    if (!config)
        fail(argv[0], "no program appended to this launcher");

    char* lines[3];
    for (int i = 0; i < 3; ++i) {
        char* end = strchr(config, '\n');
        if (!end)
            fail(argv[0], "the appended lines are not three: emulator, sysroot, program");
        *end = '\0';
        lines[i] = config;
        config = end + 1;
    }

    char** args = calloc((size_t)argc + 6, sizeof *args);
    if (!args)
        fail("calloc", strerror(errno));
    int n = 0;
    args[n++] = lines[0];
    args[n++] = "-L";
    args[n++] = lines[1];
    args[n++] = "-0";
    args[n++] = argv[0];
    args[n++] = lines[2];
    for (int i = 1; i < argc; ++i)
        args[n++] = argv[i];
    execv(lines[0], args);
    fail(lines[0], strerror(errno));
}
