// Events and the wait of the POSIX layer.
//
// An event is a flag in memory, so SetEvent and ResetEvent make no system
// call on the exchange's path. WaitForMultipleObjects looks at the flags and
// then blocks in one poll: on the fd of every port whose outstanding comm wait
// reports into one of the events, and on a wake-up eventfd. SetEvent writes
// that eventfd only while some thread is blocked in a wait, which is how a
// signal from another thread (the library's unload) ends a wait early.
#include "platform/posix/win32_posix_internal.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace qbx3172_posix {

namespace {
constexpr DWORD max_wait_objects = 64;
// A port whose buffer is full cannot take what the tty holds, so it is not
// polled for input (that would be ready at once); it is looked at again this
// often, for room made by another thread.
constexpr int stale_recheck_ms = 50;

std::atomic<int> blocked_waiters{0};
std::atomic<int> wake_fd{-1};

int wake_descriptor()
{
    int fd = wake_fd.load();
    if (fd >= 0)
        return fd;
    int made = above_standard_streams(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (made < 0)
        return -1;
    int expected = -1;
    if (!wake_fd.compare_exchange_strong(expected, made)) {
        close(made);
        return expected;
    }
    return made;
}

// The wake-up eventfd goes with the library: a host that loads and unloads
// it again and again must not collect one descriptor per load.
struct wake_descriptor_release {
    ~wake_descriptor_release()
    {
        int fd = wake_fd.exchange(-1);
        if (fd >= 0)
            close(fd);
    }
} wake_descriptor_release_at_unload;
} // namespace

void signal_event(HANDLE handle)
{
    if (event_object* event = find_event(handle))
        signal_event(event);
}

void signal_event(event_object* event)
{
    event->signalled.store(true);
    if (blocked_waiters.load() > 0) {
        int fd = wake_fd.load();
        if (fd >= 0) {
            uint64_t one = 1;
            (void)!write(fd, &one, sizeof one);
        }
    }
}

void reset_event(HANDLE handle)
{
    if (event_object* event = find_event(handle))
        event->signalled.store(false);
}

void complete_comm_wait(port_object* port, DWORD events)
{
    if (!port->wait_outstanding)
        return;
    port->wait_outstanding = false;
    if (port->wait_word)
        *port->wait_word = events;
    // The record may carry a read or write by now; its status is theirs.
    LPOVERLAPPED overlapped = port->wait_overlapped;
    if (overlapped && overlapped->Internal == status_pending &&
        !(port->pending != pending_op::none && port->pending_overlapped == overlapped)) {
        overlapped->Internal = ERROR_SUCCESS;
        overlapped->InternalHigh = 0;
    }
    if (event_object* event = find_event(port->wait_event)) {
        if (event->comm_port && find_port(event->comm_port) == port)
            event->comm_port = nullptr;
        signal_event(port->wait_event);
    }
    port->wait_word = nullptr;
    port->wait_overlapped = nullptr;
    port->wait_event = nullptr;
}

void cancel_comm_wait(port_object* port)
{
    if (!port->wait_outstanding)
        return;
    LPOVERLAPPED overlapped = port->wait_overlapped;
    bool own_record =
        overlapped && overlapped->Internal == status_pending &&
        !(port->pending != pending_op::none && port->pending_overlapped == overlapped);
    complete_comm_wait(port, 0);
    if (own_record)
        overlapped->Internal = ERROR_OPERATION_ABORTED;
}

void mark_broken(port_object* port)
{
    port->broken = true;
    complete_comm_wait(port, 0);
}

} // namespace qbx3172_posix

using namespace qbx3172_posix;

