/* A Windows host of qbx3172.dll, run under Wine by wine_scenarios.py.
 *
 *   host_test.exe DLL_PATH EXPORTS OP...
 *
 * EXPORTS is what module/qbx3172.def lists, as "DECORATED:ORDINAL,..." (for
 * example "qbx3172_initial@4:1,qbx3172_close@0:5"). Loads the DLL with
 * LoadLibraryA, finds every export by name and by ordinal and checks that
 * both give the same address, then runs the operations in order and prints
 * one line "OP RESULT" for each:
 *
 *   initial=N   qbx3172_initial(N)
 *   set=HEX     qbx3172_set_light with the 43 values given as 86 hex digits
 *   get=N       qbx3172_get_light(N)
 *   reset       qbx3172_reset_timeouts()
 *   close       qbx3172_close()
 *   reload      FreeLibrary, check that the module is gone, load it again
 *   load_tls    load tls_module.dll (found beside this program), a DLL with a
 *               TLS directory, call its export, unload it
 *   sleep=MS    Sleep(MS): time for the controller to send between calls
 *   await=PATH  wait until the file PATH exists (a test's unplug done)
 *   timeouts=X  from now on the DLL's SetCommTimeouts (its import, replaced
 *               in the DLL's own import table) sets the time-outs without
 *               the write time-outs (X "no_write"), or fails (X "fail")
 *
 * On x86 every call is made the stdcall way, by call_checked: the caller
 * pushes the argument and then checks that the callee removed exactly its own
 * arguments from the stack (a frame pointer would hide a wrong convention
 * otherwise). x64 has one calling convention, the compiler's own. Exit status
 * 0 when all checks held; the caller compares the printed results and the
 * frames on the wire.
 */
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "interface/qbx3172.h"

/* What a host on Windows links against: name, decorated name, ordinal,
 * whether it takes a 32-bit argument (the bytes after the "@"). */
#define max_exports 16
static struct {
    char name[64];
    char decorated[64];
    WORD ordinal;
    int has_arg;
} exports[max_exports];
static int export_count;

static HMODULE module;
static FARPROC entry[max_exports];

static void fail(const char* what, const char* detail)
{
    printf("FAIL: %s: %s\n", what, detail);
    fflush(stdout);
    exit(1);
}

/* Fills exports from "DECORATED:ORDINAL,...". */
static void parse_exports(const char* list)
{
    const char* item = list;
    while (*item) {
        size_t length = strcspn(item, ",");
        const char* colon = memchr(item, ':', length);
        const char* at = colon ? memchr(item, '@', (size_t)(colon - item)) : NULL;
        if (!at || export_count == max_exports ||
            (size_t)(colon - item) >= sizeof exports[0].decorated)
            fail("exports", list);
        char* end;
        unsigned long ordinal = strtoul(colon + 1, &end, 10);
        unsigned long bytes = strtoul(at + 1, NULL, 10);
        if (end != item + length || ordinal == 0 || ordinal > 0xFFFF || (bytes != 0 && bytes != 4))
            fail("exports", list);
        memcpy(exports[export_count].name, item, (size_t)(at - item));
        memcpy(exports[export_count].decorated, item, (size_t)(colon - item));
        exports[export_count].ordinal = (WORD)ordinal;
        exports[export_count].has_arg = bytes == 4;
        ++export_count;
        item += length;
        if (*item == ',')
            ++item;
    }
    if (export_count == 0)
        fail("exports", "none given");
}

/* The export that an operation calls, by its name in qbx3172.h. */
static int export_index(const char* name)
{
    for (int i = 0; i < export_count; ++i)
        if (strcmp(exports[i].name, name) == 0)
            return i;
    fail(name, "not in the export list");
    return -1;
}

#if defined(__i386__)
/* Calls fn with no argument or one 32-bit argument, the way a compiler calls a
 * stdcall function: the caller pushes, the callee pops. *moved is how far ESP
 * ended up from where a stdcall callee leaves it: 0 for stdcall, -4 for a
 * one-argument function that leaves its argument to the caller. */
static int32_t call_checked(FARPROC fn, int has_arg, uintptr_t arg, int32_t* moved)
{
    int32_t result;
    int32_t delta;
    __asm__ volatile("movl %%esp, %%esi\n\t"
                     "andl $-16, %%esp\n\t"
                     "testl %%ecx, %%ecx\n\t"
                     "jz 1f\n\t"
                     "subl $12, %%esp\n\t"
                     "movl %%esp, %%edi\n\t"
                     "pushl %%edx\n\t"
                     "jmp 2f\n"
                     "1:\n\t"
                     "subl $16, %%esp\n\t"
                     "movl %%esp, %%edi\n"
                     "2:\n\t"
                     "call *%%ebx\n\t"
                     "movl %%esp, %%edx\n\t"
                     "subl %%edi, %%edx\n\t"
                     "movl %%esi, %%esp\n\t"
                     : "=a"(result), "=d"(delta), "+c"(has_arg)
                     : "b"(fn), "1"(arg)
                     : "esi", "edi", "memory", "cc");
    *moved = delta;
    return result;
}

