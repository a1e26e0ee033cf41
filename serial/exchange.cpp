// The request-and-reply exchange: write one request and collect the
// controller's reply under a time limit, on the caller's thread.
#include "serial/serial_port.h"

#include <string.h>

namespace qbx3172 {

namespace {
constexpr uint8_t overflow_mark = 'V';
constexpr char timeout_mark[] = {'T', 'I', 'M', 'E', 'O', 'U', 'T'};
static_assert(timeout_mark[0] == status_letter::t,
              "a time-out reads as a \"T\" from the controller");
static_assert(!is_status_letter(overflow_mark), "an overflow is no status letter");

enum wait_position : DWORD { shutdown_position = 0, comm_position = 1, write_position = 2 };
} // namespace

void serial_port::set_reply_limit(DWORD limit_ms)
{
    reply_limit_ms = limit_ms;
}

const uint8_t* serial_port::transact(const uint8_t* bytes, DWORD count)
{
    // No write buffer (no opening yet, or its allocation failed): a link that
    // is not there answers as a silent one would, at once.
    if (!write_buffer || !lock_set_up) {
        reply_pos = 0;
        mark_timeout();
        return reply;
    }
    // On a closed port every overlapped call fails before it resets the event
    // that the aborted comm wait left signalled; the wait would report it on
    // every pass and never get to the write.
    if (!handle)
        ResetEvent(overlapped.hEvent);
    start_request(bytes, count);
    await_reply();
    return reply;
}

void serial_port::start_request(const uint8_t* bytes, DWORD count)
{
    awaiting_reply = true;
    request_written = false;
    reply_pos = 0;
    memcpy(write_buffer, bytes, count);
    write_length = count;
    SetEvent(write_event);
}

void serial_port::mark_timeout()
{
    memcpy(reply, timeout_mark, sizeof timeout_mark);
}

void serial_port::await_reply()
{
    const DWORD start = timeGetTime();
    while (awaiting_reply) {
        if (WaitCommEvent(handle, &comm_events, &overlapped)) {
            // An event that had already happened: look at the queue first.
            // A failed query goes on to the wait, so that the pass still
            // blocks and the limit is still tested.
            DWORD errors = 0;
            COMSTAT status{};
            if (ClearCommError(handle, &errors, &status) && status.cbInQue == 0)
                continue;
        } else {
            DWORD error = GetLastError();
            // 87: a wait from an earlier pass is still outstanding.
            if (error != ERROR_INVALID_PARAMETER && error != ERROR_IO_PENDING)
                report_failure(failed_call::wait_comm_event);
        }

        switch (WaitForMultipleObjects(3, wait_events, FALSE, wait_slice_ms)) {
        case WAIT_OBJECT_0 + shutdown_position:
            close_port();
            break;
        case WAIT_OBJECT_0 + comm_position: {
            DWORD mask = 0;
            GetCommMask(handle, &mask);
            if (mask & EV_RXCHAR)
                receive_chars();
            break;
        }
        case WAIT_OBJECT_0 + write_position:
            write_request();
            break;
        default:
            break;
        }

        // Also after a drain that has just ended the exchange: a reply that
        // completes in the pass in which the limit passes counts as a time-out.
        if ((DWORD)(timeGetTime() - start) > reply_limit_ms) {
            mark_timeout();
            awaiting_reply = false;
        }
    }
}

void serial_port::write_request()
{
    // One request yields at most one write.
    ResetEvent(write_event);
    EnterCriticalSection(&lock);
    transfer.Offset = 0;
    transfer.OffsetHigh = 0;
    // The request goes out on an empty input queue.
    PurgeComm(handle, purge_all);
    DWORD written = 0;
    if (WriteFile(handle, write_buffer, write_length, &written, &transfer)) {
        request_written = true;
    } else if (GetLastError() == ERROR_IO_PENDING) {
        // Bounded: a write that no time-out ends would hold the caller for
        // ever. Cancelled, it ends at once; its result is not looked at.
        if (WaitForMultipleObjects(1, &transfer.hEvent, FALSE, write_wait_limit_ms) !=
            WAIT_OBJECT_0)
            CancelIo(handle);
        GetOverlappedResult(handle, &transfer, &written, TRUE);
        request_written = true;
    } else {
        report_failure(failed_call::write_file);
    }
    LeaveCriticalSection(&lock);
}

void serial_port::receive_chars()
{
    DWORD errors = 0;
    COMSTAT status{};
    EnterCriticalSection(&lock);
    // A failed query counts as an empty queue.
    BOOL queried = ClearCommError(handle, &errors, &status);
    LeaveCriticalSection(&lock);
    if (!queried || status.cbInQue == 0)
        return;

    // The drain empties the queue whether or not the exchange has ended. A
    // failed read does not end it, so a letter behind one is still taken;
    // three in a row do: a device whose reads keep failing while it reports
    // queued bytes must not hold the caller.
    constexpr int max_failed_reads = 3;
    int failed_reads = 0;
    for (;;) {
        uint8_t byte = 0;
        DWORD got = 0;
        bool delivered = false;
        EnterCriticalSection(&lock);
        if (ReadFile(handle, &byte, 1, &got, &transfer)) {
            delivered = got == 1;
        } else if (GetLastError() == ERROR_IO_PENDING) {
            if (GetOverlappedResult(handle, &transfer, &got, TRUE))
                delivered = got == 1;
            else
                report_failure(failed_call::read_file_result);
        } else {
            report_failure(failed_call::read_file);
        }
        LeaveCriticalSection(&lock);

        // A byte read before the request went out cannot answer it (a second
        // letter, a glitch, the tail of an earlier reply): it is dropped.
        if (delivered && request_written) {
            // The overflow test comes before the letter test.
            if (reply_pos >= reply_stored_max) {
                reply[0] = overflow_mark;
                reply_pos = 0;
                awaiting_reply = false;
            } else {
                reply[reply_pos++] = byte;
            }
            if (is_status_letter(byte)) {
                awaiting_reply = false;
                reply_pos = 0;
            }
        }

        failed_reads = delivered ? 0 : failed_reads + 1;
        EnterCriticalSection(&lock);
        queried = ClearCommError(handle, &errors, &status);
        LeaveCriticalSection(&lock);
        if (failed_reads == max_failed_reads || !queried || status.cbInQue == 0)
            return;
    }
}

} // namespace qbx3172