// Caller relies on: a new manual-reset event in the state asked for.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL, BOOL initially_signalled, LPCSTR)
{
    auto* event = new (std::nothrow) event_object();
    if (!event) {
        set_last_error(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    event->signalled.store(initially_signalled != FALSE);
    std::lock_guard<layer_lock> guard(registry_lock());
    HANDLE handle = register_object(event);
    if (!handle) {
        delete event;
        set_last_error(ERROR_NOT_ENOUGH_MEMORY);
    }
    return handle;
}

// Caller relies on: the event is signalled and stays so until reset.
BOOL SetEvent(HANDLE handle)
{
    std::lock_guard<layer_lock> guard(registry_lock());
    event_object* event = find_event(handle);
    if (!event) {
        set_last_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    signal_event(event);
    return TRUE;
}

// Caller relies on: the event is no longer signalled.
BOOL ResetEvent(HANDLE handle)
{
    std::lock_guard<layer_lock> guard(registry_lock());
    event_object* event = find_event(handle);
    if (!event) {
        set_last_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    event->signalled.store(false);
    return TRUE;
}

namespace {
// A port that the wait polls: for its outstanding comm wait, or for the read
// or write under way that signals one of the events.
struct watched_port {
    HANDLE handle;
    port_object* port;
    bool stale;
    bool transfer;
    short events;
};

// Looks at the events in order; fills the ports to poll, and the soonest
// deadline of a read or write under way (0 for none). Registry lock held.
// Returns the position of the first signalled event, count when none is,
// or WAIT_FAILED when any handle is no event, as Windows checks them all
// before it waits.
DWORD scan_events(DWORD count, const HANDLE* objects, watched_port* ports, nfds_t& port_count,
                  bool& need_recheck, long long& transfer_deadline_ns)
{
    port_count = 0;
    need_recheck = false;
    transfer_deadline_ns = 0;
    event_object* events[max_wait_objects];
    for (DWORD i = 0; i < count; ++i) {
        events[i] = find_event(objects[i]);
        if (!events[i])
            return WAIT_FAILED;
    }
    for (DWORD i = 0; i < count; ++i)
        if (events[i]->signalled.load())
            return i;
    // A read or write under way that signals one of the events is carried
    // on here, as GetOverlappedResult would: its event is signalled when it
    // ends, by its bytes or by its time-outs.
    for (DWORD i = 0; i < count; ++i) {
        port_object* port =
            events[i]->transfer_port ? find_port(events[i]->transfer_port) : nullptr;
        if (!port || port->pending == pending_op::none ||
            port->pending_overlapped->hEvent != objects[i])
            continue;
        if (serve_pending(port))
            return i;
        if (port->pending_deadline_ns > 0 &&
            (transfer_deadline_ns == 0 || port->pending_deadline_ns < transfer_deadline_ns))
            transfer_deadline_ns = port->pending_deadline_ns;
        short want = port->pending == pending_op::read ? POLLIN : POLLOUT;
        ports[port_count++] = watched_port{events[i]->transfer_port, port, false, true, want};
    }
    for (DWORD i = 0; i < count; ++i) {
        if (!events[i]->comm_port)
            continue;
        port_object* port = find_port(events[i]->comm_port);
        if (!port || !port->wait_outstanding || port->broken || port->wait_event != objects[i])
            continue;
        // Bytes that a read took from the tty and that no wait has reported.
        if (port->rx_unreported > 0) {
            port->rx_unreported = 0;
            complete_comm_wait(port, port->event_mask & (EV_RXCHAR | EV_RXFLAG));
            return i;
        }
        bool stale = port->rx_buffered() == port_object::rx_capacity;
        need_recheck = need_recheck || stale;
        bool listed = false;
        for (nfds_t k = 0; k < port_count; ++k)
            listed = listed || (ports[k].port == port && !ports[k].transfer);
        if (!listed)
            ports[port_count++] =
                watched_port{events[i]->comm_port, port, stale, false, short(stale ? 0 : POLLIN)};
    }
    return count;
}

// The poll's descriptors: the watched ports, then the wake-up eventfd (when
// there is one). Their count.
nfds_t poll_set(const watched_port* ports, nfds_t port_count, int wake, pollfd* fds)
{
    for (nfds_t k = 0; k < port_count; ++k) {
        fds[k].fd = ports[k].port->fd;
        // poll reports hang-ups and errors whatever is asked for.
        fds[k].events = ports[k].events;
        fds[k].revents = 0;
    }
    nfds_t nfds = port_count;
    if (wake >= 0) {
        fds[nfds].fd = wake;
        fds[nfds].events = POLLIN;
        fds[nfds].revents = 0;
        ++nfds;
    }
    return nfds;
}

// How long the poll may block: to the deadline (-1 for none), no longer
// than the recheck of a full buffer nor than the soonest time-out of a read
// or write under way (transfer_deadline_ns, 0 for none).
int poll_slice(bool forever, long long deadline, bool need_recheck, long long transfer_deadline_ns)
{
    long long left_ns = deadline - monotonic_ns();
    if (!forever && left_ns <= 0)
        left_ns = 0;
    int slice = forever ? -1 : (int)((left_ns + 999999) / 1000000);
    if (need_recheck && (slice < 0 || slice > stale_recheck_ms))
        slice = stale_recheck_ms;
    if (transfer_deadline_ns > 0) {
        long long transfer_left_ns = transfer_deadline_ns - monotonic_ns();
        int transfer_slice =
            transfer_left_ns <= 0 ? 0 : (int)((transfer_left_ns + 999999) / 1000000);
        if (slice < 0 || slice > transfer_slice)
            slice = transfer_slice;
    }
    return slice;
}

// What the poll found ready: a port that hung up is marked broken (and its
// read or write under way ended), one with bytes has them taken and its comm
// wait completed; a transfer that can go on is carried on by the next scan;
// the wake-up is drained.
void serve_ready(const watched_port* ports, nfds_t port_count, const pollfd* fds, int wake)
{
    std::lock_guard<layer_lock> guard(registry_lock());
    for (nfds_t k = 0; k < port_count; ++k) {
        if (!fds[k].revents)
            continue;
        // The port may have been closed meanwhile; look it up again.
        port_object* port = find_port(ports[k].handle);
        if (port != ports[k].port)
            continue;
        if (ports[k].transfer) {
            if ((fds[k].revents & (POLLHUP | POLLERR | POLLNVAL)) &&
                port->pending != pending_op::none) {
                mark_broken(port);
                end_pending(port, ERROR_DEVICE_NOT_CONNECTED);
            }
            continue;
        }
        if (!port->wait_outstanding)
            continue;
        if (fds[k].revents & (POLLHUP | POLLERR | POLLNVAL)) {
            mark_broken(port);
        } else if (fds[k].revents & POLLIN) {
            // Take what the tty holds now, so that the count and the reads
            // that follow make no system call.
            DWORD error = ERROR_SUCCESS;
            posix_cause cause;
            int got = fill_rx(port, error, cause);
            if (got > 0) {
                port->rx_unreported = 0;
                complete_comm_wait(port, port->event_mask & (EV_RXCHAR | EV_RXFLAG));
            } else if (got < 0) {
                // A tty that is readable but cannot be read would make
                // every wait end at once.
                mark_broken(port);
            }
        }
    }
    if (wake >= 0 && (fds[port_count].revents & POLLIN)) {
        uint64_t drained = 0;
        (void)!read(wake, &drained, sizeof drained);
    }
}

// One last look when the time has run out: an event set just then counts.
DWORD last_look(DWORD count, const HANDLE* objects, watched_port* ports)
{
    std::lock_guard<layer_lock> guard(registry_lock());
    bool unused = false;
    nfds_t none = 0;
    long long no_deadline = 0;
    DWORD found = scan_events(count, objects, ports, none, unused, no_deadline);
    return found < count && find_event(objects[found])->signalled.load() ? WAIT_OBJECT_0 + found
                                                                         : WAIT_TIMEOUT;
}

} // namespace

// Caller relies on: blocks until one of the events is signalled, giving the
// lowest position among the signalled ones, or until the timeout
// (WAIT_TIMEOUT); resets none; bytes that arrive for an outstanding comm wait
// signal its event during the wait; never returns early without cause.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL wait_all, DWORD timeout_ms)
{
    if (count == 0 || count > max_wait_objects || !objects || wait_all) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    const bool forever = timeout_ms == INFINITE;
    const long long deadline = monotonic_ns() + (long long)timeout_ms * 1000000LL;
    int wake = wake_descriptor();

    // Each event brings at most a comm wait's port and a transfer's.
    watched_port ports[2 * max_wait_objects];
    pollfd fds[2 * max_wait_objects + 1];
    for (;;) {
        nfds_t port_count = 0;
        bool need_recheck = false;
        long long transfer_deadline_ns = 0;
        nfds_t nfds = 0;
        // Counted as blocked from before the look at the flags until poll
        // returns: a SetEvent in between wakes the poll. Completions that this
        // thread makes itself then write no eventfd.
        blocked_waiters.fetch_add(1);
        {
            std::lock_guard<layer_lock> guard(registry_lock());
            DWORD found =
                scan_events(count, objects, ports, port_count, need_recheck, transfer_deadline_ns);
            if (found != count)
                blocked_waiters.fetch_sub(1);
            if (found == WAIT_FAILED) {
                set_last_error(ERROR_INVALID_HANDLE);
                return WAIT_FAILED;
            }
            if (found < count) {
                // A comm wait completed during the scan signals its event;
                // the next scan takes the lowest signalled position.
                if (!find_event(objects[found])->signalled.load())
                    continue;
                return WAIT_OBJECT_0 + found;
            }
            nfds = poll_set(ports, port_count, wake, fds);
        }

        int ready =
            poll(fds, nfds, poll_slice(forever, deadline, need_recheck, transfer_deadline_ns));
        blocked_waiters.fetch_sub(1);
        if (ready < 0 && errno != EINTR) {
            set_last_error(io_error_code(errno), {"poll()", errno});
            return WAIT_FAILED;
        }
        if (ready > 0)
            serve_ready(ports, port_count, fds, wake);
        else if (ready == 0 && !forever && deadline - monotonic_ns() <= 0)
            return last_look(count, objects, ports);
    }
}
