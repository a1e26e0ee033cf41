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

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/scripted/scripted_line.h"

namespace scripted {

// Frames in order, kept in one buffer: a fuzzer writes millions of them.
struct frame_list {
    std::string bytes;
    std::vector<size_t> ends;

    void push(const char* frame, size_t count)
    {
        bytes.append(frame, count);
        ends.push_back(bytes.size());
    }
    size_t size() const { return ends.size(); }
    std::vector<std::string> all() const
    {
        std::vector<std::string> frames;
        size_t begin = 0;
        for (size_t end : ends) {
            frames.push_back(bytes.substr(begin, end - begin));
            begin = end;
        }
        return frames;
    }
    void clear()
    {
        bytes.clear();
        ends.clear();
    }
};

struct device {
    presence state = presence::missing;
    // The scripted replies' chunks in one list; reply i is
    // script[i == 0 ? 0 : script_ends[i - 1] .. script_ends[i]).
    std::vector<chunk> script;
    std::vector<size_t> script_ends;
    reply default_reply;
    frame_list frames;
    DCB line = initial_line();
    std::vector<DCB> applied;
    DWORD mask = 0;
    COMMTIMEOUTS timeouts{};
    bool complete_at_once = false;
    bool reads_pending = false;
    DWORD read_after_ms = 0;
    bool writes_pending = false;
    DWORD write_after_ms = 0;
    frame_list lost_frames;
    uintptr_t held_by = 0; // handle of the library's opening, 0 when not open

    // As new, keeping the storage.
    void clear()
    {
        state = presence::missing;
        script.clear();
        script_ends.clear();
        default_reply.clear();
        frames.clear();
        line = initial_line();
        applied.clear();
        mask = 0;
        timeouts = COMMTIMEOUTS{};
        complete_at_once = false;
        reads_pending = false;
        read_after_ms = 0;
        writes_pending = false;
        write_after_ms = 0;
        lost_frames.clear();
        held_by = 0;
    }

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
    bool dropped = false; // a write whose bytes a purge took from the output queue

    void clear()
    {
        under_way = false;
        overlapped = nullptr;
        buffer = nullptr;
        bytes.clear();
        count = 0;
        ready = 0;
        deadline = no_tick;
        dropped = false;
    }
};

struct port_object {
    int number = 0;
    device* dev = nullptr; // COM<number>'s; devices are never erased
    std::string queue;     // delivered bytes, oldest first
    bool wait_outstanding = false;
    DWORD* wait_word = nullptr;
    OVERLAPPED* wait_record = nullptr;
    HANDLE wait_event = nullptr;
    DWORD pending_events = 0; // happened with no wait outstanding, not yet reported
    transfer read;
    transfer write;

