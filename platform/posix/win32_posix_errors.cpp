// Errors of the POSIX layer: the thread's last error, the Win32 codes that a
// failed POSIX call's errno becomes, and their texts (FormatMessageA,
// LocalFree).
#include "platform/posix/win32_posix_internal.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

namespace qbx3172_posix {

namespace {
// Initial-exec: the error word is read after every failed call, and the
// general TLS model costs a call into the loader each time.
thread_local DWORD last_error __attribute__((tls_model("initial-exec"))) = ERROR_SUCCESS;
thread_local posix_cause last_cause __attribute__((tls_model("initial-exec")));
} // namespace

void set_last_error(DWORD code, posix_cause cause)
{
    last_error = code;
    last_cause = cause;
}

posix_cause last_error_cause()
{
    return last_cause;
}

DWORD open_error_code(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENXIO:
    case ENODEV:
    case ELOOP:
    case ENAMETOOLONG:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EBUSY:
    case EISDIR:
    case EROFS:
    case EWOULDBLOCK:
        return ERROR_ACCESS_DENIED;
    case ENOMEM:
    case EMFILE:
    case ENFILE:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_GEN_FAILURE;
    }
}

DWORD io_error_code(int error)
{
    switch (error) {
    case EIO:
    case ENXIO:
    case ENODEV:
    case EPIPE:
    case ESHUTDOWN:
        return ERROR_DEVICE_NOT_CONNECTED;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_GEN_FAILURE;
    }
}

} // namespace qbx3172_posix

using namespace qbx3172_posix;

// Caller relies on: the error code that the failed call left on this thread.
DWORD GetLastError(void)
{
    return last_error;
}

namespace {
struct error_text {
    DWORD code;
    const char* text;
};
// One text of the layer's own for every code the layer sets.
constexpr error_text error_texts[] = {
    {ERROR_SUCCESS, "The operation completed successfully."},
    {ERROR_FILE_NOT_FOUND, "The serial device does not exist."},
    {ERROR_ACCESS_DENIED, "The serial device is in use by another program, or access is denied."},
    {ERROR_INVALID_HANDLE, "The port is not open."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory or file descriptors."},
    {ERROR_GEN_FAILURE, "The device is not a serial line, or it does not respond."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {ERROR_OPERATION_ABORTED, "The operation was cancelled."},
    {ERROR_IO_PENDING, "The operation is in progress."},
    {ERROR_IO_INCOMPLETE, "The operation has not finished yet."},
    {ERROR_DEVICE_NOT_CONNECTED, "The serial device has hung up or been disconnected."},
};
} // namespace

// Caller relies on: with FORMAT_MESSAGE_ALLOCATE_BUFFER, a malloc'd text for
// the code stored through buffer, its length returned; 0 for a code without text.
DWORD FormatMessageA(DWORD flags, LPCVOID, DWORD message_id, DWORD, LPSTR buffer, DWORD size, void*)
{
    const char* text = nullptr;
    for (const error_text& entry : error_texts)
        if (entry.code == message_id)
            text = entry.text;
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || !text || !buffer) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t length = strlen(text);
    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        char* copy = static_cast<char*>(malloc(length + 1));
        if (!copy) {
            set_last_error(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        memcpy(copy, text, length + 1);
        *reinterpret_cast<char**>(buffer) = copy;
        return (DWORD)length;
    }
    if (size <= length) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return 0;
    }
    memcpy(buffer, text, length + 1);
    return (DWORD)length;
}

// Caller relies on: the text from FormatMessageA is released; NULL comes back.
HLOCAL LocalFree(HLOCAL memory)
{
    free(memory);
    return nullptr;
}
