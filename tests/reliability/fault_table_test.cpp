// Every fallible platform call of the port and the exchange fails, at each
// place where the driver makes it, with an error code that a real port
// gives there. Each case: the warning or the silence that follows, the
// result of the export, the lock free afterwards, and no handle or system
// text left behind but what a failed CloseHandle or LocalFree keeps.
#include <set>

#include "tests/support/line_fixture.h"
#include "tests/support/spin_clock.h"

namespace qbx3172_test {
namespace {

using scripted::presence;

constexpr DWORD not_connected = ERROR_DEVICE_NOT_CONNECTED;
constexpr DWORD gen_failure = ERROR_GEN_FAILURE;
constexpr DWORD bad_handle = ERROR_INVALID_HANDLE;
constexpr DWORD bad_parameter = ERROR_INVALID_PARAMETER;
constexpr DWORD no_memory = ERROR_NOT_ENOUGH_MEMORY;
constexpr DWORD aborted = ERROR_OPERATION_ABORTED;
constexpr DWORD pending = ERROR_IO_PENDING;

// What the export does, on which line.
enum class scenario {
    probe,          // initial: COM1 silent, COM2 a controller, COM3 and COM4 missing
    set,            // set_light on the controller's port COM2
    set_reads_wait, // the same, every read going under way first
    set_wait_done,  // the same, the first comm-event wait done at once
    close,          // close on the controller's port
};

struct fault {
    const char* call;
    unsigned nth;
    DWORD error;
    bool from_then_on;
};

struct fault_row {
    const char* name;
    scenario on;
    fault first;
    fault second; // call nullptr: none
    int32_t result;
    // The frames COM2 received in the call: one an attempt, so a failure that
    // cost an attempt shows here. Not checked for the probe, which writes to
    // two ports; 0 for the close.
    size_t frames;
    std::vector<std::string> boxes; // the calls the warnings name, in order
    size_t left_open;               // objects a failed CloseHandle kept open
    size_t texts_left;              // system texts a failed LocalFree kept
};

constexpr fault none{nullptr, 0, 0, false};

fault once(const char* call, unsigned nth, DWORD error)
{
    return fault{call, nth, error, false};
}

fault always(const char* call, DWORD error)
{
    return fault{call, 1, error, true};
}

std::vector<std::string> times(size_t n, const std::string& call)
{
    return std::vector<std::string>(n, call);
}

std::vector<std::string> warns(const std::string& call)
{
    return times(1, call);
}

const std::vector<std::string> no_warning;

// Where the counts come from. The probe, COM1 (silent) then COM2: the
// opening of COM1 makes uses 1 of CreateFileA and of each call of the
// configuration chain, CreateEventA 1-4 and ResetEvent and CloseHandle 1-4
// (on the events of an opening of before), its three exchanges ResetEvent
// 5-7 and PurgeComm 2-4, and closing it CloseHandle 5; then the opening of
// COM2 makes use 2 of the chain's calls, CreateEventA 5-8, ResetEvent 8-11,
// CloseHandle 6-9 and PurgeComm 5. A set on the open port: one SetEvent,
// then the write (ResetEvent, PurgeComm, WriteFile), then the drain of the
// "R" (GetCommMask, ClearCommError, ReadFile, ClearCommError).
const std::vector<fault_row> rows = {
    // The opening (probe).
    {"open_refused", scenario::probe, once("CreateFileA", 2, ERROR_ACCESS_DENIED), none, 9, 0,
     no_warning, 0, 0},
    {"overlapped_event_not_made", scenario::probe, once("CreateEventA", 5, no_memory), none, 9, 0,
     no_warning, 0, 0},
    {"write_event_not_made", scenario::probe, once("CreateEventA", 6, no_memory), none, 9, 0,
     no_warning, 0, 0},
    {"shutdown_event_not_made", scenario::probe, once("CreateEventA", 7, no_memory), none, 9, 0,
     no_warning, 0, 0},
    {"transfer_event_not_made", scenario::probe, once("CreateEventA", 8, no_memory), none, 0, 0,
     no_warning, 0, 0},
    {"old_event_not_reset", scenario::probe, once("ResetEvent", 8, bad_handle), none, 0, 0,
     no_warning, 0, 0},
    {"old_event_not_closed", scenario::probe, once("CloseHandle", 6, bad_handle), none, 0, 0,
     no_warning, 1, 0},
    {"silent_port_not_closed", scenario::probe, once("CloseHandle", 5, bad_handle), none, 0, 0,
     no_warning, 1, 0},
    {"time_outs", scenario::probe, once("SetCommTimeouts", 2, gen_failure), none, 9, 0,
     warns("SetCommTimeouts()"), 0, 0},
    {"event_mask", scenario::probe, once("SetCommMask", 2, not_connected), none, 9, 0,
     warns("SetCommMask()"), 0, 0},
    {"line_state_read", scenario::probe, once("GetCommState", 2, gen_failure), none, 0, 0,
     warns("GetCommState()"), 0, 0},
    {"settings_text", scenario::probe, once("BuildCommDCBA", 2, bad_parameter), none, 0, 0,
     warns("BuildCommDCB()"), 0, 0},
    {"line_state_applied", scenario::probe, once("SetCommState", 2, bad_parameter), none, 0, 0,
     warns("SetCommState()"), 0, 0},
    {"purge_at_opening", scenario::probe, once("PurgeComm", 5, gen_failure), none, 0, 0, no_warning,
     0, 0},

    // The exchange (set).
    {"write_not_armed", scenario::set, once("SetEvent", 1, bad_handle), none, 0, 1, no_warning, 0,
     0},
    {"comm_event_wait", scenario::set, once("WaitCommEvent", 1, not_connected), none, 0, 1,
     warns("WaitCommEvent()"), 0, 0},
    {"comm_event_wait_refused", scenario::set, once("WaitCommEvent", 1, bad_parameter), none, 0, 1,
     no_warning, 0, 0},
    {"comm_event_wait_pending", scenario::set, once("WaitCommEvent", 1, pending), none, 0, 1,
     no_warning, 0, 0},
    {"wait", scenario::set, once("WaitForMultipleObjects", 1, bad_handle), none, 0, 1, no_warning,
     0, 0},
    {"write_not_disarmed", scenario::set, once("ResetEvent", 1, bad_handle), none, 0, 2, no_warning,
     0, 0},
    {"purge_before_write", scenario::set, once("PurgeComm", 1, gen_failure), none, 0, 1, no_warning,
     0, 0},
    {"write", scenario::set, once("WriteFile", 1, gen_failure), none, 0, 1, warns("WriteFile()"), 0,
     0},
    {"write_under_way_fails", scenario::set, once("WriteFile", 1, pending),
     once("GetOverlappedResult", 1, aborted), 0, 1, no_warning, 0, 0},
    {"event_mask_query", scenario::set, once("GetCommMask", 1, bad_handle), none, 0, 2, no_warning,
     0, 0},
    {"queue_query_before_read", scenario::set, once("ClearCommError", 1, gen_failure), none, 0, 2,
     no_warning, 0, 0},
    {"queue_query_after_read", scenario::set, once("ClearCommError", 2, gen_failure), none, 0, 1,
     no_warning, 0, 0},
    {"read", scenario::set, once("ReadFile", 1, gen_failure), none, 0, 1, warns("ReadFile()"), 0,
     0},
    {"read_under_way_fails", scenario::set_reads_wait, once("GetOverlappedResult", 1, aborted),
     none, 0, 1, warns("GetOverlappedResults() in ReadFile()"), 0, 0},
    {"queue_query_after_wait_done", scenario::set_wait_done, once("ClearCommError", 1, gen_failure),
     none, 0, 1, no_warning, 0, 0},

    // The warning itself.
    {"no_system_text", scenario::set, once("WriteFile", 1, gen_failure),
     once("FormatMessageA", 1, no_memory), 0, 1, warns("WriteFile()"), 0, 0},
    {"system_text_not_released", scenario::set, once("WriteFile", 1, gen_failure),
     once("LocalFree", 1, bad_handle), 0, 1, warns("WriteFile()"), 0, 1},
    {"box_not_shown", scenario::set, once("WriteFile", 1, gen_failure),
     once("MessageBoxA", 1, no_memory), 0, 1, no_warning, 0, 0},

    // A device gone for good: every use fails from the first on. Each
    // exchange under the 1000 ms limit makes four passes.
    {"comm_event_waits_fail", scenario::set, always("WaitCommEvent", not_connected), none, 1, 3,
     times(12, "WaitCommEvent()"), 0, 0},
    {"writes_fail", scenario::set, always("WriteFile", not_connected), none, 1, 0,
     times(3, "WriteFile()"), 0, 0},
    // Each drain gives up after three failed reads in a row.
    {"reads_fail", scenario::set, always("ReadFile", not_connected), none, 1, 3,
     times(9, "ReadFile()"), 0, 0},

    // Closing.
    {"port_not_closed", scenario::close, once("CloseHandle", 1, bad_handle), none, 0, 0, no_warning,
     1, 0},
};

class fault_table_test : public line_fixture, public testing::WithParamInterface<fault_row> {
protected:
    void SetUp() override
    {
        line_fixture::SetUp();
        // Whatever ran before in this process, the_port has been opened
        // once and holds events of an earlier line: the counts of the table
        // hold for every case.
        EXPECT_EQ(qbx3172_initial(0), qbx3172_result_no_port);
        scripted::reset();
        qbx3172::the_port.set_reply_limit(qbx3172::default_reply_limit_ms);
        spin_clock::restart();
    }

