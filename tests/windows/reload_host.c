/* Loads and unloads qbx3172.dll again and again under Wine, with a probe in
 * between, as a host that reopens its plugin does.
 *
 *   reload_host.exe DLL_PATH ROUNDS
 *
 * Every COM port is absent (reload_test.py maps them so): each probe opens
 * nothing and gives 10, so no comm-event wait is ever pending when the
 * module goes. Each FreeLibrary must unload the module; the process's handle
 * count must be the same after the rounds as after the first; and a module
 * loaded afterwards still answers every export as a fresh one does.
 * Prints "reload: ..." lines; exit status 0 when every check held.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "interface/qbx3172.h"

typedef qbx3172_result(QBX3172_CALL* arg_fn)(int32_t);
typedef qbx3172_result(QBX3172_CALL* values_fn)(const uint8_t*);
typedef qbx3172_result(QBX3172_CALL* plain_fn)(void);
typedef BOOL(WINAPI* handle_count_fn)(HANDLE, PDWORD);

static void fail(const char* what, long round)
{
    printf("FAIL: %s (round %ld)\n", what, round);
    fflush(stdout);
    exit(1);
}

static FARPROC export_of(HMODULE module, const char* name, long round)
{
    FARPROC f = GetProcAddress(module, name);
    if (!f)
        fail(name, round);
    return f;
}

/* The process's handle count, or 0 where the platform does not tell it. */
static DWORD handle_count(void)
{
    handle_count_fn count = (handle_count_fn)(void*)GetProcAddress(GetModuleHandleA("kernel32.dll"),
                                                                   "GetProcessHandleCount");
    DWORD n = 0;
    if (!count || !count(GetCurrentProcess(), &n))
        return 0;
    return n;
}

/* One round: load, probe over the four absent ports, unload. */
static void round_trip(const char* path, long round)
{
    HMODULE module = LoadLibraryA(path);
    if (!module)
        fail("LoadLibraryA", round);
    arg_fn initial = (arg_fn)(void*)export_of(module, "qbx3172_initial", round);
    if (initial(0) != qbx3172_result_no_port)
        fail("the probe over absent ports did not give 10", round);
    if (!FreeLibrary(module))
        fail("FreeLibrary", round);
    if (GetModuleHandleA("qbx3172.dll"))
        fail("the module stayed loaded after FreeLibrary", round);
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        printf("usage: reload_host.exe DLL_PATH ROUNDS\n");
        return 2;
    }
    const char* path = argv[1];
    long rounds = atol(argv[2]);

    /* The first round may set up what the loader keeps for good. */
    round_trip(path, 0);
    DWORD before = handle_count();
    for (long i = 1; i <= rounds; ++i)
        round_trip(path, i);
    DWORD after = handle_count();
    printf("reload: %ld rounds of LoadLibraryA, probe, FreeLibrary\n", rounds);
    if (before)
        printf("reload: handles %lu after the first round, %lu at the end\n", (unsigned long)before,
               (unsigned long)after);
    else
        printf("reload: the platform gives no handle count; not compared\n");
    if (before && after != before)
        fail("the handle count grew", rounds);

    /* The host goes on: a new module behaves as a fresh one. */
    HMODULE module = LoadLibraryA(path);
    if (!module)
        fail("LoadLibraryA afterwards", rounds);
    uint8_t values[QBX3172_LIGHT_COUNT] = {0};
    values[0] = 255;
    values_fn set_light = (values_fn)(void*)export_of(module, "qbx3172_set_light", rounds);
    arg_fn get_light = (arg_fn)(void*)export_of(module, "qbx3172_get_light", rounds);
    arg_fn initial = (arg_fn)(void*)export_of(module, "qbx3172_initial", rounds);
    plain_fn close = (plain_fn)(void*)export_of(module, "qbx3172_close", rounds);
    if (set_light(values) != qbx3172_result_not_ready)
        fail("a fresh module sent before a probe", rounds);
    if (get_light(7) != qbx3172_result_ok || initial(0) != qbx3172_result_no_port ||
        close() != qbx3172_result_ok)
        fail("a module loaded afterwards answers otherwise", rounds);
    if (!FreeLibrary(module))
        fail("FreeLibrary afterwards", rounds);
    printf("reload: the host still works afterwards\n");
    return 0;
}
