// The scripted line behind platform/win32.h: ports, events, locks, clock and
// warning box, all in process memory.
#include "platform/scripted/scripted_line.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace scripted {
namespace {

// FormatMessageA's code for "no text for this message number".
constexpr DWORD error_no_text = 317;

struct device {
    presence state = presence::missing;
    std::vector<reply> script;
    reply default_reply;
    std::vector<std::string> frames;
    DCB line = initial_line();
    std::vector<DCB> applied;
    DWORD mask = 0;
    COMMTIMEOUTS timeouts{};
    bool complete_at_once = false;
    bool reads_pending = false;
    uintptr_t held_by = 0; // handle of the library's opening, 0 when not open

    // A line state unlike the one the library asks for, so that a test sees
    // which members the library changed.
    static DCB initial_line()
    {
        DCB d{};
        d.DCBlength = sizeof(DCB);
        d.BaudRate = 9600;
        d.fBinary = 1;
        d.fParity = 1;
        d.fRtsControl = RTS_CONTROL_DISABLE;
        d.ByteSize = 7;
        d.Parity = EVENPARITY;
        d.StopBits = TWOSTOPBITS;
        d.EvtChar = 0;
        return d;
    }
};

struct pending_read {
    OVERLAPPED* overlapped = nullptr;
    BYTE* buffer = nullptr;
    DWORD count = 0;
    bool aborted = false;
};

struct port_object {
    int number = 0;
    std::string queue; // delivered bytes, oldest first
    bool wait_outstanding = false;
    DWORD* wait_word = nullptr;
    HANDLE wait_event = nullptr;
    DWORD pending_events = 0; // happened with no wait outstanding, not yet reported
    bool read_under_way = false;
    pending_read read;
    DWORD last_done = 0;
};

struct event_object {
    bool signalled = false;
    bool manual_reset = true;
};

struct lock_object {
    int depth = 0;
    std::thread::id owner;
};

struct fault {
    unsigned nth = 0;
    DWORD error = 0;
    bool from_then_on = false;
    unsigned uses = 0;
};

struct arrival {
    uintptr_t port;
    std::string bytes;
};

struct state {
    std::recursive_mutex mutex;
    uint64_t ticks = 0; // virtual time since reset, never wraps
    DWORD base = 0;     // timeGetTime = base + ticks, modulo 2^32
    DWORD box_delay = 0;
    std::function<void()> box_action;
    uintptr_t next_handle = 0x10000; // only grows, across resets too
    std::map<int, device> devices;
    std::map<uintptr_t, port_object> ports;
    std::map<uintptr_t, event_object> events;
    std::map<uintptr_t, lock_object> locks; // survive reset: the caller owns the memory
    std::multimap<uint64_t, arrival> arrivals; // by due tick, in scheduling order
    std::map<std::string, fault> faults;
    std::vector<call_record> calls;
    std::vector<message_box> boxes;
    std::map<DWORD, std::string> texts;
    std::set<char*> allocated_texts;
    DCB last_built{};
};

state& st()
{
    // Never destroyed: the library's own static port is torn down after
    // everything else and still calls in.
    static state* s = new state;
    return *s;
}

thread_local DWORD last_error = ERROR_SUCCESS;

using guard = std::lock_guard<std::recursive_mutex>;

const char* const fallible_calls[] = {
    "CreateFileA", "CloseHandle", "SetCommTimeouts", "SetCommMask", "GetCommMask",
    "GetCommState", "BuildCommDCBA", "SetCommState", "PurgeComm", "WaitCommEvent",
    "ClearCommError", "ReadFile", "WriteFile", "GetOverlappedResult", "CreateEventA",
    "SetEvent", "ResetEvent", "WaitForMultipleObjects", "FormatMessageA", "LocalFree",
    "MessageBoxA",
};

[[noreturn]] void misuse(const char* what)
{
    fprintf(stderr, "scripted line: %s\n", what);
    abort();
}

uintptr_t id_of(HANDLE h) { return reinterpret_cast<uintptr_t>(h); }
HANDLE handle_of(uintptr_t id) { return reinterpret_cast<HANDLE>(id); }

port_object* find_port(HANDLE h)
{
    auto it = st().ports.find(id_of(h));
    return it == st().ports.end() ? nullptr : &it->second;
}

event_object* find_event(HANDLE h)
{
    auto it = st().events.find(id_of(h));
    return it == st().events.end() ? nullptr : &it->second;
}

// Records a call; the port column names the COM number when h is a port.
size_t record(const char* name, HANDLE h = nullptr, int number = 0)
{
    if (port_object* p = find_port(h))
        number = p->number;
    st().calls.push_back({name, number, false, 0});
    return st().calls.size() - 1;
}

// Marks the recorded call as failed with error, as the thread's last error.
void failed(size_t at, DWORD error)
{
    st().calls[at].failed = true;
    st().calls[at].error = error;
    last_error = error;
}

// Whether a scripted fault makes this use of the call fail.
bool faulted(const char* name, size_t at)
{
    auto it = st().faults.find(name);
    if (it == st().faults.end())
        return false;
    fault& f = it->second;
    ++f.uses;
    if (f.uses == f.nth || (f.from_then_on && f.uses >= f.nth)) {
        failed(at, f.error);
        return true;
    }
    return false;
}

void signal(HANDLE h)
{
    if (event_object* e = find_event(h))
        e->signalled = true;
}

// An overlapped call on an open port starts with its event not signalled,
// whatever then happens. On a handle that is no open port it fails before it
// touches the record, as on Windows.
void begin_overlapped(OVERLAPPED* o)
{
    if (!o)
        return;
    if (event_object* e = find_event(o->hEvent))
        e->signalled = false;
}

void end_overlapped(OVERLAPPED* o)
{
    if (o)
        signal(o->hEvent);
}

device& device_of(const port_object& p) { return st().devices[p.number]; }

// Bytes reaching the input queue raise the comm events of the port's mask.
void deliver(port_object& p, const std::string& bytes)
{
    if (bytes.empty())
        return;
    p.queue += bytes;
    // EV_RXFLAG for the event character of the line state in force.
    DWORD happened = EV_RXCHAR;
    if (bytes.find(device_of(p).line.EvtChar) != std::string::npos)
        happened |= EV_RXFLAG;
    happened &= device_of(p).mask;
    if (!happened)
        return;
    if (p.wait_outstanding) {
        *p.wait_word = happened;
        p.wait_outstanding = false;
        signal(p.wait_event);
    } else {
        p.pending_events |= happened;
    }
}

void deliver_due()
{
    state& s = st();
    while (!s.arrivals.empty() && s.arrivals.begin()->first <= s.ticks) {
        arrival a = s.arrivals.begin()->second;
        s.arrivals.erase(s.arrivals.begin());
        auto it = s.ports.find(a.port);
        if (it != s.ports.end())
            deliver(it->second, a.bytes);
    }
}

DWORD take_bytes(port_object& p, BYTE* buffer, DWORD count)
{
    DWORD n = count < p.queue.size() ? count : (DWORD)p.queue.size();
    if (n)
        memcpy(buffer, p.queue.data(), n);
    p.queue.erase(0, n);
    p.last_done = n;
    return n;
}

const std::map<DWORD, std::string>& own_texts()
{
    static const std::map<DWORD, std::string> texts = {
        {ERROR_FILE_NOT_FOUND, "There is no such port.\r\n"},
        {ERROR_ACCESS_DENIED, "The port is held by another opener.\r\n"},
        {ERROR_INVALID_HANDLE, "The handle does not name an open object.\r\n"},
        {ERROR_NOT_ENOUGH_MEMORY, "There is not enough memory for this request.\r\n"},
        {ERROR_GEN_FAILURE, "The device did not do what was asked.\r\n"},
        {ERROR_INVALID_PARAMETER, "The request does not fit the object's present state.\r\n"},
        {ERROR_OPERATION_ABORTED, "The request was abandoned.\r\n"},
        {ERROR_IO_PENDING, "The request is under way.\r\n"},
        {ERROR_DEVICE_NOT_CONNECTED, "The device is not connected.\r\n"},
    };
    return texts;
}

port_object* port_or_fail(HANDLE h, size_t at)
{
    port_object* p = find_port(h);
    if (!p)
        failed(at, ERROR_INVALID_HANDLE);
    return p;
}

} // namespace

