// The scripted line: an in-process serial line behind platform/win32.h, for
// tests. Nothing here touches a real device or sleeps.
//
// Time is virtual. timeGetTime reads a millisecond clock that moves only
// inside WaitForMultipleObjects and a GetOverlappedResult that waits (and by
// the box delay below): each wait first delivers every arrival and ends every
// read or write that is due, and when what it waits for has not happened it
// moves the clock to the next such moment within its time-out, or on by the
// whole time-out. A one-second time-out costs no real time.
//
// Each COM port is missing, present or held by another opener. A present port
// has a device: for every frame written to it (every WriteFile) it sends the
// next scripted reply, as chunks of bytes that arrive a given number of
// milliseconds after the write. A chunk is collected in one drain when it
// arrives whole before the next read.
//
// Handles only grow and are never reused; reset() forgets all ports and
// events, so a handle from an earlier case fails with ERROR_INVALID_HANDLE
// instead of reaching a new object. Locks survive reset().
//
// Meant for one thread; the layer's own state is kept under a mutex all the same.
#ifndef QBX3172_PLATFORM_SCRIPTED_SCRIPTED_LINE_H
#define QBX3172_PLATFORM_SCRIPTED_SCRIPTED_LINE_H

#include <stddef.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32.h"

namespace scripted {

// ---- The whole line ----

// Back to a fresh line: clock at 0, every port missing, no scripts, faults,
// records, error texts or hooks. Ports and events of before are forgotten.
void reset();

// ---- The clock ----

// Sets what timeGetTime reads now; the clock runs on from there and wraps
// at 2^32. Scheduled arrivals keep their distance from now.
void set_clock(DWORD now_ms);
// What timeGetTime would read now (not recorded as a call).
DWORD clock();
// Virtual milliseconds that every MessageBoxA lets pass (a user reading the
// box). 0 by default.
void set_box_delay(DWORD ms);
// Runs once, on the caller's thread, while the next MessageBoxA is shown
// (what another thread might do meanwhile, e.g. signal an event).
void on_next_box(std::function<void()> action);

// ---- Ports and devices ----

enum class presence { missing, present, held_by_other };
// COM<number>: missing (CreateFileA fails ERROR_FILE_NOT_FOUND), present,
// or held (ERROR_ACCESS_DENIED). Ports not named are missing.
void set_port(int number, presence state);

// Bytes that arrive after_ms after the frame they answer was written.
struct chunk {
    DWORD after_ms;
    std::string bytes;
};
// One reply: its chunks; an empty reply is silence.
using reply = std::vector<chunk>;

// Shorthands: one chunk; silence.
reply answer(const std::string& bytes, DWORD after_ms = 1);
reply silence();

// The replies to the frames written to the port, in order, counted over
// every opening since reset(). Replaces an earlier script.
void script_replies(int number, const std::vector<reply>& replies);
// The reply to every frame past the script (silence unless set).
void set_default_reply(int number, const reply& r);
// Bytes that are already in the port's input queue now, as if they had just
// arrived: they raise a comm event like any arrival. The port must be open.
void put_waiting(int number, const std::string& bytes);

// Every frame written to the port (one per WriteFile that wrote), in order,
// as the device received it whole.
std::vector<std::string> frames(int number);
size_t frame_count(int number);
// Frames of writes that a purge or CancelIo abandoned or cut, or whose output stalled:
// the device never received them whole and does not answer them.
std::vector<std::string> lost_frames(int number);
// Delivered bytes that wait in the port's input queue.
size_t queued(int number);
// Whether the library holds the port open now.
bool is_open(int number);
// Whether a comm-event wait is outstanding on the open port.
bool wait_outstanding(int number);

// ---- Line state ----

// What GetCommState reads from the port until a SetCommState changes it.
void set_line_state(int number, const DCB& state);
// The line state the last BuildCommDCBA received, before it applied its text.
DCB last_built_from();
// Every line state SetCommState put into force on the port, in order.
std::vector<DCB> applied_states(int number);
// The event mask of the port's last SetCommMask (0 before any).
DWORD comm_mask(int number);
// The time-outs of the port's last SetCommTimeouts.
COMMTIMEOUTS comm_timeouts(int number);

// ---- Hooks for rare port behaviour ----

// The next WaitCommEvent on the port that finds no wait outstanding
// completes at once, whatever the input queue holds.
void complete_next_wait_at_once(int number);
// While on, every overlapped ReadFile on the port goes pending
// (ERROR_IO_PENDING) and completes complete_after_ms later with the bytes then
// queued; on an empty queue with the next byte that arrives, or with none
// once the read's total time-out has passed.
void set_reads_pending(int number, bool on, DWORD complete_after_ms = 0);
// While on, every overlapped WriteFile on the port goes pending and completes
// complete_after_ms later, when its frame reaches the device (the reply is
// timed from then). stalled: the device takes no output, and the write ends
// when its total time-out passes, with no byte written.
void set_writes_pending(int number, bool on, DWORD complete_after_ms = 0);
constexpr DWORD stalled = INFINITE;
// Runs once, on the caller's thread, as the next call named is made, before
// it takes effect (e.g. bytes that arrive while the line is being set up).
void on_next_call(const char* call, std::function<void()> action);

// ---- Faults ----

// The call named (its Win32 name, e.g. "SetCommMask") fails with error at
// its nth use counted from now (1 = the next one); with from_then_on, at
// every use from the nth on. A later fault on the same call replaces it.
// Calls that cannot fail on Windows (void ones, GetLastError, timeGetTime)
// are refused: the layer aborts.
void fail_call(const char* call, unsigned nth, DWORD error, bool from_then_on = false);
// The names fail_call takes, fallible_call_count of them.
extern const char* const fallible_calls[];
extern const size_t fallible_call_count;
// The same, at count uses in a row from the nth on.
void fail_calls(const char* call, unsigned nth, unsigned count, DWORD error);
void clear_faults();
// Sets the calling thread's last error, as a failed call would.
void set_last_error(DWORD error);

// ---- Records ----

struct call_record {
    std::string_view name; // Win32 name of the call (the layer's own constant)
    int port;              // COM number of the port it was made on, else 0
    bool failed;           // it returned failure (any cause)
    DWORD error;           // the last error it set when it failed, else 0
    bool locked;           // the calling thread held a critical section
};
// Every call made into the layer since reset() or clear_calls(), in order.
const std::vector<call_record>& calls();
// The names alone, in order.
std::vector<std::string> call_names();
// How many times the call named was made.
size_t call_count(const char* call);
void clear_calls();

// A read or write that went pending and has ended since reset().
struct completion {
    std::string name; // "ReadFile" or "WriteFile"
    int port;
    DWORD error; // ERROR_OPERATION_ABORTED when a purge or CancelIo abandoned it, else 0
    DWORD count; // bytes moved
    bool locked; // the thread that made the call in which it ended held a critical section
};
const std::vector<completion>& completions();
// The overlapped calls made on a record, or with an event, that served an
// operation still under way (Windows forbids that), by name. A second comm
// wait on the outstanding wait's own record is refused and not counted.
std::vector<std::string> record_reuses();
// The waits refused because nothing could ever end them (a wait for ever on
// events that nothing signals, a GetOverlappedResult on an operation that
// never ends), by call name: on a real platform each would never return.
std::vector<std::string> endless_waits();

struct message_box {
    HWND owner;
    std::string text;
    std::string caption;
    UINT type;
};
// Every MessageBoxA since reset(), in order.
const std::vector<message_box>& boxes();

// The text FormatMessageA gives for the code, in place of the layer's own.
void set_error_text(DWORD error, const std::string& text);
// The layer's own text for the code ("" when it has none and FormatMessageA
// gives nothing).
std::string error_text(DWORD error);
// The language the last FormatMessageA asked for (0 before any).
DWORD last_text_language();

// ---- Resources ----

// Handles (ports and events) that are open now.
size_t live_handles();
// Critical sections set up and not deleted.
size_t live_locks();
// Sum of the depths at which critical sections are held now; 0 = all free.
int lock_depth();
// FormatMessageA texts not yet given back with LocalFree.
size_t outstanding_texts();
// Whether the handle is a known event that is signalled now.
bool is_signalled(HANDLE event);
// Whether the handle is known to the layer and not closed.
bool is_live(HANDLE object);

} // namespace scripted

#endif // QBX3172_PLATFORM_SCRIPTED_SCRIPTED_LINE_H
