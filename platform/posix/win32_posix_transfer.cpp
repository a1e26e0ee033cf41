// Reads and writes of a serial port of the POSIX layer: each starts at once,
// moves what the tty takes or the buffer holds, and, when it cannot finish,
// is carried on by GetOverlappedResult up to its time-outs.
#include "platform/posix/win32_posix_internal.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

using namespace qbx3172_posix;

namespace {
constexpr long long no_deadline = 0;

long long deadline_after(DWORD per_byte_ms, DWORD constant_ms, DWORD count)
{
    unsigned long long total = (unsigned long long)per_byte_ms * count + constant_ms;
    if (total == 0)
        return no_deadline;
    return monotonic_ns() + (long long)total * 1000000LL;
}

// One step of a read or write under way: moves what can be moved now.
// Returns true when the operation has ended. Registry lock held.
bool advance_pending(port_object* port)
{
    if (port->pending == pending_op::read) {
        // Reads go through the layer's buffer, and end with what they got.
        if (port->pending_total > 0) {
            if (port->rx_buffered() == 0) {
                DWORD error = ERROR_SUCCESS;
                posix_cause cause;
                int got = fill_rx(port, error, cause);
                if (got < 0) {
                    end_pending(port, error, cause);
                    return true;
                }
                if (got == 0)
                    return false;
            }
            port->pending_done += take_rx(port, port->read_buffer + port->pending_done,
                                          port->pending_total - port->pending_done);
        }
        end_pending(port, ERROR_SUCCESS);
        return true;
    }
    for (;;) {
        DWORD left = port->pending_total - port->pending_done;
        if (left == 0)
            break;
        ssize_t moved = write(port->fd, port->write_buffer + port->pending_done, left);
        if (moved > 0) {
            port->pending_done += (DWORD)moved;
            continue;
        }
        int error = moved == 0 ? EAGAIN : errno;
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK)
            return false;
        DWORD code = io_error_code(error);
        if (code == ERROR_DEVICE_NOT_CONNECTED)
            mark_broken(port);
        end_pending(port, code, {"write()", error});
        return true;
    }
    end_pending(port, ERROR_SUCCESS);
    return true;
}

// Starts a read or write on the port; completes it at once when it can.
BOOL start_transfer(HANDLE handle, pending_op op, BYTE* read_into, const BYTE* write_from,
                    DWORD count, LPDWORD done, LPOVERLAPPED overlapped)
{
    if (done)
        *done = 0;
    locked_port port(handle, overlapped);
    if (!port)
        return FALSE;
    if (!overlapped || (count > 0 && !read_into && !write_from) ||
        port->pending != pending_op::none)
        return refuse(ERROR_INVALID_PARAMETER);

    overlapped->Internal = status_pending;
    overlapped->InternalHigh = 0;
    port->pending = op;
    port->pending_overlapped = overlapped;
    port->read_buffer = read_into;
    port->write_buffer = write_from;
    port->pending_total = count;
    port->pending_done = 0;
    const COMMTIMEOUTS& t = port->timeouts;
    if (op == pending_op::read) {
        // MAXDWORD interval with no totals: return at once with what is there.
        bool no_wait = t.ReadIntervalTimeout == 0xFFFFFFFFu && t.ReadTotalTimeoutMultiplier == 0 &&
                       t.ReadTotalTimeoutConstant == 0;
        port->pending_deadline_ns = no_wait ? -1
                                            : deadline_after(t.ReadTotalTimeoutMultiplier,
                                                             t.ReadTotalTimeoutConstant, count);
    } else {
        port->pending_deadline_ns =
            deadline_after(t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant, count);
    }

    if (!advance_pending(port.get())) {
        if (port->pending_deadline_ns < 0) {
            end_pending(port.get(), ERROR_SUCCESS);
            return TRUE;
        }
        if (event_object* event = find_event(overlapped->hEvent))
            event->transfer_port = handle;
        set_last_error(ERROR_IO_PENDING);
        return FALSE;
    }
    DWORD error = (DWORD)overlapped->Internal;
    if (done)
        *done = (DWORD)overlapped->InternalHigh;
    if (error != ERROR_SUCCESS) {
        set_last_error(error, port->end_cause);
        return FALSE;
    }
    return TRUE;
}

} // namespace