// ---- Test-facing interface ----

void reset()
{
    guard g(st().mutex);
    state& s = st();
    s.ticks = 0;
    s.base = 0;
    s.box_delay = 0;
    s.box_action = nullptr;
    s.devices.clear();
    s.ports.clear();
    s.events.clear();
    s.arrivals.clear();
    s.faults.clear();
    s.calls.clear();
    s.boxes.clear();
    s.texts.clear();
    for (char* t : s.allocated_texts)
        free(t);
    s.allocated_texts.clear();
    s.last_built = DCB{};
    last_error = ERROR_SUCCESS;
}

void set_clock(DWORD now_ms)
{
    guard g(st().mutex);
    st().base = (DWORD)(now_ms - (DWORD)st().ticks);
}

DWORD clock()
{
    guard g(st().mutex);
    return (DWORD)(st().base + st().ticks);
}

void set_box_delay(DWORD ms)
{
    guard g(st().mutex);
    st().box_delay = ms;
}

void on_next_box(std::function<void()> action)
{
    guard g(st().mutex);
    st().box_action = std::move(action);
}

void set_port(int number, presence state_)
{
    guard g(st().mutex);
    st().devices[number].state = state_;
}

reply answer(const std::string& bytes, DWORD after_ms)
{
    return reply{chunk{after_ms, bytes}};
}

