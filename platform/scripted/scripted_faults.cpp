// Scripted faults: a named call fails with a given error at its nth use.
#include "platform/scripted/scripted_internal.h"

#include <limits.h>
#include <string.h>

namespace scripted {

const char* const fallible_calls[] = {
    "CreateFileA",    "CloseHandle",         "SetCommTimeouts",
    "SetCommMask",    "GetCommMask",         "GetCommState",
    "BuildCommDCBA",  "SetCommState",        "PurgeComm",
    "WaitCommEvent",  "ClearCommError",      "ReadFile",
    "WriteFile",      "GetOverlappedResult", "CreateEventA",
    "SetEvent",       "ResetEvent",          "WaitForMultipleObjects",
    "FormatMessageA", "LocalFree",           "MessageBoxA",
    "CancelIo",
};
const size_t fallible_call_count = sizeof fallible_calls / sizeof fallible_calls[0];

bool faulted(std::string_view name, size_t at)
{
    for (fault& f : st().faults) {
        if (!same_name(f.call, name))
            continue;
        ++f.uses;
        if (f.uses >= f.first && f.uses <= f.last) {
            failed(at, f.error);
            return true;
        }
        return false;
    }
    return false;
}

void fail_calls(const char* call, unsigned nth, unsigned count, DWORD error)
{
    guard g(st().mutex);
    const char* known = nullptr;
    for (const char* name : fallible_calls)
        if (strcmp(name, call) == 0)
            known = name;
    if (!known || nth == 0 || count == 0)
        misuse("fail_call: no such fallible call, or nth or count 0");
    unsigned last = count > UINT_MAX - nth ? UINT_MAX : nth + count - 1;
    fault f{known, nth, last, error, 0};
    std::vector<fault>& faults = st().faults;
    for (fault& earlier : faults) {
        if (earlier.call == f.call) {
            earlier = f;
            return;
        }
    }
    faults.push_back(f);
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
