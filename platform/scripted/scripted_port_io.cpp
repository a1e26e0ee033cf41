// Scripted port I/O: purges, comm-event waits, queue queries, reads and
// writes with their overlapped results.
#include "platform/scripted/scripted_internal.h"

#include <string.h>

namespace scripted {

namespace {

// The overlapped record's result words, as GetOverlappedResult reads them.
void set_result(OVERLAPPED* o, DWORD error, DWORD count)
{
    o->Internal = error;
    o->InternalHigh = count;
}

DWORD take_bytes(port_object& p, BYTE* buffer, DWORD count)
{
    DWORD n = count < p.queue.size() ? count : (DWORD)p.queue.size();
    if (n)
        memcpy(buffer, p.queue.data(), n);
    p.queue.erase(0, n);
    return n;
}

// The frame reaches the device whole: recorded, and its reply timed from now.
void send_frame(port_object& p, const char* frame, size_t count)
{
    device& d = device_of(p);
    size_t index = d.frames.size();
    d.frames.push(frame, count);
    const chunk* first = d.default_reply.data();
    const chunk* last = first + d.default_reply.size();
    if (index < d.script_ends.size()) {
        first = d.script.data() + (index == 0 ? 0 : d.script_ends[index - 1]);
        last = d.script.data() + d.script_ends[index];
    }
    for (const chunk* c = first; c != last; ++c)
        schedule(d.held_by, c->after_ms, c->bytes);
}

// The tick at which a total time-out of multiplier * count + constant passes,
// counted from now; none when both are 0.
uint64_t time_out_tick(DWORD multiplier, DWORD constant, DWORD count)
{
    if (multiplier == 0 && constant == 0)
        return no_tick;
    return st().ticks + (uint64_t)multiplier * count + constant;
}

// The transfer goes pending, to end after_ms from now (never when stalled),
// or by its total time-out; the call then fails with ERROR_IO_PENDING.
BOOL go_pending(transfer& t, OVERLAPPED* o, DWORD count, DWORD after_ms, DWORD multiplier,
                DWORD constant, size_t at)
{
    t.under_way = true;
    t.overlapped = o;
    t.count = count;
    t.dropped = false;
    t.ready = after_ms == stalled ? no_tick : st().ticks + after_ms;
    t.deadline = time_out_tick(multiplier, constant, count);
    set_result(o, ERROR_IO_PENDING, 0);
    failed(at, ERROR_IO_PENDING);
    return FALSE;
}

// A read or write that ended at once, with n bytes moved.
BOOL done_at_once(OVERLAPPED* o, LPDWORD done, DWORD n)
{
    if (done)
        *done = n;
    if (o) {
        set_result(o, ERROR_SUCCESS, n);
        end_overlapped(o);
    }
    return TRUE;
}

} // namespace

void complete(port_object& p, transfer& t, bool is_write, DWORD error)
{
    DWORD n = 0;
    if (error == ERROR_SUCCESS && !is_write) {
        n = take_bytes(p, t.buffer, t.count);
    } else if (is_write) {
        bool timed_out = st().ticks < t.ready;
        if (error != ERROR_SUCCESS || t.dropped || timed_out)
            device_of(p).lost_frames.push(t.bytes.data(), t.bytes.size());
        else
            send_frame(p, t.bytes.data(), t.bytes.size());
        n = error == ERROR_SUCCESS && !timed_out ? t.count : 0;
    }
    t.under_way = false;
    set_result(t.overlapped, error, n);
    end_overlapped(t.overlapped);
    st().completions.push_back(
        {is_write ? "WriteFile" : "ReadFile", p.number, error, n, thread_holds_lock()});
}

void complete_due(port_object& p)
{
    const uint64_t now = st().ticks;
    if (p.read.under_way && now >= p.read.ready && (!p.queue.empty() || now >= p.read.deadline))
        complete(p, p.read, false);
    if (p.write.under_way && (now >= p.write.ready || now >= p.write.deadline))
        complete(p, p.write, true);
}

} // namespace scripted

using namespace scripted;

// RXCLEAR: the input queue emptied. RXABORT: a read under way ends at once
// with ERROR_OPERATION_ABORTED, nothing read. TXABORT: a write under way ends
// so, its frame never received whole. TXCLEAR: the bytes of a write under way
// leave the output queue, so the device never receives its frame whole; the
// write still ends in its time. An outstanding comm-event wait stays
// outstanding; bytes not yet arrived still come.
BOOL PurgeComm(HANDLE port, DWORD flags)
{
    guard g(st().mutex);
    port_object* p = port_call("PurgeComm", port);
    if (!p)
        return FALSE;
    if ((flags & PURGE_RXABORT) && p->read.under_way)
        complete(*p, p->read, false, ERROR_OPERATION_ABORTED);
    if (flags & PURGE_RXCLEAR)
        p->queue.clear();
    if ((flags & PURGE_TXCLEAR) && p->write.under_way)
        p->write.dropped = true;
    if ((flags & PURGE_TXABORT) && p->write.under_way)
        complete(*p, p->write, true, ERROR_OPERATION_ABORTED);
    return TRUE;
}