reply silence()
{
    return reply{};
}

void script_replies(int number, const std::vector<reply>& replies)
{
    guard g(st().mutex);
    st().devices[number].script = replies;
}

void set_default_reply(int number, const reply& r)
{
    guard g(st().mutex);
    st().devices[number].default_reply = r;
}

void put_waiting(int number, const std::string& bytes)
{
    guard g(st().mutex);
    device& d = st().devices[number];
    auto it = st().ports.find(d.held_by);
    if (it == st().ports.end())
        misuse("put_waiting on a port that is not open");
    deliver(it->second, bytes);
}

std::vector<std::string> frames(int number)
{
    guard g(st().mutex);
    return st().devices[number].frames;
}

size_t frame_count(int number)
{
    guard g(st().mutex);
    return st().devices[number].frames.size();
}

size_t queued(int number)
{
    guard g(st().mutex);
    auto it = st().ports.find(st().devices[number].held_by);
    return it == st().ports.end() ? 0 : it->second.queue.size();
}

bool is_open(int number)
{
    guard g(st().mutex);
    return st().devices[number].held_by != 0;
}

bool wait_outstanding(int number)
{
    guard g(st().mutex);
    auto it = st().ports.find(st().devices[number].held_by);
    return it != st().ports.end() && it->second.wait_outstanding;
}

void set_line_state(int number, const DCB& line)
{
    guard g(st().mutex);
    st().devices[number].line = line;
}

DCB last_built_from()
{
    guard g(st().mutex);
    return st().last_built;
}

std::vector<DCB> applied_states(int number)
{
    guard g(st().mutex);
    return st().devices[number].applied;
}

DWORD comm_mask(int number)
{
    guard g(st().mutex);
    return st().devices[number].mask;
}

COMMTIMEOUTS comm_timeouts(int number)
{
    guard g(st().mutex);
    return st().devices[number].timeouts;
}

void complete_next_wait_at_once(int number)
{
    guard g(st().mutex);
    st().devices[number].complete_at_once = true;
}