static int32_t __cdecl cdecl_sample(int32_t value)
{
    return value + 1;
}
static int32_t __stdcall stdcall_sample(int32_t value)
{
    return value + 2;
}

/* The stack check has to see a wrong convention, or it proves nothing. */
static void check_stack_check(void)
{
    int32_t moved = 0;
    if (call_checked((FARPROC)stdcall_sample, 1, 40, &moved) != 42 || moved != 0)
        fail("stack check", "misjudges a stdcall function");
    if (call_checked((FARPROC)cdecl_sample, 1, 40, &moved) != 41 || moved != -4)
        fail("stack check", "does not see a cdecl function");
}
#else
/* x64: one calling convention, and the argument, a 32-bit value or a
 * pointer, travels in RCX either way. Nothing can be left on the stack. */
typedef int32_t (*arg_fn)(uintptr_t);
typedef int32_t (*plain_fn)(void);

static int32_t call_checked(FARPROC fn, int has_arg, uintptr_t arg, int32_t* moved)
{
    *moved = 0;
    return has_arg ? ((arg_fn)(void*)fn)(arg) : ((plain_fn)(void*)fn)();
}

static void check_stack_check(void)
{
}
#endif

static int32_t call_export(int index, uintptr_t arg)
{
    int32_t moved = 0;
    int32_t result = call_checked(entry[index], exports[index].has_arg, arg, &moved);
    if (moved != 0) {
        char detail[80];
        snprintf(detail, sizeof detail, "ESP off by %ld bytes after the call", (long)moved);
        fail(exports[index].name, detail);
    }
    return result;
}

static void load(const char* path)
{
    module = LoadLibraryA(path);
    if (!module) {
        char detail[300];
        snprintf(detail, sizeof detail, "LoadLibraryA(%s) error %lu", path,
                 (unsigned long)GetLastError());
        fail("load", detail);
    }
    WORD highest = 0;
    for (int i = 0; i < export_count; ++i) {
        if (exports[i].ordinal > highest)
            highest = exports[i].ordinal;
        FARPROC by_name = GetProcAddress(module, exports[i].name);
        FARPROC by_ordinal = GetProcAddress(module, MAKEINTRESOURCEA(exports[i].ordinal));
        if (!by_name)
            fail(exports[i].name, "not exported by name");
        if (by_ordinal != by_name)
            fail(exports[i].name, "its ordinal gives another address");
        // Undecorated only: a host that asks for the decorated name finds nothing.
        if (GetProcAddress(module, exports[i].decorated))
            fail(exports[i].decorated, "exported");
        entry[i] = by_name;
    }
    if (GetProcAddress(module, MAKEINTRESOURCEA(highest + 1)))
        fail("load", "an ordinal beyond those listed");
}

static void reload(const char* path)
{
    if (!FreeLibrary(module))
        fail("reload", "FreeLibrary failed");
    if (GetModuleHandleA("qbx3172.dll"))
        fail("reload", "module still loaded after FreeLibrary");
    load(path);
}

typedef int (*tls_count_fn)(void);

static void load_tls(void)
{
    HMODULE tls = LoadLibraryA("tls_module.dll");
    if (!tls) {
        char detail[80];
        snprintf(detail, sizeof detail, "LoadLibraryA(tls_module.dll) error %lu",
                 (unsigned long)GetLastError());
        fail("load_tls", detail);
    }
    tls_count_fn count = (tls_count_fn)(void*)GetProcAddress(tls, "tls_module_count");
    if (!count || count() != 1)
        fail("load_tls", "tls_module_count");
    FreeLibrary(tls);
}

/* The system's own SetCommTimeouts, which the DLL calls through its import. */
typedef BOOL(WINAPI* set_comm_timeouts_fn)(HANDLE, LPCOMMTIMEOUTS);
static set_comm_timeouts_fn system_set_comm_timeouts;

/* A port on which no write time-out is in force: the read time-outs are set,
 * the write ones are not. */
static BOOL WINAPI set_timeouts_but_no_write(HANDLE port, LPCOMMTIMEOUTS timeouts)
{
    COMMTIMEOUTS changed = *timeouts;
    changed.WriteTotalTimeoutMultiplier = 0;
    changed.WriteTotalTimeoutConstant = 0;
    return system_set_comm_timeouts(port, &changed);
}

static BOOL WINAPI set_timeouts_fails(HANDLE port, LPCOMMTIMEOUTS timeouts)
{
    (void)port;
    (void)timeouts;
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
}

/* Points the DLL's import of KERNEL32's function name at replacement: the
 * DLL's calls of it come there from then on. */
