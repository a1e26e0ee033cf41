// The POSIX layer behind platform/win32.h: the handle registry, CloseHandle,
// the thread's last error, error texts, the warning box, the millisecond
// clock and the lock.
#include "platform/posix/win32_posix_internal.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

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

namespace {

// A run of identical warnings (a silent line gives one per attempt): the
// first is written in full, repeats within a second of the last one written
// are only counted, and the count is written as one line when a different
// warning comes, when a repeat comes later than that, and at unload.
class warning_collapse {
public:
    // Writes the warning or counts it. Caller holds stderr's lock.
    void show(const char* caption, const char* body)
    {
        long long now = monotonic_ns();
        size_t caption_length = strlen(caption), body_length = strlen(body);
        bool fits = caption_length + body_length + 2 <= sizeof last_;
        bool same = fits && has_last_ && strncmp(last_, caption, caption_length) == 0 &&
                    last_[caption_length] == '\n' && strcmp(last_ + caption_length + 1, body) == 0;
        if (same && now - written_ns_ <= repeat_window_ns) {
            ++repeats_;
            return;
        }
        write_count();
        const char* newline = body_length > 0 && body[body_length - 1] == '\n' ? "" : "\n";
        fprintf(stderr, "%s: %s%s", caption, body, newline);
        fflush(stderr);
        has_last_ = fits;
        if (fits)
            snprintf(last_, sizeof last_, "%s\n%s", caption, body);
        written_ns_ = now;
    }

    ~warning_collapse()
    {
        flockfile(stderr);
        write_count();
        funlockfile(stderr);
    }

private:
    static constexpr long long repeat_window_ns = 1000000000LL;

    void write_count()
    {
        if (repeats_ == 0)
            return;
        fprintf(stderr, "(the last warning repeated %lu times)\n", repeats_);
        fflush(stderr);
        repeats_ = 0;
    }

    char last_[1024] = {};
    bool has_last_ = false;
    long long written_ns_ = 0;
    unsigned long repeats_ = 0;
};

warning_collapse warnings;

} // namespace

// Caller relies on: the caption and text are shown (here on standard error,
// a run of identical ones collapsed) and the call returns as a dismissed box
// does, with IDOK.
int MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT)
{
    constexpr int id_ok = 1;
    // stderr's lock also serialises the collapse; lines of other writers do
    // not cut into a warning.
    flockfile(stderr);
    warnings.show(caption ? caption : "", text ? text : "");
    funlockfile(stderr);
    return id_ok;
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
