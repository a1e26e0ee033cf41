// See spin_clock.h.
#include "tests/support/spin_clock.h"

#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "platform/scripted/scripted_line.h"

namespace spin_clock {
namespace {

// A call makes at most 4 ports x 6 exchanges; an exchange that spins makes
// a few dozen passes in its limit, a drain one read per byte scripted.
constexpr unsigned long max_passes_per_call = 200000;
constexpr unsigned long max_reads_per_call = 200000;
// Waits in a row that may return at once before each further one lets time
// pass: a working exchange makes a few of them at most before one blocks.
constexpr unsigned spin_waits = 16;
// The time each further wait lets pass doubles from 1 ms up to this: a spin
// still sees arrivals about when they come, and one through a 1000 ms limit
// costs some 80 passes, not 1000 (the fuzzer runs millions of them).
constexpr DWORD max_spin_step_ms = 16;

unsigned long passes = 0;
unsigned long reads = 0;
unsigned waits_at_once = 0;
DWORD spin_step_ms = 1;
HANDLE idle_event = nullptr;

[[noreturn]] void endless(const char* what)
{
    const std::vector<scripted::call_record>& calls = scripted::calls();
    for (size_t i = calls.size() > 40 ? calls.size() - 40 : 0; i < calls.size(); ++i)
        fprintf(stderr, "  %.*s port %d%s %u\n", (int)calls[i].name.size(), calls[i].name.data(),
                calls[i].port, calls[i].failed ? " failed" : "", (unsigned)calls[i].error);
    fprintf(stderr, "an export call does not end: %s\n", what);
    abort();
}

} // namespace

void restart()
{
    idle_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    scripted::clear_calls();
    new_call();
}

void new_call()
{
    passes = 0;
    reads = 0;
    waits_at_once = 0;
    spin_step_ms = 1;
}

} // namespace spin_clock

using namespace spin_clock;

// The linker sends the driver's calls of these three here and names the
// scripted line's own __real_; the names are the C++ ones of platform/win32.h.
DWORD real_wait(DWORD, const HANDLE*, BOOL,
                DWORD) __asm__("__real__Z22WaitForMultipleObjectsjPKPvij");
DWORD counted_wait(DWORD, const HANDLE*, BOOL,
                   DWORD) __asm__("__wrap__Z22WaitForMultipleObjectsjPKPvij");
BOOL real_comm_wait(HANDLE, LPDWORD,
                    LPOVERLAPPED) __asm__("__real__Z13WaitCommEventPvPjP10OVERLAPPED");
BOOL counted_comm_wait(HANDLE, LPDWORD,
                       LPOVERLAPPED) __asm__("__wrap__Z13WaitCommEventPvPjP10OVERLAPPED");
BOOL real_read(HANDLE, LPVOID, DWORD, LPDWORD,
               LPOVERLAPPED) __asm__("__real__Z8ReadFilePvS_jPjP10OVERLAPPED");
BOOL counted_read(HANDLE, LPVOID, DWORD, LPDWORD,
                  LPOVERLAPPED) __asm__("__wrap__Z8ReadFilePvS_jPjP10OVERLAPPED");

// Every pass of the exchange starts with one comm-event wait.
BOOL counted_comm_wait(HANDLE port, LPDWORD events, LPOVERLAPPED overlapped)
{
    if (++passes > max_passes_per_call)
        endless("passes exceed the bound");
    return real_comm_wait(port, events, overlapped);
}

// A drain reads one byte per call, and a read that brings none ends it.
BOOL counted_read(HANDLE file, LPVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED overlapped)
{
    if (++reads > max_reads_per_call)
        endless("reads exceed the bound");
    return real_read(file, buffer, count, done, overlapped);
}

DWORD counted_wait(DWORD count, const HANDLE* objects, BOOL all, DWORD timeout_ms)
{
    DWORD before = scripted::clock();
    DWORD r = real_wait(count, objects, all, timeout_ms);
    if (scripted::clock() != before) {
        waits_at_once = 0;
        spin_step_ms = 1;
        return r;
    }
    if (++waits_at_once > spin_waits) {
        // A step of the spinning loop: arrivals due in it come in.
        DWORD step = spin_step_ms;
        spin_step_ms = step * 2 < max_spin_step_ms ? step * 2 : max_spin_step_ms;
        DWORD ms_before = scripted::clock();
        real_wait(1, &idle_event, FALSE, step);
        if (scripted::clock() == ms_before)
            scripted::set_clock(ms_before + step);
    }
    return r;
}
