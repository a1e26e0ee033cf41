// serial_port: the one serial port of the library and the request-and-reply
// exchange with the controller on it.
//
// The object runs on the caller's thread and starts none of its own. A failed
// configuration call, comm-event wait, write or read is shown in a modal
// warning box that names the call; the operation then goes on, and the caller
// learns only what the reply buffer or the result of open_port says. The
// results of the event, purge, close and event-mask calls are not looked at.
// Those of the queue query are: a failed one sends the exchange on to its
// wait, and ends a drain as an empty queue does (exchange.cpp).
#ifndef QBX3172_SERIAL_SERIAL_PORT_H
#define QBX3172_SERIAL_SERIAL_PORT_H

#include <stdint.h>

#include "platform/win32.h"
#include "serial/wire.h"

namespace qbx3172 {

// Bytes of the reply buffer; an exchange writes only the first ten of them.
constexpr int reply_size = 100;
constexpr int reply_stored_max = 10;
// The three read time-outs.
constexpr DWORD port_timeout_ms = 1000;
// A write gives up after this long whatever its length, so that one that
// cannot go out (output held off) costs the exchange no more than a silent
// slice, and the time test that follows ends the exchange by its limit.
constexpr DWORD write_timeout_ms = wait_slice_ms;
// The longest the write step waits for a write under way: twice its
// time-out, which ends it long before. Where no time-out is in force (a
// failed SetCommTimeouts) and the output is held off, the write would never
// end; it is cancelled then, as the purge would have, and the exchange runs
// on to its limit.
constexpr DWORD write_wait_limit_ms = 2 * write_timeout_ms;
// The port raises EV_RXFLAG when this character arrives.
constexpr char event_char = 'q';
// Abandons reads and writes under way and empties both queues.
constexpr DWORD purge_all = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;

// Name texts of the watched calls, as the warning box shows them.
namespace failed_call {
constexpr const char* set_comm_timeouts = "SetCommTimeouts()";
constexpr const char* set_comm_mask = "SetCommMask()";
constexpr const char* get_comm_state = "GetCommState()";
constexpr const char* build_comm_dcb = "BuildCommDCB()";
constexpr const char* set_comm_state = "SetCommState()";
constexpr const char* wait_comm_event = "WaitCommEvent()";
constexpr const char* write_file = "WriteFile()";
constexpr const char* read_file = "ReadFile()";
constexpr const char* read_file_result = "GetOverlappedResults() in ReadFile()";
} // namespace failed_call

constexpr const char* warning_caption = "Application Error";
constexpr const char* warning_format =
    "WARNING:  %s Failed with the following error: \n%s\nPort: %d\n";
constexpr int warning_size = 200;

class serial_port {
public:
    serial_port();
    virtual ~serial_port();
    serial_port(const serial_port&) = delete;
    serial_port& operator=(const serial_port&) = delete;

    // Opens COM<port_number> for exclusive overlapped use and configures its
    // line; closes a port still held first. Yields 1 when the device was
    // opened, also when a configuration call then failed (that call is shown
    // in the warning box and the rest of the configuration is skipped), and 0
    // when it cannot be opened, without a warning.
    int32_t open_port(int32_t port_number, int32_t baud_rate, char parity, int32_t data_bits,
                      int32_t stop_bits, DWORD event_mask, DWORD write_capacity);

    // Closes the port held, if any, and forgets its handle. Nothing else changes.
    void close_port();

    // Shows the warning box for a failed call, with the calling thread's last
    // error and the port number of the last opening.
    void report_failure(const char* call_name);

    // Time limit of the exchanges that follow.
    void set_reply_limit(DWORD limit_ms);

    // Sends count bytes as one request and collects the reply; returns the
    // reply buffer, whose position 0 tells the outcome. The exchange ends at
    // a status letter ("E", "O", "R", "T"), at an eleventh byte without one
    // (position 0 becomes "V"), or at the first test after the limit has
    // passed ("TIMEOUT" in positions 0 to 6, also over a reply that came in
    // that last pass). A later byte of the same drain is stored from position
    // 0 again. Only bytes read after the request was written make the reply:
    // the drain drops what it reads before. Without a write buffer (no
    // opening yet, or its allocation failed) it gives "TIMEOUT" at once.
    // count is at most the write capacity of the last opening.
    const uint8_t* transact(const uint8_t* bytes, DWORD count);

private:
    void start_request(const uint8_t* bytes, DWORD count);
    void await_reply();
    void write_request();
    void receive_chars();
    void mark_timeout();
    void release_events();

    DWORD write_length;
    HANDLE handle;
    uint8_t reply[reply_size];
    bool awaiting_reply;
    // The write step has handed this exchange's request to the port.
    bool request_written;
    CRITICAL_SECTION lock;
    HANDLE write_event;
    HANDLE shutdown_event;
    HANDLE wait_events[3];
    // The comm-event waits' record; its event stands at position 1 of the wait.
    OVERLAPPED overlapped;
    // The record of reads and writes, with an event of its own: a comm wait
    // can still be outstanding on the other one, and Windows lets no record
    // serve two operations at once.
    OVERLAPPED transfer;
    COMMTIMEOUTS timeouts;
    DCB line_state;
    int32_t port_number;
    uint8_t* write_buffer;
    DWORD event_mask;
    DWORD write_capacity;
    int32_t reply_pos;
    DWORD reply_limit_ms;
    DWORD comm_events;
    bool lock_set_up;

    friend struct serial_port_view;
};

// Read-only view of the object's state, for tests and the fuzzer.
struct serial_port_view {
    static const uint8_t* reply(const serial_port& p) { return p.reply; }
    static int32_t reply_pos(const serial_port& p) { return p.reply_pos; }
    static DWORD reply_limit_ms(const serial_port& p) { return p.reply_limit_ms; }
    static int32_t port_number(const serial_port& p) { return p.port_number; }
    static HANDLE handle(const serial_port& p) { return p.handle; }
    static const HANDLE* wait_events(const serial_port& p) { return p.wait_events; }
    static HANDLE transfer_event(const serial_port& p) { return p.transfer.hEvent; }
    static const uint8_t* write_buffer(const serial_port& p) { return p.write_buffer; }
    static DWORD write_capacity(const serial_port& p) { return p.write_capacity; }
    static DWORD event_mask(const serial_port& p) { return p.event_mask; }
    static const DCB& line_state(const serial_port& p) { return p.line_state; }
    static const COMMTIMEOUTS& timeouts(const serial_port& p) { return p.timeouts; }
};

// The library's single port.
extern serial_port the_port;

} // namespace qbx3172

#endif // QBX3172_SERIAL_SERIAL_PORT_H
