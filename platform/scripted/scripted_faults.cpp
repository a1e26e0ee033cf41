// Scripted faults: a named call fails with a given error at its nth use.
#include "platform/scripted/scripted_internal.h"

#include <limits.h>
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

bool faulted(std::string_view name, size_t at)
{
    std::map<std::string, fault, name_order>& faults = st().faults;
    if (faults.empty())
        return false;
    auto it = faults.find(name);
    if (it == faults.end())
        return false;
    fault& f = it->second;
    ++f.uses;
    if (f.uses >= f.first && f.uses <= f.last) {
        failed(at, f.error);
        return true;
    }
    return false;
}

void fail_calls(const char* call, unsigned nth, unsigned count, DWORD error)
{
    guard g(st().mutex);
    bool known = false;
    for (const char* name : fallible_calls)
        known = known || strcmp(name, call) == 0;
    if (!known || nth == 0 || count == 0)
        misuse("fail_call: no such fallible call, or nth or count 0");
    unsigned last = count > UINT_MAX - nth ? UINT_MAX : nth + count - 1;
    st().faults[call] = fault{nth, last, error, 0};
}

void fail_call(const char* call, unsigned nth, DWORD error, bool from_then_on)
{
    fail_calls(call, nth, from_then_on ? UINT_MAX : 1, error);
}

void clear_faults()
{
    guard g(st().mutex);
    st().faults.clear();
}

} // namespace scripted
