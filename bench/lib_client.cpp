// The library through its C API, loaded with dlopen as a host loads the DLL.
// COM1 to COM4 come from the environment (QBX3172_COM1..4).
//
//   qbx3172-bench-lib --library PATH rate --sets N [--warmup N]
//       probe, then N sets; counts the sets accepted (result 0)
//   qbx3172-bench-lib --library PATH set
//       probe, then one set, measured alone (a silent line: three exchanges)
//   qbx3172-bench-lib --library PATH probe
//       the probe alone, measured
//   qbx3172-bench-lib rules
//       what the timing rules give for a silent line, for the report:
//       attempts= silent_set_min_s= silent_set_max_s= silent_port_s=
//
// Prints one line: sets= accepted= seconds= user_us= sys_us= result=
// (time and CPU of the measured part only).
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include "bench/measure.h"
#include "interface/qbx3172.h"
#include "serial/wire.h"

namespace {

[[noreturn]] void usage()
{
    fprintf(stderr, "usage: qbx3172-bench-lib --library PATH rate --sets N [--warmup N]\n"
                    "       qbx3172-bench-lib --library PATH set | probe\n"
                    "       qbx3172-bench-lib rules\n");
    exit(2);
}

void print_result(measure& m, long sets, long accepted, int result)
{
    char extra[32];
    snprintf(extra, sizeof extra, " result=%d", result);
    m.print(sets, accepted, extra);
}

template <typename F> F symbol(void* lib, const char* name)
{
    void* p = dlsym(lib, name);
    if (!p) {
        fprintf(stderr, "qbx3172-bench-lib: %s not exported\n", name);
        exit(1);
    }
    return reinterpret_cast<F>(p);
}

} // namespace

int main(int argc, char** argv)
{
    const char* library = nullptr;
    const char* mode = nullptr;
    long sets = 0, warmup = 50;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--library") && i + 1 < argc)
            library = argv[++i];
        else if (!strcmp(argv[i], "--sets") && i + 1 < argc)
            sets = atol(argv[++i]);
        else if (!strcmp(argv[i], "--warmup") && i + 1 < argc)
            warmup = atol(argv[++i]);
        else if (!mode && argv[i][0] != '-')
            mode = argv[i];
        else
            usage();
    }
    if (mode && !strcmp(mode, "rules")) {
        printf("attempts=%d silent_set_min_s=%.3f silent_set_max_s=%.3f silent_port_s=%.3f\n",
               qbx3172::max_attempts, qbx3172::silent_set_min_ms / 1000.0,
               qbx3172::silent_set_max_ms / 1000.0, qbx3172::silent_port_ms / 1000.0);
        return 0;
    }
    if (!library || !mode)
        usage();
    // An unmapped COM port falls back to the machine's own serial device.
    for (int n = 1; n <= 4; ++n) {
        char name[16];
        snprintf(name, sizeof name, "QBX3172_COM%d", n);
        if (!getenv(name)) {
            fprintf(stderr, "qbx3172-bench-lib: %s is not set; map all four ports\n", name);
            return 2;
        }
    }

    void* lib = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "qbx3172-bench-lib: %s\n", dlerror());
        return 1;
    }
    auto initial = symbol<decltype(&qbx3172_initial)>(lib, "qbx3172_initial");
    auto set_light = symbol<decltype(&qbx3172_set_light)>(lib, "qbx3172_set_light");
    auto close_port = symbol<decltype(&qbx3172_close)>(lib, "qbx3172_close");

    uint8_t values[QBX3172_LIGHT_COUNT] = {};
    measure m;
    int status = 0;
    if (!strcmp(mode, "probe")) {
        m.start();
        int r = initial(0);
        print_result(m, 0, 0, r);
    } else if (!strcmp(mode, "set") || !strcmp(mode, "rate")) {
        int r = initial(0);
        if (r != qbx3172_result_ok) {
            fprintf(stderr, "qbx3172-bench-lib: probe gave %d\n", r);
            return 1;
        }
        if (!strcmp(mode, "set")) {
            m.start();
            r = set_light(values);
            print_result(m, 1, r == qbx3172_result_ok, r);
        } else {
            if (sets <= 0)
                usage();
            for (long i = 0; i < warmup; ++i)
                set_light(values);
            long accepted = 0;
            m.start();
            for (long i = 0; i < sets; ++i) {
                // A new set each time, as a host would send.
                values[i % QBX3172_LIGHT_COUNT] = (uint8_t)i;
                accepted += set_light(values) == qbx3172_result_ok;
            }
            print_result(m, sets, accepted, 0);
            status = accepted == sets ? 0 : 1;
        }
    } else {
        usage();
    }
    close_port();
    return status;
}
