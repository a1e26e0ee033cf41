// Scripted error texts, the last error, and the warning box.
#include "platform/scripted/scripted_internal.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace scripted {

namespace {
// FormatMessageA's code for "no text for this message number".
constexpr DWORD error_no_text = 317;

const std::map<DWORD, std::string>& own_texts()
{
    static const std::map<DWORD, std::string> texts = {
        {ERROR_FILE_NOT_FOUND, "There is no such port.\r\n"},
        {ERROR_ACCESS_DENIED, "The port is held by another opener.\r\n"},
        {ERROR_INVALID_HANDLE, "The handle does not name an open object.\r\n"},
        {ERROR_NOT_ENOUGH_MEMORY, "There is not enough memory for this request.\r\n"},
        {ERROR_GEN_FAILURE, "The device did not do what was asked.\r\n"},
        {ERROR_INVALID_PARAMETER, "The request does not fit the object's present state.\r\n"},
        {ERROR_OPERATION_ABORTED, "The request was abandoned.\r\n"},
        {ERROR_IO_PENDING, "The request is under way.\r\n"},
        {ERROR_IO_INCOMPLETE, "The request has not ended yet.\r\n"},
        {ERROR_DEVICE_NOT_CONNECTED, "The device is not connected.\r\n"},
    };
    return texts;
}
} // namespace

void set_box_delay(DWORD ms)
{
    guard g(st().mutex);
    st().box_delay = ms;
}

void on_next_box(std::function<void()> action)
{
    guard g(st().mutex);
    st().box_action = std::move(action);
}

const std::vector<message_box>& boxes()
{
    return st().boxes;
}

void set_error_text(DWORD error, const std::string& text)
{
    guard g(st().mutex);
    st().texts[error] = text;
}

namespace {
// The text FormatMessageA gives for the code, or nullptr.
const std::string* text_of(DWORD error)
{
    auto custom = st().texts.find(error);
    if (custom != st().texts.end())
        return &custom->second;
    auto own = own_texts().find(error);
    return own == own_texts().end() ? nullptr : &own->second;
}
} // namespace

std::string error_text(DWORD error)
{
    guard g(st().mutex);
    const std::string* text = text_of(error);
    return text ? *text : std::string();
}

DWORD last_text_language()
{
    guard g(st().mutex);
    return st().text_language;
}

size_t outstanding_texts()
{
    guard g(st().mutex);
    return st().allocated_texts.size();
}

void set_last_error(DWORD error)
{
    last_error = error;
}

} // namespace scripted

using namespace scripted;

// What the calling thread's last failed call set.
DWORD GetLastError(void)
{
    guard g(st().mutex);
    record("GetLastError");
    return last_error;
}

// With ALLOCATE_BUFFER | FROM_SYSTEM: the text for the code in storage for
// LocalFree, its length as result; 0 when the layer has no text for the code.
DWORD FormatMessageA(DWORD flags, LPCVOID, DWORD message_id, DWORD language, LPSTR buffer, DWORD,
                     void*)
{
    guard g(st().mutex);
    size_t at = record("FormatMessageA");
    st().text_language = language;
    if (faulted("FormatMessageA", at))
        return 0;
    if (flags != (FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM) || !buffer) {
        failed(at, ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::string* text = text_of(message_id);
    if (!text || text->empty()) {
        failed(at, error_no_text);
        return 0;
    }
    char* copy = static_cast<char*>(malloc(text->size() + 1));
    if (!copy) {
        failed(at, ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    memcpy(copy, text->c_str(), text->size() + 1);
    st().allocated_texts.push_back(copy);
    *reinterpret_cast<char**>(buffer) = copy;
    return (DWORD)text->size();
}

// NULL once a text of FormatMessageA is released; anything else comes back
// unreleased with ERROR_INVALID_HANDLE.
HLOCAL LocalFree(HLOCAL memory)
{
    guard g(st().mutex);
    size_t at = record("LocalFree");
    if (faulted("LocalFree", at))
        return memory;
    if (!memory)
        return nullptr;
    char* text = static_cast<char*>(memory);
    std::vector<char*>& texts = st().allocated_texts;
    auto it = std::find(texts.begin(), texts.end(), text);
    if (it == texts.end()) {
        failed(at, ERROR_INVALID_HANDLE);
        return memory;
    }
    texts.erase(it);
    free(text);
    return nullptr;
}

// Recorded, "dismissed" at once after the box delay; 1 (OK).
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type)
{
    guard g(st().mutex);
    size_t at = record("MessageBoxA");
    if (faulted("MessageBoxA", at))
        return 0;
    st().boxes.push_back({owner, text ? text : "", caption ? caption : "", type});
    st().ticks += st().box_delay;
    std::function<void()> action = std::move(st().box_action);
    st().box_action = nullptr;
    if (action)
        action();
    return 1;
}