static void replace_import(const char* name, void* replacement)
{
    BYTE* base = (BYTE*)module;
    IMAGE_NT_HEADERS* nt = (IMAGE_NT_HEADERS*)(base + ((IMAGE_DOS_HEADER*)base)->e_lfanew);
    IMAGE_DATA_DIRECTORY imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (IMAGE_IMPORT_DESCRIPTOR* d = (IMAGE_IMPORT_DESCRIPTOR*)(base + imports.VirtualAddress);
         d->Name; ++d) {
        if (_stricmp((const char*)(base + d->Name), "KERNEL32.dll") != 0 || !d->OriginalFirstThunk)
            continue;
        IMAGE_THUNK_DATA* names = (IMAGE_THUNK_DATA*)(base + d->OriginalFirstThunk);
        IMAGE_THUNK_DATA* slots = (IMAGE_THUNK_DATA*)(base + d->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            IMAGE_IMPORT_BY_NAME* by_name = (IMAGE_IMPORT_BY_NAME*)(base + names->u1.AddressOfData);
            if (strcmp((const char*)by_name->Name, name) != 0)
                continue;
            DWORD before;
            if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE,
                                &before))
                fail("timeouts", "VirtualProtect");
            slots->u1.Function = (ULONG_PTR)replacement; /* a 64-bit slot on x64 */
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, before, &before);
            return;
        }
    }
    fail("timeouts", "the DLL does not import it");
}

static void replace_timeouts(const char* how)
{
    system_set_comm_timeouts = (set_comm_timeouts_fn)(void*)GetProcAddress(
        GetModuleHandleA("kernel32.dll"), "SetCommTimeouts");
    if (!system_set_comm_timeouts)
        fail("timeouts", "no SetCommTimeouts in kernel32.dll");
    if (strcmp(how, "no_write") == 0)
        replace_import("SetCommTimeouts", (void*)set_timeouts_but_no_write);
    else if (strcmp(how, "fail") == 0)
        replace_import("SetCommTimeouts", (void*)set_timeouts_fails);
    else
        fail("timeouts", how);
}

static int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

static void parse_values(const char* hex, uint8_t* values)
{
    if (strlen(hex) != 2 * QBX3172_LIGHT_COUNT)
        fail("set", "needs 86 hex digits");
    for (int i = 0; i < QBX3172_LIGHT_COUNT; ++i) {
        int high = hex_digit(hex[2 * i]);
        int low = hex_digit(hex[2 * i + 1]);
        if (high < 0 || low < 0)
            fail("set", "bad hex digit");
        values[i] = (uint8_t)(high * 16 + low);
    }
}

int main(int argc, char** argv)
{
    if (argc < 3)
        fail("usage", "host_test.exe DLL_PATH EXPORTS OP...");
    check_stack_check();
    parse_exports(argv[2]);
    load(argv[1]);
    printf("load 0\n");
    for (int i = 3; i < argc; ++i) {
        const char* op = argv[i];
        int32_t result;
        if (strncmp(op, "initial=", 8) == 0) {
            result =
                call_export(export_index("qbx3172_initial"), (uint32_t)strtoul(op + 8, NULL, 0));
        } else if (strncmp(op, "set=", 4) == 0) {
            // Guard bytes around the set: the DLL must only read the 43 values.
            uint8_t buffer[QBX3172_LIGHT_COUNT + 8];
            memset(buffer, 0xA5, sizeof buffer);
            parse_values(op + 4, buffer + 4);
            uint8_t copy[QBX3172_LIGHT_COUNT + 8];
            memcpy(copy, buffer, sizeof copy);
            result = call_export(export_index("qbx3172_set_light"), (uintptr_t)(buffer + 4));
            if (memcmp(copy, buffer, sizeof copy) != 0)
                fail("set", "the DLL wrote into the host's values");
        } else if (strncmp(op, "get=", 4) == 0) {
            result =
                call_export(export_index("qbx3172_get_light"), (uint32_t)strtoul(op + 4, NULL, 0));
        } else if (strcmp(op, "reset") == 0) {
            result = call_export(export_index("qbx3172_reset_timeouts"), 0);
        } else if (strcmp(op, "close") == 0) {
            result = call_export(export_index("qbx3172_close"), 0);
        } else if (strcmp(op, "reload") == 0) {
            reload(argv[1]);
            result = 0;
        } else if (strcmp(op, "load_tls") == 0) {
            load_tls();
            result = 0;
        } else if (strncmp(op, "await=", 6) == 0) {
            // The test's sign that it has done its part (an unplug): the
            // file exists. Bounded, so that a test that never gives it ends.
            DWORD waited = 0;
            while (GetFileAttributesA(op + 6) == INVALID_FILE_ATTRIBUTES) {
                if (waited >= 300000)
                    fail("await", op + 6);
                Sleep(20);
                waited += 20;
            }
            result = 0;
        } else if (strncmp(op, "timeouts=", 9) == 0) {
            replace_timeouts(op + 9);
            result = 0;
        } else if (strncmp(op, "sleep=", 6) == 0) {
            Sleep((DWORD)strtoul(op + 6, NULL, 0));
            result = 0;
        } else {
            fail("unknown operation", op);
            return 1;
        }
        // Only the name of the operation: the values of a set are long.
        int name_length = (int)strcspn(op, "=");
        printf("%.*s %ld\n", name_length, op, (long)result);
        fflush(stdout);
    }
    FreeLibrary(module);
    return 0;
}
