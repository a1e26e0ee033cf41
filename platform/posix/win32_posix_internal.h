// Shared state of the POSIX layer behind platform/win32.h: the handle
// registry (win32_posix_registry.cpp), the objects it holds, the thread's
// last error (win32_posix_errors.cpp), and the helpers that the layer's
// files share.
//
// No handle value is given out twice, so a stale handle is never taken for a
// live object: it fails with ERROR_INVALID_HANDLE. The registry lock is held
// only for short lookups and updates and the non-blocking calls on a port,
// never across a blocking poll.
#ifndef QBX3172_PLATFORM_POSIX_WIN32_POSIX_INTERNAL_H
#define QBX3172_PLATFORM_POSIX_WIN32_POSIX_INTERNAL_H

#include <atomic>
#include <mutex>

#include <stddef.h>
#include <stdint.h>

#include "platform/uucp/uucp_lock.h"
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
    // Port whose read or write under way signals this event, or none: a wait
    // on the event carries it on, as GetOverlappedResult does.
    HANDLE transfer_port = nullptr;
};

enum class pending_op { none, read, write };

// The POSIX call whose errno a Win32 code was made from, which the warning
// box names after the Win32 text; none (call null) for a code of the layer's
// own.
struct posix_cause {
    const char* call = nullptr;
    int error = 0;
};

struct port_object : layer_object {
    port_object() : layer_object(object_kind::port) {}
    ~port_object() override;
    int fd = -1;
    // Opened with share mode 0: flock held and TIOCEXCL set by us.
    bool exclusive = false;
    // The UUCP lock file this port took, "" for none.
    char lock_file[qbx3172_uucp::lock_path_size] = "";
    // Low-latency mode asked of the driver, and taken: ours to give back.
    bool low_latency_asked = false;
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

    // Bytes taken from the tty ahead of the caller: a wait that finds the tty
    // readable reads what it holds in one call, and ReadFile and
    // ClearCommError are then served from here. They count as queued.
    static constexpr DWORD rx_capacity = 256;
    BYTE rx[rx_capacity];
    DWORD rx_head = 0;
    DWORD rx_tail = 0;
    // The last rx_unreported buffered bytes have not been reported by a comm
    // wait yet (reported bytes are always the older ones).
    DWORD rx_unreported = 0;
    // The last read from the tty left it empty, and no comm wait or purge has
    // come since: a count of the queue may take the tty's part as 0.
    bool tty_dry = false;
    DWORD rx_buffered() const { return rx_tail - rx_head; }

    // A read or write that could not finish at once.
    pending_op pending = pending_op::none;
    LPOVERLAPPED pending_overlapped = nullptr;
    BYTE* read_buffer = nullptr;
    const BYTE* write_buffer = nullptr;
    DWORD pending_total = 0;
    DWORD pending_done = 0;
    long long pending_deadline_ns = 0;
    // Why the last read or write that failed on the device ended so.
    posix_cause end_cause;
};

// The lock of the registry and of every object in it. Held only briefly,
// so a waiter spins, then yields; plain data, so that it outlives the
// library's own static port, which closes its handles during unload.
class layer_lock {
public:
    void lock()
    {
        if (!held.exchange(true, std::memory_order_acquire))
            return;
        lock_contended();
    }
    void unlock() { held.store(false, std::memory_order_release); }

private:
    void lock_contended();
    std::atomic<bool> held{false};
};

// Registry of live handles. Callers hold registry_lock() while they use a
// looked-up object.
extern layer_lock the_registry_lock;
inline layer_lock& registry_lock()
{
    return the_registry_lock;
}

// The live handles, few at any time (a port and its events), in a table
// indexed by the low bits of the handle: a lookup is one comparison. The
// high bits count the uses of the slot, so no handle is given out twice (a
// slot whose count runs out is not used again). Plain static data, never
// destroyed and never allocated: the library's own static port closes its
// handles during unload, after other statics may be gone, and an unload
// leaves nothing behind.
constexpr uintptr_t handle_base = 0x1000;
constexpr unsigned slot_bits = 10;
constexpr size_t max_entries = size_t{1} << slot_bits;
struct registry_entry {
    uintptr_t handle;
    layer_object* object;
    uintptr_t uses;
};
extern registry_entry registry_entries[max_entries];
// Slots used so far; the ones past it have never held a handle.
extern size_t registry_capacity;

inline registry_entry* find_entry(HANDLE handle)
{
    auto value = reinterpret_cast<uintptr_t>(handle);
    size_t slot = ((value - handle_base) >> 2) & (max_entries - 1);
    if (slot >= registry_capacity || registry_entries[slot].handle != value ||
        !registry_entries[slot].object)
        return nullptr;
    return &registry_entries[slot];
}

// Null when all slots hold live handles; the caller still owns object.
HANDLE register_object(layer_object* object);

inline layer_object* find_object(HANDLE handle)
{
    registry_entry* entry = find_entry(handle);
    return entry ? entry->object : nullptr;
}

inline event_object* find_event(HANDLE handle)
{
    layer_object* object = find_object(handle);
    return object && object->kind == object_kind::event ? static_cast<event_object*>(object)
                                                        : nullptr;
}