// TRUE: an event had already happened, written into events, the event of
// overlapped signalled. FALSE with ERROR_IO_PENDING: outstanding until bytes
// arrive. FALSE with ERROR_INVALID_PARAMETER: one is outstanding already.
BOOL WaitCommEvent(HANDLE port, LPDWORD events, LPOVERLAPPED overlapped)
{
    guard g(st().mutex);
    size_t at = record("WaitCommEvent", port);
    port_object* p = port_or_fail(port, at);
    if (!p)
        return FALSE;
    begin_overlapped(*p, overlapped, "WaitCommEvent", true);
    if (faulted("WaitCommEvent", at))
        return FALSE;
    if (p->wait_outstanding || !overlapped || !events) {
        failed(at, ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    device& d = device_of(*p);
    if (d.complete_at_once) {
        d.complete_at_once = false;
        *events = EV_RXCHAR & d.mask;
        end_overlapped(overlapped);
        return TRUE;
    }
    if (p->pending_events) {
        *events = p->pending_events;
        p->pending_events = 0;
        end_overlapped(overlapped);
        return TRUE;
    }
    p->wait_outstanding = true;
    p->wait_word = events;
    p->wait_record = overlapped;
    p->wait_event = overlapped->hEvent;
    failed(at, ERROR_IO_PENDING);
    return FALSE;
}

// cbInQue: the bytes delivered and not yet read; no error bits.
BOOL ClearCommError(HANDLE port, LPDWORD errors, LPCOMSTAT status)
{
    guard g(st().mutex);
    port_object* p = port_call("ClearCommError", port);
    if (!p)
        return FALSE;
    if (errors)
        *errors = 0;
    if (status) {
        status->cbInQue = (DWORD)p->queue.size();
        status->cbOutQue = 0;
    }
    return TRUE;
}

// TRUE with up to count queued bytes in buffer (0 when the queue is empty, as
// when the read time-outs run out); FALSE with ERROR_IO_PENDING when reads are
// set to go pending: the read then ends on its own, later (see
// set_reads_pending), and GetOverlappedResult gives its bytes.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED overlapped)
{
    guard g(st().mutex);
    size_t at = record("ReadFile", file);
    if (done)
        *done = 0;
    port_object* p = port_or_fail(file, at);
    if (!p)
        return FALSE;
    begin_overlapped(*p, overlapped, "ReadFile");
    if (faulted("ReadFile", at))
        return FALSE;
    const device& d = device_of(*p);
    if (d.reads_pending && overlapped) {
        p->read.buffer = static_cast<BYTE*>(buffer);
        return go_pending(p->read, overlapped, count, d.read_after_ms,
                          d.timeouts.ReadTotalTimeoutMultiplier,
                          d.timeouts.ReadTotalTimeoutConstant, at);
    }
    return done_at_once(overlapped, done, take_bytes(*p, static_cast<BYTE*>(buffer), count));
}

// TRUE once all count bytes have reached the device (recorded as one frame,
// its reply timed from then); FALSE with ERROR_IO_PENDING when writes are set
// to go pending: the write then ends on its own, later (see
// set_writes_pending), and GetOverlappedResult gives its count.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED overlapped)
{
    guard g(st().mutex);
    size_t at = record("WriteFile", file);
    if (done)
        *done = 0;
    port_object* p = port_or_fail(file, at);
    if (!p)
        return FALSE;
    begin_overlapped(*p, overlapped, "WriteFile");
    if (faulted("WriteFile", at))
        return FALSE;
    const device& d = device_of(*p);
    const char* bytes = static_cast<const char*>(buffer);
    if (d.writes_pending && overlapped) {
        p->write.bytes.assign(bytes, count);
        return go_pending(p->write, overlapped, count, d.write_after_ms,
                          d.timeouts.WriteTotalTimeoutMultiplier,
                          d.timeouts.WriteTotalTimeoutConstant, at);
    }
    send_frame(*p, bytes, count);
    return done_at_once(overlapped, done, count);
}

// TRUE with the count of the read or write last made on the record, once it
// has ended: with wait, it returns only then, the clock running meanwhile;
// without, on one still under way, FALSE with ERROR_IO_INCOMPLETE. FALSE with
// ERROR_OPERATION_ABORTED for one that a purge abandoned. A scripted fault
// ends the operation with its error.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD done, BOOL wait)
{
    guard g(st().mutex);
    size_t at = record("GetOverlappedResult", file);
    port_object* p = find_port(file);
    auto under_way = [&] {
        return (p->read.under_way && p->read.overlapped == overlapped) ||
               (p->write.under_way && p->write.overlapped == overlapped);
    };
    if (faulted("GetOverlappedResult", at)) {
        // The failure it reports is the operation's: it has ended so.
        if (p && overlapped && under_way()) {
            bool is_write = p->write.under_way && p->write.overlapped == overlapped;
            complete(*p, is_write ? p->write : p->read, is_write, last_error);
        }
        return FALSE;
    }
    if (!p) {
        failed(at, ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!overlapped) {
        failed(at, ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    settle();
    while (under_way()) {
        if (!wait) {
            failed(at, ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        // Nothing else can end it on one thread: an endless wait would hang.
        uint64_t next = next_tick();
        if (next == no_tick) {
            st().endless_waits.push_back("GetOverlappedResult");
            failed(at, ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        st().ticks = next;
        settle();
    }
    if (done)
        *done = (DWORD)overlapped->InternalHigh;
    if (overlapped->Internal != ERROR_SUCCESS) {
        failed(at, (DWORD)overlapped->Internal);
        return FALSE;
    }
    return TRUE;
}

// Every read and write under way on the port ends at once, cancelled
// (ERROR_OPERATION_ABORTED, its frame never received whole), and so does its
// outstanding comm wait (its event signalled, no events written); bytes not
// yet arrived still come.
BOOL CancelIo(HANDLE file)
{
    guard g(st().mutex);
    port_object* p = port_call("CancelIo", file);
    if (!p)
        return FALSE;
    if (p->read.under_way)
        complete(*p, p->read, false, ERROR_OPERATION_ABORTED);
    if (p->write.under_way)
        complete(*p, p->write, true, ERROR_OPERATION_ABORTED);
    if (p->wait_outstanding) {
        p->wait_outstanding = false;
        signal(p->wait_event);
    }
    return TRUE;
}
