// Scripted faults: a named call fails with a given error at its nth use.
#include "platform/scripted/scripted_internal.h"

#include <string.h>

namespace scripted {

namespace {
const char* const fallible_calls[] = {
    "CreateFileA", "CloseHandle", "SetCommTimeouts", "SetCommMask", "GetCommMask",
    "GetCommState", "BuildCommDCBA", "SetCommState", "PurgeComm", "WaitCommEvent",
    "ClearCommError", "ReadFile", "WriteFile", "GetOverlappedResult", "CreateEventA",
    "SetEvent", "ResetEvent", "WaitForMultipleObjects", "FormatMessageA", "LocalFree",
    "MessageBoxA",
};
} // namespace

bool faulted(const char* name, size_t at)
{
    auto it = st().faults.find(name);
    if (it == st().faults.end())
        return false;
    fault& f = it->second;
    ++f.uses;
    if (f.uses == f.nth || (f.from_then_on && f.uses >= f.nth)) {
        failed(at, f.error);
        return true;
    }
    return false;
}

void fail_call(const char* call, unsigned nth, DWORD error, bool from_then_on)
{
    guard g(st().mutex);
    bool known = false;
    for (const char* name : fallible_calls)
        known = known || strcmp(name, call) == 0;
    if (!known || nth == 0)
        misuse("fail_call: no such fallible call, or nth 0");
    st().faults[call] = fault{nth, error, from_then_on, 0};
}

void clear_faults()
{
    guard g(st().mutex);
    st().faults.clear();
}

} // namespace scripted