namespace qbx3172_posix {

bool serve_pending(port_object* port)
{
    if (port->pending == pending_op::none || advance_pending(port))
        return true;
    if (port->pending_deadline_ns != no_deadline && monotonic_ns() >= port->pending_deadline_ns) {
        // Time-outs passed: the operation ends with what it moved.
        end_pending(port, ERROR_SUCCESS);
        return true;
    }
    return false;
}

} // namespace qbx3172_posix

// Caller relies on: non-zero with the byte(s) in the buffer (from the
// layer's buffer while it holds bytes, with no system call); zero with
// ERROR_IO_PENDING when none is queued yet (GetOverlappedResult then waits up
// to the read time-outs); the event reset first, signalled on completion.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED overlapped)
{
    return start_transfer(file, pending_op::read, static_cast<BYTE*>(buffer), nullptr, count, done,
                          overlapped);
}

// Caller relies on: non-zero once all bytes are written; zero with
// ERROR_IO_PENDING when the device takes them only in part (GetOverlappedResult
// then waits up to the write time-outs); the event reset first, signalled on
// completion.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED overlapped)
{
    return start_transfer(file, pending_op::write, nullptr, static_cast<const BYTE*>(buffer), count,
                          done, overlapped);
}

// Caller relies on: with wait TRUE, returns only when the read or write under
// way has ended (at the latest when its time-outs pass, then with the bytes
// moved so far); non-zero when it succeeded, with the count.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD done, BOOL wait)
{
    if (!overlapped) {
        set_last_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    for (;;) {
        int fd = -1;
        short want = 0;
        int slice = -1;
        {
            std::lock_guard<layer_lock> guard(registry_lock());
            port_object* port = find_port(file);
            if (!port) {
                set_last_error(ERROR_INVALID_HANDLE);
                return FALSE;
            }
            bool transfer =
                port->pending != pending_op::none && port->pending_overlapped == overlapped;
            bool comm_wait =
                !transfer && port->wait_outstanding && port->wait_overlapped == overlapped;
            if (transfer && serve_pending(port))
                transfer = false;
            if (!transfer && !comm_wait) {
                if (done)
                    *done = (DWORD)overlapped->InternalHigh;
                if (overlapped->Internal != ERROR_SUCCESS) {
                    // The cause of the read or write that ended on this record.
                    set_last_error((DWORD)overlapped->Internal,
                                   port->pending_overlapped == overlapped ? port->end_cause
                                                                          : posix_cause{});
                    return FALSE;
                }
                return TRUE;
            }
            if (!wait) {
                set_last_error(ERROR_IO_INCOMPLETE);
                return FALSE;
            }
            if (comm_wait) {
                HANDLE event = port->wait_event;
                // The event wait polls the port for this comm wait.
                registry_lock().unlock();
                WaitForMultipleObjects(1, &event, FALSE, INFINITE);
                registry_lock().lock();
                continue;
            }
            fd = port->fd;
            want = port->pending == pending_op::read ? POLLIN : POLLOUT;
            if (port->pending_deadline_ns != no_deadline) {
                long long left = port->pending_deadline_ns - monotonic_ns();
                slice = left <= 0 ? 0 : (int)((left + 999999) / 1000000);
            }
        }
        pollfd entry{fd, want, 0};
        if (poll(&entry, 1, slice) < 0 && errno != EINTR) {
            set_last_error(io_error_code(errno), {"poll()", errno});
            return FALSE;
        }
        if (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) {
            std::lock_guard<layer_lock> guard(registry_lock());
            port_object* port = find_port(file);
            if (port && port->pending != pending_op::none &&
                port->pending_overlapped == overlapped) {
                mark_broken(port);
                end_pending(port, ERROR_DEVICE_NOT_CONNECTED);
            }
        }
    }
}

// Caller relies on: every read and write under way on the port, and its
// outstanding comm wait, end at once as cancelled (ERROR_OPERATION_ABORTED,
// their events signalled), so that GetOverlappedResult returns for them
// without waiting; the bytes a write handed to the tty stay there.
BOOL CancelIo(HANDLE file)
{
    std::lock_guard<layer_lock> guard(registry_lock());
    port_object* port = find_port(file); // also one that has gone: what waits on it ends
    if (!port)
        return refuse(ERROR_INVALID_HANDLE);
    if (port->pending != pending_op::none)
        end_pending(port, ERROR_OPERATION_ABORTED);
    cancel_comm_wait(port);
    return TRUE;
}
