// libFuzzer target: the five exports on the scripted line, driven by the
// fuzzer's bytes. The bytes choose the clock, which ports exist, what each
// device answers and when, which reads and writes go under way and for how
// long, which platform calls fail with which code, the system texts, and the
// host's calls in order. After every call the invariants that a host, the
// controller and the platform rely on are checked; a broken one aborts,
// which libFuzzer reports as a crash with the input that caused it.
// spin_clock aborts a call that does not end.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "interface/driver.h"
#include "interface/qbx3172.h"
#include "platform/scripted/scripted_line.h"
#include "serial/serial_port.h"
#include "tests/support/spin_clock.h"
#include "tests/support/wire_oracle.h"

using qbx3172::serial_port_view;
using qbx3172::the_port;

namespace {

// Aborts with the calls that the host call made so far, the last 60 of them.
[[noreturn]] void broken(const char* what, const std::string& detail = "")
{
    const std::vector<scripted::call_record>& calls = scripted::calls();
    for (size_t i = calls.size() > 60 ? calls.size() - 60 : 0; i < calls.size(); ++i)
        fprintf(stderr, "  %.*s port %d%s %u\n", (int)calls[i].name.size(), calls[i].name.data(),
                calls[i].port, calls[i].failed ? " failed" : "", (unsigned)calls[i].error);
    fprintf(stderr, "invariant broken: %s %s\n", what, detail.c_str());
    abort();
}

// Positions 10..99 of the reply buffer hold this from start-up on; no
// exchange may change them.
uint8_t canary(int position)
{
    return (uint8_t)(0xA5 ^ position);
}

// The scripted layer's fallible calls but CancelIo: on the port's own open
// handle, from the thread that started the write, Windows has no way for it
// to fail, and a line on which it fails with the write still under way is a
// platform that cannot exist (nothing could end that write, nor free its
// record for the next).
const std::vector<const char*> fallible = [] {
    std::vector<const char*> calls;
    for (size_t i = 0; i < scripted::fallible_call_count; ++i)
        if (strcmp(scripted::fallible_calls[i], "CancelIo") != 0)
            calls.push_back(scripted::fallible_calls[i]);
    return calls;
}();

const DWORD error_codes[] = {
    ERROR_FILE_NOT_FOUND,
    ERROR_ACCESS_DENIED,
    ERROR_INVALID_HANDLE,
    ERROR_NOT_ENOUGH_MEMORY,
    ERROR_GEN_FAILURE,
    ERROR_INVALID_PARAMETER,
    ERROR_OPERATION_ABORTED,
    ERROR_IO_PENDING,
    ERROR_DEVICE_NOT_CONNECTED,
    121,
    /* ERROR_SEM_TIMEOUT */ 1117,
    /* ERROR_IO_DEVICE */ 12345, /* no text */
};

const char* const call_names[] = {
    qbx3172::failed_call::set_comm_timeouts, qbx3172::failed_call::set_comm_mask,
    qbx3172::failed_call::get_comm_state,    qbx3172::failed_call::build_comm_dcb,
    qbx3172::failed_call::set_comm_state,    qbx3172::failed_call::wait_comm_event,
    qbx3172::failed_call::write_file,        qbx3172::failed_call::read_file,
    qbx3172::failed_call::read_file_result,
};

// Reply bytes lean towards the bytes that mean something to the exchange.
uint8_t reply_byte(FuzzedDataProvider& in)
{
    static const char meaningful[] = "REOTVq";
    uint8_t pick = in.ConsumeIntegral<uint8_t>();
    if (pick < 160)
        return (uint8_t)meaningful[pick % 6];
    return in.ConsumeIntegral<uint8_t>();
}

// A port's script of n replies, in storage kept from run to run: no reply
// is freed, so that a run allocates no more than it frees (libFuzzer runs
// such a run again, looking for a leak) and reuses what earlier runs made.
std::vector<scripted::reply>& script_storage(size_t n)
{
    static std::vector<scripted::reply> script;
    static std::vector<scripted::reply> spare;
    while (script.size() > n) {
        spare.push_back(std::move(script.back()));
        script.pop_back();
    }
    while (script.size() < n) {
        if (spare.empty()) {
            script.emplace_back();
        } else {
            script.push_back(std::move(spare.back()));
            spare.pop_back();
        }
    }
    return script;
}

// Filled in place: the storage of the runs before is used again.
void make_reply(FuzzedDataProvider& in, scripted::reply& r)
{
    r.resize(in.ConsumeIntegralInRange(0, 3));
    for (scripted::chunk& ch : r) {
        // Up to a little past the longer limit, so that late replies happen.
        ch.after_ms = in.ConsumeIntegralInRange<DWORD>(0, 1600);
        ch.bytes.clear();
        int n = in.ConsumeIntegralInRange(0, 14);
        for (int i = 0; i < n; ++i)
            ch.bytes += (char)reply_byte(in);
    }
}

// How long a read or write under way takes: at once, within the limits, past
// them; a write also never (the device takes no output): only its time-out
// ends it, and where a failed SetCommTimeouts left none, the driver's own
// bound on the write step.
DWORD under_way_ms(FuzzedDataProvider& in, bool may_stall)
{
    if (may_stall && in.ConsumeIntegralInRange(0, 7) == 0)
        return in.ConsumeBool() ? scripted::stalled : 10000;
    return in.ConsumeIntegralInRange<DWORD>(0, 1600);
}

// Reads, or writes, on the port go under way from now on, or no longer.
void set_under_way(FuzzedDataProvider& in, int port)
{
    bool on = in.ConsumeIntegralInRange(0, 3) != 0;
    if (in.ConsumeBool())
        scripted::set_reads_pending(port, on, under_way_ms(in, false));
    else
        scripted::set_writes_pending(port, on, under_way_ms(in, true));
}

// What the faults of one run allow to outlive it: a failed LocalFree leaves
// the text with the platform, a failed CloseHandle leaves the object open.
// Those leaks are the platform's, not the driver's.
struct run_faults {
    bool texts_may_leak = false;
    bool handles_may_leak = false;
};

void add_fault(FuzzedDataProvider& in, run_faults& run)
{
    const char* call = fallible[in.ConsumeIntegralInRange<size_t>(0, fallible.size() - 1)];
    unsigned nth = in.ConsumeIntegralInRange(1u, 40u);
    DWORD error = in.PickValueInArray(error_codes);
    // A read that the platform calls under way is under way: a pending read
    // is scripted with set_reads_pending, which takes its byte when it ends.
    // A faulted ReadFile that only says 997 would end later without taking
    // a byte, a platform that cannot exist.
    if (error == ERROR_IO_PENDING && strcmp(call, "ReadFile") == 0)
        error = ERROR_GEN_FAILURE;
    bool from_then_on = in.ConsumeBool();
    run.texts_may_leak = run.texts_may_leak || strcmp(call, "LocalFree") == 0;
    run.handles_may_leak = run.handles_may_leak || strcmp(call, "CloseHandle") == 0;
    scripted::fail_call(call, nth, error, from_then_on);
}

// The head of a warning that names the call.
std::vector<std::string> warning_heads()
{
    std::vector<std::string> heads;
    for (const char* name : call_names)
        heads.push_back(qbx3172_test::warning_head(name));
    return heads;
}

void check_warnings(size_t& seen)
{
    static const std::vector<std::string> heads = warning_heads();
    const std::vector<scripted::message_box>& boxes = scripted::boxes();
    for (; seen < boxes.size(); ++seen) {
        const scripted::message_box& b = boxes[seen];
        if (b.text.size() > 199)
            broken("warning longer than 199 characters:", b.text);
        if (b.caption != qbx3172_test::oracle_warning_caption || b.type != (MB_OK | MB_ICONERROR) ||
            b.owner)
            broken("warning box caption, type or owner:", b.caption);
        // A text cut at 199 characters may end inside the head only if
        // the name were that long; none is.
        bool named = false;
        for (const std::string& head : heads)
            named = named || b.text.compare(0, head.size(), head) == 0;
        if (!named)
            broken("warning names no watched call:", b.text);
    }
}

// Reads and writes under way: never two operations on one overlapped record
// or its event at once, and each ends inside the lock that the driver holds
// around it.
void check_transfers(size_t& seen)
{
    std::vector<std::string> reuses = scripted::record_reuses();
    if (!reuses.empty())
        broken("an overlapped record or its event served two operations at once:", reuses[0]);
    // The line refuses a wait that nothing can end; a real platform never returns from it.
    std::vector<std::string> endless = scripted::endless_waits();
    if (!endless.empty())
        broken("a call waited for what nothing could end:", endless[0]);
    const std::vector<scripted::completion>& done = scripted::completions();
    for (; seen < done.size(); ++seen)
        if (!done[seen].locked)
            broken("an operation under way ended outside the lock:", done[seen].name);
}

enum host_call { call_initial, call_set_light, call_get_light, call_reset, call_close };

// What the checks after each call have seen of the records so far.
struct seen_so_far {
    size_t boxes = 0;
    size_t completions = 0;
};

void check_after(host_call call, int32_t result, const uint8_t* values, seen_so_far& seen,
                 bool texts_may_leak)
{
    bool allowed = false;
    switch (call) {
    case call_initial:
        allowed = result == 0 || result == 9 || result == 10;
        break;
    case call_set_light:
        allowed = result >= 0 && result <= 4;
        break;
    default:
        allowed = result == 0;
        break;
    }
    if (!allowed)
        broken("result not allowed for the call:",
               std::to_string(call) + " -> " + std::to_string(result));

    int32_t pos = serial_port_view::reply_pos(the_port);
    if (pos < 0 || pos > 10)
        broken("reply_pos out of 0..10:", std::to_string(pos));
    const uint8_t* reply = serial_port_view::reply(the_port);
    for (int i = 10; i < qbx3172::reply_size; ++i)
        if (reply[i] != canary(i))
            broken("reply written past position 9 at", std::to_string(i));

    int32_t ready = qbx3172::link_ready;
    if (ready != 0 && ready != 1)
        broken("link_ready not 0 or 1:", std::to_string(ready));
    // What each call leaves in the flag.
    if ((call == call_initial && ready != (result == 0)) || (call == call_reset && ready != 1) ||
        (call == call_close && ready != 0) || (call == call_set_light && result == 1 && ready != 0))
        broken("link_ready after call", std::to_string(call) + " -> " + std::to_string(result));
    if (call == call_set_light && result == 0 &&
        memcmp(qbx3172::last_values, values, qbx3172::light_count) != 0)
        broken("accepted set not kept in last_values");

    check_warnings(seen.boxes);
    check_transfers(seen.completions);
    if (scripted::lock_depth() != 0)
        broken("lock held between calls:", std::to_string(scripted::lock_depth()));
    if (!texts_may_leak && scripted::outstanding_texts() != 0)
        broken("system text not released");
}

// Every run starts from the same driver state: no port held, link not armed,
// probe limit 100 ms, and a line that knows nothing of earlier runs.
void fresh_start()
{
    qbx3172_close();
    scripted::reset();
    if (qbx3172_initial(0) != qbx3172_result_no_port)
        broken("probe on an empty line");
    scripted::reset();
    spin_clock::restart();
}

// The pending-I/O paths of the exchange that the run reached, by their ends:
// a write or a read under way whose result came or failed, and a comm wait
// left under way. Printed at exit ("fuzz: pending paths: ..."); run.sh holds
// each to a floor, so that a run that no longer reaches them fails.
struct pending_paths {
    unsigned long long write_done = 0, write_failed = 0, read_done = 0, read_failed = 0,
                       wait_under_way = 0;