void set_reads_pending(int number, bool on)
{
    guard g(st().mutex);
    st().devices[number].reads_pending = on;
}

void fail_call(const char* call, unsigned nth, DWORD error, bool from_then_on)
{
    guard g(st().mutex);
    bool known = false;
    for (const char* name : fallible_calls)
        known = known || strcmp(name, call) == 0;
    if (!known || nth == 0)
        misuse("fail_call: no such fallible call, or nth 0");
    st().faults[call] = fault{nth, error, from_then_on, 0};
}

void clear_faults()
{
    guard g(st().mutex);
    st().faults.clear();
}

void set_last_error(DWORD error)
{
    last_error = error;
}

const std::vector<call_record>& calls()
{
    return st().calls;
}

std::vector<std::string> call_names()
{
    guard g(st().mutex);
    std::vector<std::string> names;
    for (const call_record& c : st().calls)
        names.push_back(c.name);
    return names;
}

size_t call_count(const char* call)
{
    guard g(st().mutex);
    size_t n = 0;
    for (const call_record& c : st().calls)
        n += c.name == call;
    return n;
}

void clear_calls()
{
    guard g(st().mutex);
    st().calls.clear();
}

const std::vector<message_box>& boxes()
{
    return st().boxes;
}

void set_error_text(DWORD error, const std::string& text)
{
    guard g(st().mutex);
    st().texts[error] = text;
}

std::string error_text(DWORD error)
{
    guard g(st().mutex);
    auto custom = st().texts.find(error);
    if (custom != st().texts.end())
        return custom->second;
    auto own = own_texts().find(error);
    return own == own_texts().end() ? std::string() : own->second;
}

size_t live_handles()
{
    guard g(st().mutex);
    return st().ports.size() + st().events.size();
}

size_t live_locks()
{
    guard g(st().mutex);
    return st().locks.size();
}

int lock_depth()
{
    guard g(st().mutex);
    int depth = 0;
    for (const auto& l : st().locks)
        depth += l.second.depth;
    return depth;
}

size_t outstanding_texts()
{
    guard g(st().mutex);
    return st().allocated_texts.size();
}

bool is_signalled(HANDLE event)
{
    guard g(st().mutex);
    event_object* e = find_event(event);
    return e && e->signalled;
}

bool is_live(HANDLE object)
{
    guard g(st().mutex);
    return find_event(object) || find_port(object);
}

} // namespace scripted

// ---- The Win32 subset ----

using namespace scripted;

