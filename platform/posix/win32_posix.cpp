// The POSIX layer behind platform/win32.h: the handle registry, CloseHandle,
// the thread's last error, error texts, the millisecond clock and the lock.
#include "platform/posix/win32_posix_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <new>

namespace qbx3172_posix {

namespace {
// Initial-exec: the error word is read after every failed call, and the
// general TLS model costs a call into the loader each time.
thread_local DWORD last_error __attribute__((tls_model("initial-exec"))) = ERROR_SUCCESS;

constexpr uintptr_t max_uses = (UINTPTR_MAX - handle_base) >> (slot_bits + 2);
} // namespace

layer_lock the_registry_lock;
registry_entry registry_entries[max_entries];
size_t registry_capacity = 0;

void layer_lock::lock_contended()
{
    // Holders make only non-blocking calls: a short spin, then give way.
    for (int round = 0;; ++round) {
        if (!held.load(std::memory_order_relaxed) &&
            !held.exchange(true, std::memory_order_acquire))
            return;
        if (round >= 64)
            sched_yield();
    }
}

HANDLE register_object(layer_object* object)
{
    size_t slot = 0;
    while (slot < registry_capacity && (registry_entries[slot].object || registry_entries[slot].uses >= max_uses))
        ++slot;
    if (slot == registry_capacity) {
        if (registry_capacity == max_entries)
            return nullptr;
        ++registry_capacity;
    }
    registry_entry& entry = registry_entries[slot];
    entry.handle = handle_base + (((entry.uses << slot_bits) | slot) << 2);
    entry.object = object;
    ++entry.uses;
    return reinterpret_cast<HANDLE>(entry.handle);
}

layer_object* unregister_object(HANDLE handle)
{
    registry_entry* entry = find_entry(handle);
    if (!entry)
        return nullptr;
    layer_object* object = entry->object;
    entry->object = nullptr;
    return object;
}

void set_last_error(DWORD code)
{
    last_error = code;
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

int above_standard_streams(int fd)
{
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int error = errno;
    close(fd);
    errno = error;
    return moved;
}

long long monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

void begin_overlapped(LPOVERLAPPED overlapped)
{
    overlapped->Internal = status_pending;
    overlapped->InternalHigh = 0;
    reset_event(overlapped->hEvent);
}

void end_overlapped(LPOVERLAPPED overlapped, DWORD error, DWORD count)
{
    overlapped->Internal = error;
    overlapped->InternalHigh = count;
    signal_event(overlapped->hEvent);
}

} // namespace qbx3172_posix

using namespace qbx3172_posix;

// Caller relies on: the object is gone and a port free to be opened again; an
// outstanding comm wait on a port ends (its event signalled); the handle is
// never valid again.
BOOL CloseHandle(HANDLE object)
{
    std::lock_guard<layer_lock> guard(registry_lock());
    layer_object* found = unregister_object(object);
    if (!found) {
        set_last_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (found->kind == object_kind::port) {
        auto* port = static_cast<port_object*>(found);
        if (port->wait_outstanding)
            complete_comm_wait(port, 0);
        if (port->pending != pending_op::none)
            end_pending(port, ERROR_OPERATION_ABORTED);
    } else {
        // A comm wait that still reports into this event signals nothing now.
        auto* event = static_cast<event_object*>(found);
        if (port_object* port = find_port(event->comm_port))
            if (port->wait_event == object)
                port->wait_event = nullptr;
    }
    delete found;
    return TRUE;
}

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
DWORD FormatMessageA(DWORD flags, LPCVOID, DWORD message_id, DWORD, LPSTR buffer, DWORD size,
                     void*)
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

// Caller relies on: a millisecond count that only its 32-bit differences are
// taken of; monotonic, so a change of the wall clock does not move it.
DWORD timeGetTime(void)
{
    return (DWORD)(uint64_t)(monotonic_ns() / 1000000LL);
}

// Caller relies on: the lock can be taken, re-entrantly by the thread holding it.
void InitializeCriticalSection(LPCRITICAL_SECTION lock)
{
    auto* mutex = new pthread_mutex_t;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    lock->layer_state = mutex;
}

// Caller relies on: no other thread holds the lock until the matching Leave.
void EnterCriticalSection(LPCRITICAL_SECTION lock)
{
    if (lock->layer_state)
        pthread_mutex_lock(static_cast<pthread_mutex_t*>(lock->layer_state));
}

// Caller relies on: one Enter of this thread undone.
void LeaveCriticalSection(LPCRITICAL_SECTION lock)
{
    if (lock->layer_state)
        pthread_mutex_unlock(static_cast<pthread_mutex_t*>(lock->layer_state));
}

// Caller relies on: what InitializeCriticalSection set up is freed.
void DeleteCriticalSection(LPCRITICAL_SECTION lock)
{
    auto* mutex = static_cast<pthread_mutex_t*>(lock->layer_state);
    if (!mutex)
        return;
    pthread_mutex_destroy(mutex);
    delete mutex;
    lock->layer_state = nullptr;
}