    // As new, keeping the storage.
    void clear()
    {
        number = 0;
        dev = nullptr;
        queue.clear();
        wait_outstanding = false;
        wait_word = nullptr;
        wait_record = nullptr;
        wait_event = nullptr;
        pending_events = 0;
        read.clear();
        write.clear();
    }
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
    std::string_view call; // one of the layer's own names of fallible calls
    unsigned first = 0;    // uses first to last fail
    unsigned last = 0;
    DWORD error = 0;
    unsigned uses = 0;
};

// Call names compared by hand: the library's compare goes through memcmp,
// which the fuzzer intercepts and traces, at every call into the line.
inline bool same_name(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

struct name_order {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const
    {
        size_t n = a.size() < b.size() ? a.size() : b.size();
        for (size_t i = 0; i < n; ++i)
            if (a[i] != b[i])
                return (unsigned char)a[i] < (unsigned char)b[i];
        return a.size() < b.size();
    }
};

struct arrival {
    uintptr_t port;
    std::string bytes;
};

// Keeps the nodes of the entries a map loses for the entries it gains later:
// the line's ports, events and arrivals come and go at every opening and
// every reply, and the fuzzer makes millions of them. A node comes back with
// the value its last entry left (its storage kept); the caller sets it.
template <class Map> struct node_pool {
    std::vector<typename Map::node_type> spare;

    // A new entry, after those of an equal key.
    typename Map::iterator add(Map& map, const typename Map::key_type& key)
    {
        if (spare.empty())
            return map.emplace_hint(map.end(), key, typename Map::mapped_type{});
        typename Map::node_type node = std::move(spare.back());
        spare.pop_back();
        node.key() = key;
        return map.insert(map.end(), std::move(node));
    }
    void remove(Map& map, typename Map::iterator entry) { spare.push_back(map.extract(entry)); }
    void remove_all(Map& map)
    {
        while (!map.empty())
            remove(map, map.begin());
    }
};

// The line's one lock, re-entrant. The path every call takes (one thread, no
// contention) is one atomic exchange, where std::recursive_mutex costs two
// library calls: the fuzzer makes billions of calls.
class line_mutex {
public:
    void lock()
    {
        const std::thread::id me = std::this_thread::get_id();
        if (owner.load(std::memory_order_relaxed) == me) {
            ++depth;
            return;
        }
        std::thread::id none;
        while (!owner.compare_exchange_weak(none, me, std::memory_order_acquire)) {
            none = std::thread::id();
            std::this_thread::yield();
        }
        depth = 1;
    }
    void unlock()
    {
        if (--depth == 0)
            owner.store(std::thread::id(), std::memory_order_release);
    }

private:
    std::atomic<std::thread::id> owner{};
    int depth = 0;
};

struct state {
    line_mutex mutex;
    uint64_t ticks = 0; // virtual time since reset, never wraps
    DWORD base = 0;     // timeGetTime = base + ticks, modulo 2^32
    DWORD box_delay = 0;
    std::function<void()> box_action;
    uintptr_t next_handle = 0x10000; // only grows, across resets too
    std::map<int, device> devices;
    std::map<uintptr_t, port_object> ports;
    node_pool<std::map<uintptr_t, port_object>> port_nodes;
    std::map<uintptr_t, event_object> events;
    node_pool<std::map<uintptr_t, event_object>> event_nodes;
    std::map<uintptr_t, lock_object> locks;    // survive reset: the caller owns the memory
    int locks_held = 0;                        // the sum of their depths
    std::multimap<uint64_t, arrival> arrivals; // by due tick, in scheduling order
    node_pool<std::multimap<uint64_t, arrival>> arrival_nodes;
    std::vector<fault> faults; // a few at most, one a call: a list
    std::vector<call_record> calls;
    std::vector<completion> completions;
    std::vector<std::string> record_reuses;
    std::vector<std::string> endless_waits;
    // Looked up by the calls' own names, with no string made per call.
    std::map<std::string, std::function<void()>, name_order> call_actions;
    std::vector<message_box> boxes;
    std::map<DWORD, std::string> texts;
    std::vector<char*> allocated_texts; // a few at most: a list
    DCB last_built{};
    DWORD text_language = 0;
};

// The one state of the line; never destroyed: the library's own static port
// is torn down after everything else and still calls in. Inline: every
// call into the line reads it several times.
inline state& st()
{
    static state* const s = new state;
    return *s;
}

using guard = std::lock_guard<line_mutex>;

// The calling thread's last error, as GetLastError reads it.
extern thread_local DWORD last_error;

// Misuse of the line by a test or the library: the layer aborts, naming it.
[[noreturn]] void misuse(const char* what);

inline uintptr_t id_of(HANDLE h)
{
    return reinterpret_cast<uintptr_t>(h);
}
inline HANDLE handle_of(uintptr_t id)
{
    return reinterpret_cast<HANDLE>(id);
}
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
port_object* port_call(std::string_view name, HANDLE h);
device& device_of(const port_object& p);
// The open port of COM<number>, or nullptr.
port_object* open_port_of(int number);

// Records a call; the port column names the COM number when h is a port.
// The name is the layer's own constant: the record keeps a view of it.
size_t record(std::string_view name, HANDLE h = nullptr, int number = 0);
// Marks the recorded call as failed with error, as the thread's last error.
void failed(size_t at, DWORD error);
// Whether a scripted fault makes this use of the call fail (then marked failed).
bool faulted(std::string_view name, size_t at);

// Signals an event, if it is one.
void signal(HANDLE h);
// An overlapped call on an open port starts with its event not signalled,
// whatever then happens. On a handle that is no open port it fails before it
// touches the record, as on Windows. A record, or its event, that serves an
// operation still under way is counted as reused; a second comm wait on the
// wait's own record is no reuse (it is refused, and the exchange relies on that).
void begin_overlapped(port_object& p, OVERLAPPED* o, const char* call, bool comm_wait = false);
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