// A handle to the existing port, exclusive to this opener, or
// INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND / ERROR_ACCESS_DENIED.
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share_mode, LPSECURITY_ATTRIBUTES,
                   DWORD disposition, DWORD flags, HANDLE)
{
    guard g(st().mutex);
    int number = 0;
    int consumed = 0;
    bool is_com = name && sscanf(name, "COM%d%n", &number, &consumed) == 1 &&
                  name[consumed] == '\0';
    size_t at = record("CreateFileA", nullptr, is_com ? number : 0);
    if (faulted("CreateFileA", at))
        return INVALID_HANDLE_VALUE;
    if (disposition != OPEN_EXISTING || access != (GENERIC_READ | GENERIC_WRITE) ||
        !(flags & FILE_FLAG_OVERLAPPED)) {
        failed(at, ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    auto it = is_com ? st().devices.find(number) : st().devices.end();
    if (it == st().devices.end() || it->second.state == presence::missing) {
        failed(at, ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    device& d = it->second;
    // Share mode 0 or not, a port has one opener at a time.
    (void)share_mode;
    if (d.state == presence::held_by_other || d.held_by != 0) {
        failed(at, ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    uintptr_t id = st().next_handle += 4;
    st().ports[id].number = number;
    d.held_by = id;
    return handle_of(id);
}

// The port is closed and free to be opened again (an outstanding comm-event
// wait ends without its event); an event is gone. Unknown: ERROR_INVALID_HANDLE.
BOOL CloseHandle(HANDLE object)
{
    guard g(st().mutex);
    size_t at = record("CloseHandle", object);
    if (faulted("CloseHandle", at))
        return FALSE;
    if (port_object* p = find_port(object)) {
        st().devices[p->number].held_by = 0;
        st().ports.erase(id_of(object));
        return TRUE;
    }
    if (st().events.erase(id_of(object)))
        return TRUE;
    failed(at, ERROR_INVALID_HANDLE);
    return FALSE;
}

// Non-zero once the port's time-outs are the ones given.
BOOL SetCommTimeouts(HANDLE port, LPCOMMTIMEOUTS timeouts)
{
    guard g(st().mutex);
    size_t at = record("SetCommTimeouts", port);
    if (faulted("SetCommTimeouts", at))
        return FALSE;
    port_object* p = port_or_fail(port, at);
    if (!p)
        return FALSE;
    device_of(*p).timeouts = *timeouts;
    return TRUE;
}

// Non-zero once the port raises exactly the comm events of the mask; a wait
// outstanding ends with no event, as on Windows.
BOOL SetCommMask(HANDLE port, DWORD event_mask)
{
    guard g(st().mutex);
    size_t at = record("SetCommMask", port);
    if (faulted("SetCommMask", at))
        return FALSE;
    port_object* p = port_or_fail(port, at);
    if (!p)
        return FALSE;
    device_of(*p).mask = event_mask;
    if (p->wait_outstanding) {
        *p->wait_word = 0;
        p->wait_outstanding = false;
        signal(p->wait_event);
    }
    return TRUE;
}

// The mask the port watches (not the events that happened).
BOOL GetCommMask(HANDLE port, LPDWORD event_mask)
{
    guard g(st().mutex);
    size_t at = record("GetCommMask", port);
    if (faulted("GetCommMask", at))
        return FALSE;
    port_object* p = port_or_fail(port, at);
    if (!p)
        return FALSE;
    *event_mask = device_of(*p).mask;
    return TRUE;
}

// line_state filled with the port's present line state.
BOOL GetCommState(HANDLE port, LPDCB line_state)
{
    guard g(st().mutex);
    size_t at = record("GetCommState", port);
    if (faulted("GetCommState", at))
        return FALSE;
    port_object* p = port_or_fail(port, at);
    if (!p)
        return FALSE;
    *line_state = device_of(*p).line;
    return TRUE;
}

// Baud rate, parity, data bits and stop bits set from
// "baud=%d parity=%c data=%d stop=%d"; every other member kept. A text that
// does not read so: ERROR_INVALID_PARAMETER, line_state untouched.
BOOL BuildCommDCBA(LPCSTR settings, LPDCB line_state)
{
    guard g(st().mutex);
    size_t at = record("BuildCommDCBA");
    if (faulted("BuildCommDCBA", at))
        return FALSE;
    st().last_built = *line_state;
    int baud = 0, data = 0, stop = 0, consumed = 0;
    char parity = 0;
    bool read = settings &&
                sscanf(settings, "baud=%d parity=%c data=%d stop=%d%n", &baud, &parity,
                       &data, &stop, &consumed) == 4 &&
                settings[consumed] == '\0';
    const char* letters = "NOEMS";
    const char* letter = read && parity ? strchr(letters, parity & ~0x20) : nullptr;
    if (!read || baud <= 0 || !letter || data < 5 || data > 8 || (stop != 1 && stop != 2)) {
        failed(at, ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    line_state->BaudRate = (DWORD)baud;
    line_state->Parity = (BYTE)(letter - letters); // NOPARITY .. SPACEPARITY
    line_state->ByteSize = (BYTE)data;
    line_state->StopBits = stop == 1 ? ONESTOPBIT : TWOSTOPBITS;
    return TRUE;
}

// The port runs with line_state (recorded as applied).
BOOL SetCommState(HANDLE port, LPDCB line_state)
{
    guard g(st().mutex);
    size_t at = record("SetCommState", port);
    if (faulted("SetCommState", at))
        return FALSE;
    port_object* p = port_or_fail(port, at);
    if (!p)
        return FALSE;
    device_of(*p).line = *line_state;
    device_of(*p).applied.push_back(*line_state);
    return TRUE;
}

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
        st().arrivals.emplace(st().ticks + c.after_ms, arrival{id_of(file), c.bytes});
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

// A new event with a handle never used before; NULL only by a fault.
HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initially_signalled, LPCSTR)
{
    guard g(st().mutex);
    size_t at = record("CreateEventA");
    if (faulted("CreateEventA", at))
        return nullptr;
    uintptr_t id = st().next_handle += 4;
    st().events[id] = event_object{initially_signalled != FALSE, manual_reset != FALSE};
    return handle_of(id);
}

// The event is signalled and stays so until reset.
BOOL SetEvent(HANDLE event)
{
    guard g(st().mutex);
    size_t at = record("SetEvent");
    if (faulted("SetEvent", at))
        return FALSE;
    event_object* e = find_event(event);
    if (!e) {
        failed(at, ERROR_INVALID_HANDLE);
        return FALSE;
    }
    e->signalled = true;
    return TRUE;
}

// The event is no longer signalled.
BOOL ResetEvent(HANDLE event)
{
    guard g(st().mutex);
    size_t at = record("ResetEvent");
    if (faulted("ResetEvent", at))
        return FALSE;
    event_object* e = find_event(event);
    if (!e) {
        failed(at, ERROR_INVALID_HANDLE);
        return FALSE;
    }
    e->signalled = false;
    return TRUE;
}

// WAIT_OBJECT_0 + the lowest signalled position (manual-reset events stay
// signalled), or WAIT_TIMEOUT after the clock has moved by timeout_ms;
// arrivals due meanwhile are delivered. WAIT_FAILED on an unknown handle.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL wait_all, DWORD timeout_ms)
{
    guard g(st().mutex);
    state& s = st();
    size_t at = record("WaitForMultipleObjects");
    if (faulted("WaitForMultipleObjects", at))
        return WAIT_FAILED;
    if (count == 0 || count > 64 || !objects) {
        failed(at, ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    for (DWORD i = 0; i < count; ++i) {
        if (!find_event(objects[i])) {
            failed(at, ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    const uint64_t deadline = s.ticks + timeout_ms;
    for (;;) {
        deliver_due();
        DWORD signalled = 0;
        DWORD lowest = count;
        for (DWORD i = 0; i < count; ++i) {
            if (find_event(objects[i])->signalled) {
                ++signalled;
                if (lowest == count)
                    lowest = i;
            }
        }
        if (wait_all ? signalled == count : signalled > 0) {
            for (DWORD i = 0; i < count; ++i) {
                event_object* e = find_event(objects[i]);
                if (!e->manual_reset && (wait_all || i == lowest))
                    e->signalled = false;
            }
            return WAIT_OBJECT_0 + (wait_all ? 0 : lowest);
        }
        bool next_in_time = !s.arrivals.empty() &&
                            (timeout_ms == INFINITE || s.arrivals.begin()->first <= deadline);
        if (next_in_time) {
            if (s.arrivals.begin()->first > s.ticks)
                s.ticks = s.arrivals.begin()->first;
            continue;
        }
        // Nothing else can signal on one thread: an endless wait would hang.
        if (timeout_ms == INFINITE) {
            failed(at, ERROR_INVALID_PARAMETER);
            return WAIT_FAILED;
        }
        s.ticks = deadline;
        return WAIT_TIMEOUT;
    }
}

// The lock can be taken; its memory stays the caller's.
void InitializeCriticalSection(LPCRITICAL_SECTION lock)
{
    guard g(st().mutex);
    record("InitializeCriticalSection");
    uintptr_t id = st().next_handle += 4;
    st().locks[id] = lock_object{};
    lock->layer_state = reinterpret_cast<void*>(id);
}

namespace {
lock_object& lock_of(LPCRITICAL_SECTION lock)
{
    auto it = st().locks.find(reinterpret_cast<uintptr_t>(lock ? lock->layer_state : nullptr));
    if (it == st().locks.end())
        misuse("a critical section that was never set up or was deleted");
    return it->second;
}
} // namespace

// Taken, re-entrantly for the holder. Another thread would block for ever on
// this one-thread line: the layer aborts instead.
void EnterCriticalSection(LPCRITICAL_SECTION lock)
{
    guard g(st().mutex);
    record("EnterCriticalSection");
    lock_object& l = lock_of(lock);
    if (l.depth > 0 && l.owner != std::this_thread::get_id())
        misuse("a critical section held by another thread");
    l.owner = std::this_thread::get_id();
    ++l.depth;
}

// Released once; releasing what this thread does not hold is a fault of the caller.
void LeaveCriticalSection(LPCRITICAL_SECTION lock)
{
    guard g(st().mutex);
    record("LeaveCriticalSection");
    lock_object& l = lock_of(lock);
    if (l.depth == 0 || l.owner != std::this_thread::get_id())
        misuse("a critical section released that this thread does not hold");
    --l.depth;
}

// Gone; it must be free.
void DeleteCriticalSection(LPCRITICAL_SECTION lock)
{
    guard g(st().mutex);
    record("DeleteCriticalSection");
    if (lock_of(lock).depth != 0)
        misuse("a critical section deleted while held");
    st().locks.erase(reinterpret_cast<uintptr_t>(lock->layer_state));
    lock->layer_state = nullptr;
}

// What the calling thread's last failed call set.
DWORD GetLastError(void)
{
    guard g(st().mutex);
    record("GetLastError");
    return last_error;
}

// With ALLOCATE_BUFFER | FROM_SYSTEM: the text for the code in storage for
// LocalFree, its length as result; 0 when the layer has no text for the code.
DWORD FormatMessageA(DWORD flags, LPCVOID, DWORD message_id, DWORD, LPSTR buffer, DWORD, void*)
{
    guard g(st().mutex);
    size_t at = record("FormatMessageA");
    if (faulted("FormatMessageA", at))
        return 0;
    if (flags != (FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM) || !buffer) {
        failed(at, ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string text = error_text(message_id);
    if (text.empty()) {
        failed(at, error_no_text);
        return 0;
    }
    char* copy = static_cast<char*>(malloc(text.size() + 1));
    if (!copy) {
        failed(at, ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    memcpy(copy, text.c_str(), text.size() + 1);
    st().allocated_texts.insert(copy);
    *reinterpret_cast<char**>(buffer) = copy;
    return (DWORD)text.size();
}

// NULL once a text of FormatMessageA is released; anything else comes back
// unreleased with ERROR_INVALID_HANDLE.
HLOCAL LocalFree(HLOCAL memory)
{
    guard g(st().mutex);
    size_t at = record("LocalFree");
    if (faulted("LocalFree", at))
        return memory;
    if (!memory)
        return nullptr;
    char* text = static_cast<char*>(memory);
    if (!st().allocated_texts.erase(text)) {
        failed(at, ERROR_INVALID_HANDLE);
        return memory;
    }
    free(text);
    return nullptr;
}

// Recorded, "dismissed" at once after the box delay; 1 (OK).
int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type)
{
    guard g(st().mutex);
    size_t at = record("MessageBoxA");
    if (faulted("MessageBoxA", at))
        return 0;
    st().boxes.push_back({owner, text ? text : "", caption ? caption : "", type});
    st().ticks += st().box_delay;
    std::function<void()> action = std::move(st().box_action);
    st().box_action = nullptr;
    if (action)
        action();
    return 1;
}

// The virtual clock, 32 bits wide, wrapping to 0.
DWORD timeGetTime(void)
{
    guard g(st().mutex);
    record("timeGetTime");
    return (DWORD)(st().base + st().ticks);
}