inline port_object* find_port(HANDLE handle)
{
    layer_object* object = find_object(handle);
    return object && object->kind == object_kind::port ? static_cast<port_object*>(object)
                                                       : nullptr;
}
// Removes the handle and hands back its object, which the caller deletes.
layer_object* unregister_object(HANDLE handle);

// A lock file of a live process other than this one holds the port at path.
bool held_by_lock_file(const char* path);
// An exclusive opening, which holds the device's flock, takes the port's lock
// file into file ("" when no folder took one), removing a stale one; false
// when a live process's lock file holds the port.
bool take_lock_file(const char* path, char* file, size_t size);
// Asks a USB adapter's driver for its low-latency mode after opening; gives
// back the flags it had before, at close. A device without the call is left
// as it is.
void ask_low_latency(port_object* port);
void give_back_latency(port_object* port);

// The thread's last error, and what made it; both stand until the next one.
void set_last_error(DWORD code, posix_cause cause = {});
posix_cause last_error_cause();
// errno of a failed open(), and of a failed call on an open device.
DWORD open_error_code(int error);
DWORD io_error_code(int error);

long long monotonic_ns();

// fd itself when it is 3 or above, else a close-on-exec copy of it at 3 or
// above (fd closed): a descriptor of the layer's is never taken for standard
// input, output or error, when the host started with one of them closed.
// -1 with errno when no copy can be made (fd closed).
int above_standard_streams(int fd);

// The warning box's counts written, as at unload, and its texts forgotten:
// the state of a process that has not warned yet (for tests).
void reset_warnings();

// Event helpers, called with the registry lock held.
void signal_event(HANDLE event);
void signal_event(event_object* event);
void reset_event(HANDLE event);

// Ends the port's outstanding comm wait: writes the word, signals the event.
// Registry lock held.
void complete_comm_wait(port_object* port, DWORD events);
// Marks the device gone and ends what waits on it. Registry lock held.
void mark_broken(port_object* port);

// Reads what the tty holds into the port's buffer, as much as fits: the count
// read, 0 when the tty has nothing now or the buffer is full; -1 when the
// read failed, with its error code in error and its errno in cause (a device
// that has gone is marked broken). Registry lock held.
int fill_rx(port_object* port, DWORD& error, posix_cause& cause);
// Moves up to count buffered bytes to to; the count moved. Registry lock held.
DWORD take_rx(port_object* port, BYTE* to, DWORD count);

// Empties the port's buffer: its bytes are dropped, none is news. Registry
// lock held.
void clear_rx(port_object* port);

// Overlapped record bookkeeping, as Windows keeps it in Internal/InternalHigh.
constexpr ULONG_PTR status_pending = 0x103;
// Ends an operation on the record with error and count; signals its event.
void end_overlapped(LPOVERLAPPED overlapped, DWORD error, DWORD count);
// Ends the read or write under way with error (made from cause's errno,
// when one did) and the bytes moved so far; the port is then free for the
// next one. Registry lock held.
void end_pending(port_object* port, DWORD error, posix_cause cause = {});
// Carries the read or write under way on as far as it goes now, and ends it
// when its time-outs have passed: true once it has ended. Registry lock held.
bool serve_pending(port_object* port);
// Ends the outstanding comm wait as cancelled (ERROR_OPERATION_ABORTED, no
// events). Registry lock held.
void cancel_comm_wait(port_object* port);

// The registry lock held for one call on a port, and the port when the call
// may work on the device: an unknown handle or a device that has gone leaves
// it null, with the error set. With an overlapped record, its event is reset
// first, also when the call then fails.
// Inline: it is on the path of every call of an exchange.
class locked_port {
public:
    explicit locked_port(HANDLE handle, LPOVERLAPPED reset_first = nullptr) : port_(nullptr)
    {
        registry_lock().lock();
        if (reset_first)
            reset_event(reset_first->hEvent);
        port_object* port = find_port(handle);
        if (!port)
            set_last_error(ERROR_INVALID_HANDLE);
        else if (port->broken)
            set_last_error(ERROR_DEVICE_NOT_CONNECTED);
        else
            port_ = port;
    }
    ~locked_port() { registry_lock().unlock(); }
    locked_port(const locked_port&) = delete;
    locked_port& operator=(const locked_port&) = delete;

    explicit operator bool() const { return port_ != nullptr; }
    port_object* operator->() const { return port_; }
    port_object* get() const { return port_; }

private:
    port_object* port_;
};

// The POSIX call named failed on the device with errno error; a device that
// has gone is marked broken. Returns FALSE, for the call to return. Registry
// lock held.
BOOL device_failure(port_object* port, const char* call, int error);
// A call refused before it began: FALSE, with the code set.
BOOL refuse(DWORD code);

// The steps of opening and closing a port's device (win32_posix_open.cpp):
// what the layer does to a device of its own accord, once it is open, goes
// in the first, and its undoing in the second.
// Opens path as a serial line, held against other openers when exclusive:
// the fd, or -1 with the error code in error.
int open_device(const char* path, bool exclusive, DWORD& error);
// Gives the device back as it was found and closes the fd.
void close_device(port_object* port);

} // namespace qbx3172_posix

#endif // QBX3172_PLATFORM_POSIX_WIN32_POSIX_INTERNAL_H
