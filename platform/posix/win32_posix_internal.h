// Shared state of the POSIX layer behind platform/win32.h: the handle
// registry, the objects it holds and the thread's last error.
//
// Every handle the layer gives out is a number from a counter that never
// repeats, so a stale handle is never taken for a live object: it fails with
// ERROR_INVALID_HANDLE. The registry lock is held only for short lookups and
// updates, never across a blocking poll.
#ifndef QBX3172_PLATFORM_POSIX_WIN32_POSIX_INTERNAL_H
#define QBX3172_PLATFORM_POSIX_WIN32_POSIX_INTERNAL_H

#include <atomic>
#include <mutex>

#include "platform/win32.h"

namespace qbx3172_posix {

enum class object_kind { event, port };

struct layer_object {
    explicit layer_object(object_kind k) : kind(k) {}
    virtual ~layer_object() = default;
    const object_kind kind;
};

// A manual-reset event is a flag in memory: setting and resetting it cost no
// system call. A wait blocks in poll on the fds of the comm waits that report
// into its events, and on one wake-up eventfd that SetEvent writes only when a
// thread is blocked in a wait at that moment.
struct event_object : layer_object {
    event_object() : layer_object(object_kind::event) {}
    std::atomic<bool> signalled{false};
    // Port whose outstanding comm wait signals this event, or none.
    HANDLE comm_port = nullptr;
};

enum class pending_op { none, read, write };

struct port_object : layer_object {
    port_object() : layer_object(object_kind::port) {}
    ~port_object() override;
    int fd = -1;
    // Opened with share mode 0: flock held and TIOCEXCL set by us.
    bool exclusive = false;
    // Set once the device has hung up or gone; every later call fails.
    bool broken = false;
    DWORD event_mask = 0;
    COMMTIMEOUTS timeouts{};
    CHAR event_char = 0;

    // The one outstanding comm wait: where its word goes, which event it signals.
    bool wait_outstanding = false;
    LPDWORD wait_word = nullptr;
    LPOVERLAPPED wait_overlapped = nullptr;
    HANDLE wait_event = nullptr;

    // The bytes now queued have been reported by a comm wait already; only
    // more bytes than reported_count (when known) are news.
    bool reported = false;
    bool reported_count_known = false;
    DWORD reported_count = 0;

    // A read or write that could not finish at once.
    pending_op pending = pending_op::none;
    LPOVERLAPPED pending_overlapped = nullptr;
    BYTE* read_buffer = nullptr;
    const BYTE* write_buffer = nullptr;
    DWORD pending_total = 0;
    DWORD pending_done = 0;
    long long pending_deadline_ns = 0;
};

// Registry of live handles. Callers hold registry_lock() while they use a
// looked-up object.
std::mutex& registry_lock();
HANDLE register_object(layer_object* object);
layer_object* find_object(HANDLE handle);
event_object* find_event(HANDLE handle);
port_object* find_port(HANDLE handle);
// Removes the handle and hands back its object, which the caller deletes.
layer_object* unregister_object(HANDLE handle);

void set_last_error(DWORD code);
// errno of a failed open(), and of a failed call on an open device.
DWORD open_error_code(int error);
DWORD io_error_code(int error);

long long monotonic_ns();

// Event helpers, called with the registry lock held.
void signal_event(HANDLE event);
void reset_event(HANDLE event);

// Ends the port's outstanding comm wait: writes the word, signals the event.
// Registry lock held.
void complete_comm_wait(port_object* port, DWORD events);
// Marks the device gone and ends what waits on it. Registry lock held.
void mark_broken(port_object* port);

// Overlapped record bookkeeping, as Windows keeps it in Internal/InternalHigh.
constexpr ULONG_PTR status_pending = 0x103;
void begin_overlapped(LPOVERLAPPED overlapped);
void end_overlapped(LPOVERLAPPED overlapped, DWORD error, DWORD count);

} // namespace qbx3172_posix

#endif // QBX3172_PLATFORM_POSIX_WIN32_POSIX_INTERNAL_H
