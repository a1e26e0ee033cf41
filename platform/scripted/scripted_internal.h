// Shared state of the scripted line: the devices, the objects behind the
// handles, the virtual clock and its arrivals, the records, and the helpers
// every scripted call uses to record itself, fail and signal.
//
// All of it lives in one state object under one recursive mutex; every entry
// point, test-facing or Win32, takes the mutex first.
#ifndef QBX3172_PLATFORM_SCRIPTED_SCRIPTED_INTERNAL_H
#define QBX3172_PLATFORM_SCRIPTED_SCRIPTED_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/scripted/scripted_line.h"

namespace scripted {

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
    DWORD read_after_ms = 0;
    bool writes_pending = false;
    DWORD write_after_ms = 0;
    std::vector<std::string> lost_frames;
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

constexpr uint64_t no_tick = UINT64_MAX;

// A read or write that went pending. It may complete from tick ready on: a
// write then, a read once a byte is queued; either at the latest at the tick
// its total time-out passes.
struct transfer {
    bool under_way = false;
    OVERLAPPED* overlapped = nullptr;
    BYTE* buffer = nullptr; // a read's destination
    std::string bytes;      // a write's frame
    DWORD count = 0;
    uint64_t ready = 0;
    uint64_t deadline = no_tick;
    bool dropped = false;   // a write whose bytes a purge took from the output queue
};

struct port_object {
    int number = 0;
    std::string queue; // delivered bytes, oldest first
    bool wait_outstanding = false;
    DWORD* wait_word = nullptr;
    OVERLAPPED* wait_record = nullptr;
    HANDLE wait_event = nullptr;
    DWORD pending_events = 0; // happened with no wait outstanding, not yet reported
    transfer read;
    transfer write;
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
    unsigned first = 0; // uses first to last fail
    unsigned last = 0;
    DWORD error = 0;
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
    std::vector<completion> completions;
    std::vector<std::string> record_reuses;
    std::map<std::string, std::function<void()>> call_actions;
    std::vector<message_box> boxes;
    std::map<DWORD, std::string> texts;
    std::set<char*> allocated_texts;
    DCB last_built{};
    DWORD text_language = 0;
};

// The one state of the line; never destroyed.
state& st();

using guard = std::lock_guard<std::recursive_mutex>;

// The calling thread's last error, as GetLastError reads it.
extern thread_local DWORD last_error;

// Misuse of the line by a test or the library: the layer aborts, naming it.
[[noreturn]] void misuse(const char* what);

inline uintptr_t id_of(HANDLE h) { return reinterpret_cast<uintptr_t>(h); }
inline HANDLE handle_of(uintptr_t id) { return reinterpret_cast<HANDLE>(id); }
// A handle value never given out before.
uintptr_t new_handle();

// The open port or event behind a handle, or nullptr.
port_object* find_port(HANDLE h);
event_object* find_event(HANDLE h);
// The open port behind a handle; else the recorded call fails with
// ERROR_INVALID_HANDLE and nullptr comes back.
port_object* port_or_fail(HANDLE h, size_t at);
// A call on a port that touches no overlapped record: recorded, then failed
// by its scripted fault or for a handle that is no open port; else the port.
// The caller holds the state's mutex.
port_object* port_call(const char* name, HANDLE h);
device& device_of(const port_object& p);
// The open port of COM<number>, or nullptr.
port_object* open_port_of(int number);

// Records a call; the port column names the COM number when h is a port.
size_t record(const char* name, HANDLE h = nullptr, int number = 0);
// Marks the recorded call as failed with error, as the thread's last error.
void failed(size_t at, DWORD error);
// Whether a scripted fault makes this use of the call fail (then marked failed).
bool faulted(const char* name, size_t at);

// Signals an event, if it is one.
void signal(HANDLE h);
// An overlapped call on an open port starts with its event not signalled,
// whatever then happens. On a handle that is no open port it fails before it
// touches the record, as on Windows. A record, or its event, that serves an
// operation still under way is counted as reused; a second comm wait on the
// wait's own record is no reuse (it is refused, and the exchange relies on that).
void begin_overlapped(port_object& p, OVERLAPPED* o, const char* call);
void end_overlapped(OVERLAPPED* o);

// Bytes reaching the input queue raise the comm events of the port's mask.
void deliver(port_object& p, const std::string& bytes);
// Schedules bytes to reach the port after_ms from now.
void schedule(uintptr_t port, DWORD after_ms, const std::string& bytes);
// Brings the line up to now: delivers the arrivals due and completes the
// transfers that can complete.
void settle();
// The next tick after now at which settle() would change something, else no_tick.
uint64_t next_tick();

// Completes every transfer of the port that can complete now.
void complete_due(port_object& p);
// Ends a transfer under way now: a read with what is queued, a write with its
// frame sent unless dropped; error (e.g. ERROR_OPERATION_ABORTED) ends it
// with nothing moved. Signals its event and records the completion.
void complete(port_object& p, transfer& t, bool is_write, DWORD error = ERROR_SUCCESS);
// Whether the calling thread holds a critical section now.
bool thread_holds_lock();

} // namespace scripted

#endif // QBX3172_PLATFORM_SCRIPTED_SCRIPTED_INTERNAL_H