    // Handles that are neither the_port's events nor the spin clock's.
    static size_t stray_handles()
    {
        size_t own = 1;
        const HANDLE* events = serial_port_view::wait_events(qbx3172::the_port);
        for (int i = 0; i < 3; ++i)
            own += scripted::is_live(events[i]);
        own += scripted::is_live(serial_port_view::transfer_event(qbx3172::the_port));
        return scripted::live_handles() - own;
    }
};

void inject(const fault& f)
{
    if (f.call)
        scripted::fail_call(f.call, f.nth, f.error, f.from_then_on);
}

// The use of the call that the fault names was made, and failed with its code.
void expect_fired(const fault& f)
{
    if (!f.call)
        return;
    std::vector<scripted::call_record> uses;
    for (const scripted::call_record& c : scripted::calls())
        if (c.name == f.call)
            uses.push_back(c);
    ASSERT_GE(uses.size(), f.nth) << f.call << " is not used that often";
    EXPECT_TRUE(uses[f.nth - 1].failed) << f.call;
    EXPECT_EQ(uses[f.nth - 1].error, f.error) << f.call;
}

TEST_P(fault_table_test, warns_or_stays_silent_returns_and_leaves_nothing)
{
    const fault_row& row = GetParam();
    light_set values = all_lights(7);
    if (row.on == scenario::probe) {
        scripted::set_port(1, presence::present);
        scripted::set_port(2, presence::present);
        scripted::set_default_reply(2, answer("R"));
    } else {
        connect(2);
        scripted::set_default_reply(2, answer("R"));
        scripted::set_reads_pending(2, row.on == scenario::set_reads_wait);
        if (row.on == scenario::set_wait_done)
            scripted::complete_next_wait_at_once(2);
    }
    scripted::clear_calls();
    const size_t frames_before = scripted::frame_count(2);
    inject(row.first);
    inject(row.second);

    spin_clock::new_call();
    int32_t result = 0;
    switch (row.on) {
    case scenario::probe:
        result = qbx3172_initial(0);
        break;
    case scenario::close:
        result = qbx3172_close();
        break;
    default:
        result = qbx3172_set_light(values.data());
        break;
    }

    expect_fired(row.first);
    expect_fired(row.second);
    EXPECT_EQ(result, row.result);
    if (row.on != scenario::probe) {
        EXPECT_EQ(scripted::frame_count(2) - frames_before, row.frames);
    }
    EXPECT_EQ(box_calls(), row.boxes);
    EXPECT_EQ(scripted::lock_depth(), 0);
    EXPECT_EQ(qbx3172::link_ready, row.on == scenario::close || result == 1 ? 0 : result == 0);
    // Every failure of the table is on COM2's line, and its warning says so.
    for (const scripted::message_box& b : scripted::boxes()) {
        EXPECT_LE(b.text.size(), 199u) << b.text;
        EXPECT_NE(b.text.find("\nPort: 2\n"), std::string::npos) << b.text;
    }

    // Everything the driver made is released once the port is closed, but
    // what the platform refused to release.
    qbx3172_close();
    EXPECT_EQ(stray_handles(), row.left_open);
    EXPECT_EQ(scripted::outstanding_texts(), row.texts_left);
    // The fixture's own check follows: the platform's kept texts go with the line.
    scripted::reset();
}

INSTANTIATE_TEST_SUITE_P(sweep, fault_table_test, testing::ValuesIn(rows),
                         [](const testing::TestParamInfo<fault_row>& info) {
                             return std::string(info.param.name);
                         });

// The table reaches every fallible call that the driver makes on these
// lines; the calls that cannot fail (the lock, the clock, the last error)
// are not in it.
TEST(fault_table, covers_every_fallible_call_the_driver_makes)
{
    const std::set<std::string, std::less<>> cannot_fail = {
        "InitializeCriticalSection", "EnterCriticalSection", "LeaveCriticalSection",
        "DeleteCriticalSection",     "GetLastError",         "timeGetTime"};
    std::set<std::string> in_table;
    for (const fault_row& row : rows) {
        in_table.insert(row.first.call);
        if (row.second.call)
            in_table.insert(row.second.call);
    }
    // The calls a probe, a set with every kind of read and a warning make.
    qbx3172_close();
    scripted::reset();
    scripted::set_port(1, presence::present);
    scripted::set_port(2, presence::present);
    scripted::set_default_reply(2, answer("R"));
    ASSERT_EQ(qbx3172_initial(0), qbx3172_result_ok);
    scripted::set_reads_pending(2, true);
    scripted::complete_next_wait_at_once(2);
    scripted::fail_call("WriteFile", 1, ERROR_GEN_FAILURE);
    light_set values = all_lights(0);
    ASSERT_EQ(qbx3172_set_light(values.data()), qbx3172_result_ok);
    ASSERT_EQ(qbx3172_close(), qbx3172_result_ok);
    std::set<std::string> made;
    for (const scripted::call_record& c : scripted::calls())
        if (!cannot_fail.count(c.name))
            made.emplace(c.name);
    for (const std::string& call : made)
        EXPECT_TRUE(in_table.count(call)) << call << " is made but never fails in the table";
    scripted::reset();
}

} // namespace
} // namespace qbx3172_test