    // What one host call's platform calls reached.
    void add(const std::vector<scripted::call_record>& calls)
    {
        enum { none, write, read } under_way[5] = {};
        for (const scripted::call_record& c : calls) {
            if (c.port < 0 || c.port > 4)
                continue;
            bool pending = c.failed && c.error == ERROR_IO_PENDING;
            if (c.name == "WriteFile" && pending) {
                under_way[c.port] = write;
            } else if (c.name == "ReadFile" && pending) {
                under_way[c.port] = read;
            } else if (c.name == "WaitCommEvent" && pending) {
                ++wait_under_way;
            } else if (c.name == "GetOverlappedResult" && under_way[c.port] != none) {
                unsigned long long& end = under_way[c.port] == write
                                              ? (c.failed ? write_failed : write_done)
                                              : (c.failed ? read_failed : read_done);
                ++end;
                under_way[c.port] = none;
            }
        }
    }
};
pending_paths reached;

void print_pending_paths()
{
    fprintf(stderr,
            "fuzz: pending paths: write done %llu, write failed %llu, read done %llu, read failed "
            "%llu, "
            "comm wait under way %llu\n",
            reached.write_done, reached.write_failed, reached.read_done, reached.read_failed,
            reached.wait_under_way);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    atexit(print_pending_paths);
    // The buffer is the_port's own; only the fuzzer writes these positions.
    uint8_t* reply = const_cast<uint8_t*>(serial_port_view::reply(the_port));
    for (int i = 10; i < qbx3172::reply_size; ++i)
        reply[i] = canary(i);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fresh_start();
    FuzzedDataProvider in(data, size);
    run_faults run;
    seen_so_far seen;

    scripted::set_clock(in.ConsumeIntegral<DWORD>());
    scripted::set_box_delay(in.ConsumeBool() ? in.ConsumeIntegralInRange<DWORD>(0, 1500) : 0);
    for (int port = 1; port <= 4; ++port) {
        uint8_t kind = in.ConsumeIntegralInRange(0, 3);
        scripted::set_port(port, kind == 0   ? scripted::presence::missing
                                 : kind == 1 ? scripted::presence::held_by_other
                                             : scripted::presence::present);
        if (kind < 2)
            continue;
        static scripted::reply default_reply; // kept, as the script is
        std::vector<scripted::reply>& script = script_storage(in.ConsumeIntegralInRange(0, 8));
        for (scripted::reply& r : script)
            make_reply(in, r);
        scripted::script_replies(port, script);
        make_reply(in, default_reply);
        scripted::set_default_reply(port, default_reply);
        if (in.ConsumeBool())
            scripted::set_reads_pending(port, true, under_way_ms(in, false));
        if (in.ConsumeBool())
            scripted::set_writes_pending(port, true, under_way_ms(in, true));
        if (in.ConsumeBool())
            scripted::complete_next_wait_at_once(port);
    }
    int texts = in.ConsumeIntegralInRange(0, 2);
    for (int i = 0; i < texts; ++i) {
        DWORD code = in.PickValueInArray(error_codes);
        scripted::set_error_text(code, std::string(in.ConsumeIntegralInRange(0, 300), 'x'));
    }
    int faults = in.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < faults; ++i)
        add_fault(in, run);

