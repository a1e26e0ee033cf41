// Scripted port I/O: purges, comm-event waits, queue queries, reads and
// writes with their overlapped results.
#include "platform/scripted/scripted_internal.h"

#include <string.h>

namespace scripted {

DWORD take_bytes(port_object& p, BYTE* buffer, DWORD count)
{
    DWORD n = count < p.queue.size() ? count : (DWORD)p.queue.size();
    if (n)
        memcpy(buffer, p.queue.data(), n);
    p.queue.erase(0, n);
    p.last_done = n;
    return n;
}

} // namespace scripted

using namespace scripted;

// Input queue emptied (RXCLEAR), a read under way abandoned (RXABORT); an
// outstanding comm-event wait stays outstanding. Bytes not yet arrived still come.
BOOL PurgeComm(HANDLE port, DWORD flags)
{
    guard g(st().mutex);
    size_t at = record("PurgeComm", port);
    if (faulted("PurgeComm", at))
        return FALSE;
    port_object* p = port_or_fail(port, at);
    if (!p)
        return FALSE;
    if (flags & PURGE_RXCLEAR)
        p->queue.clear();
    if ((flags & PURGE_RXABORT) && p->read_under_way)
        p->read.aborted = true;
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
    begin_overlapped(overlapped);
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
    p->wait_event = overlapped->hEvent;
    failed(at, ERROR_IO_PENDING);
    return FALSE;
}

// cbInQue: the bytes delivered and not yet read; no error bits.
BOOL ClearCommError(HANDLE port, LPDWORD errors, LPCOMSTAT status)
{
    guard g(st().mutex);
    size_t at = record("ClearCommError", port);
    if (faulted("ClearCommError", at))
        return FALSE;
    port_object* p = port_or_fail(port, at);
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
// set to go pending, GetOverlappedResult then takes the bytes.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED overlapped)
{
    guard g(st().mutex);
    size_t at = record("ReadFile", file);
    if (done)
        *done = 0;
    port_object* p = port_or_fail(file, at);
    if (!p)
        return FALSE;
    begin_overlapped(overlapped);
    if (faulted("ReadFile", at))
        return FALSE;
    if (device_of(*p).reads_pending && overlapped) {
        p->read_under_way = true;
        p->read = pending_read{overlapped, static_cast<BYTE*>(buffer), count, false};
        failed(at, ERROR_IO_PENDING);
        return FALSE;
    }
    DWORD n = take_bytes(*p, static_cast<BYTE*>(buffer), count);
    if (done)
        *done = n;
    end_overlapped(overlapped);
    return TRUE;
}

// TRUE once all count bytes are written (recorded as one frame); the device's
// next reply is scheduled from now.
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD done, LPOVERLAPPED overlapped)
{
    guard g(st().mutex);
    size_t at = record("WriteFile", file);
    if (done)
        *done = 0;
    port_object* p = port_or_fail(file, at);
    if (!p)
        return FALSE;
    begin_overlapped(overlapped);
    if (faulted("WriteFile", at))
        return FALSE;
    device& d = device_of(*p);
    size_t index = d.frames.size();
    d.frames.emplace_back(static_cast<const char*>(buffer), count);
    const reply& r = index < d.script.size() ? d.script[index] : d.default_reply;
    for (const chunk& c : r)
        schedule(id_of(file), c.after_ms, c.bytes);
    p->last_done = count;
    if (done)
        *done = count;
    end_overlapped(overlapped);
    return TRUE;
}

// Returns when the read or write under way has ended: TRUE with its count;
// FALSE with ERROR_OPERATION_ABORTED for a read that a purge abandoned.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD done, BOOL)
{
    guard g(st().mutex);
    size_t at = record("GetOverlappedResult", file);
    if (faulted("GetOverlappedResult", at))
        return FALSE;
    port_object* p = port_or_fail(file, at);
    if (!p)
        return FALSE;
    DWORD n = p->last_done;
    if (p->read_under_way && p->read.overlapped == overlapped) {
        p->read_under_way = false;
        end_overlapped(overlapped);
        if (p->read.aborted) {
            p->last_done = 0;
            if (done)
                *done = 0;
            failed(at, ERROR_OPERATION_ABORTED);
            return FALSE;
        }
        n = take_bytes(*p, p->read.buffer, p->read.count);
    }
    if (done)
        *done = n;
    return TRUE;
}