    int host_calls = in.ConsumeIntegralInRange(1, 12);
    for (int i = 0; i < host_calls && in.remaining_bytes() > 0; ++i) {
        // Between calls: stale bytes, a new fault, a wait completing at once,
        // reads or writes going under way or no longer.
        switch (in.ConsumeIntegralInRange(0, 7)) {
        case 0: {
            int port = in.ConsumeIntegralInRange(1, 4);
            if (scripted::is_open(port)) {
                std::string bytes;
                int n = in.ConsumeIntegralInRange(1, 12);
                for (int b = 0; b < n; ++b)
                    bytes += (char)reply_byte(in);
                scripted::put_waiting(port, bytes);
            }
            break;
        }
        case 1:
            add_fault(in, run);
            break;
        case 2:
            scripted::complete_next_wait_at_once(in.ConsumeIntegralInRange(1, 4));
            break;
        case 3:
            set_under_way(in, in.ConsumeIntegralInRange(1, 4));
            break;
        default:
            break;
        }

        uint8_t values[qbx3172::light_count];
        for (uint8_t& v : values)
            v = in.ConsumeIntegral<uint8_t>();
        host_call call = (host_call)in.ConsumeIntegralInRange(0, 4);
        int32_t arg = in.ConsumeIntegral<int32_t>();
        int32_t result = 0;
        spin_clock::new_call();
        switch (call) {
        case call_initial:
            result = qbx3172_initial(arg);
            break;
        case call_set_light:
            result = qbx3172_set_light(values);
            break;
        case call_get_light:
            result = qbx3172_get_light(arg);
            break;
        case call_reset:
            result = qbx3172_reset_timeouts();
            break;
        case call_close:
            result = qbx3172_close();
            break;
        }
        check_after(call, result, values, seen, run.texts_may_leak);
        reached.add(scripted::calls());
        scripted::clear_calls();
    }

    // Nothing outlives the run but the four events that the_port keeps
    // (and the harness's own).
    qbx3172_close();
    if (!run.handles_may_leak && scripted::live_handles() > 5)
        broken("handles left open:", std::to_string(scripted::live_handles()));
    if (scripted::lock_depth() != 0)
        broken("lock held at the end");
    // What the run made is freed within it, so that libFuzzer's leak check
    // (more allocations than frees in one run) sees only the driver's own.
    scripted::reset();
    return 0;
}
