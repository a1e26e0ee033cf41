// One exchange on the line: how reply bytes fill the reply buffer, when the
// time limit ends it, bytes left from before, failed calls, a closed port.
#include <map>
#include <new>
#include <set>

#include "tests/support/line_fixture.h"

namespace qbx3172_test {
namespace {

// The cases that need no table of their own.
class exchange_test : public line_fixture {};

// ---- The reply buffer ----

struct reply_case {
    const char* name;
    reply device; // its reply to every frame
    qbx3172_result result;
    size_t frames;
    std::string buffer; // the first bytes of the reply buffer afterwards
    int32_t reply_pos;
};

class reply_buffer_test : public line_fixture, public testing::WithParamInterface<reply_case> {};

TEST_P(reply_buffer_test, bytes_fill_the_buffer_by_its_rules)
{
    const reply_case& c = GetParam();
    connect();
    next_replies(1, {}, c.device);
    light_set values = all_lights(0);
    EXPECT_EQ(qbx3172_set_light(values.data()), c.result);
    EXPECT_EQ(scripted::frame_count(1) - 2, c.frames);
    EXPECT_EQ(reply_bytes(c.buffer.size()), c.buffer);
    EXPECT_EQ(serial_port_view::reply_pos(qbx3172::the_port), c.reply_pos);
    EXPECT_EQ(scripted::queued(1), 0u) << "every drain empties the queue";
}

INSTANTIATE_TEST_SUITE_P(
    replies, reply_buffer_test,
    testing::Values(
        reply_case{"letter_alone", answer("R"), qbx3172_result_ok, 1, "R", 0},
        reply_case{"byte_then_letter", answer("xR"), qbx3172_result_reply_other, 3, "xR", 0},
        reply_case{"letter_then_byte_in_one_drain", answer("Rx"), qbx3172_result_reply_other, 3,
                   "x", 1},
        reply_case{"two_letters_in_one_drain", answer("ER"), qbx3172_result_ok, 1, "R", 0},
        reply_case{"ten_then_silence", answer("0123456789"), qbx3172_result_not_ready, 3,
                   "TIMEOUT789", 10},
        reply_case{"eleven", answer("0123456789A"), qbx3172_result_reply_other, 3, "V123456789", 0},
        reply_case{"twelve_in_one_drain", answer("0123456789AB"), qbx3172_result_reply_other, 3,
                   "B123456789", 1},
        reply_case{"letter_as_the_eleventh", answer("0123456789R"), qbx3172_result_reply_other, 3,
                   "V123456789", 0},
        reply_case{"letter_after_the_overflow", answer("0123456789AR"), qbx3172_result_ok, 1,
                   "R123456789", 0},
        reply_case{"eleven_over_three_drains", reply{{1, "01234"}, {2, "56789"}, {3, "A"}},
                   qbx3172_result_reply_other, 3, "V123456789", 0},
        reply_case{"letter_in_a_later_drain", reply{{1, "ab"}, {50, "R"}},
                   qbx3172_result_reply_other, 3, "abR", 0}),
    [](const testing::TestParamInfo<reply_case>& info) { return std::string(info.param.name); });

TEST_F(exchange_test, a_letter_after_a_time_out_leaves_the_rest_of_timeout)
{
    connect();
    next_replies(1, {silence(), silence(), silence(), answer("R")});
    light_set values = all_lights(0);
    ASSERT_EQ(qbx3172_set_light(values.data()), qbx3172_result_not_ready);
    EXPECT_EQ(reply_bytes(7), "TIMEOUT");
    qbx3172_reset_timeouts();
    ASSERT_EQ(qbx3172_set_light(values.data()), qbx3172_result_ok);
    EXPECT_EQ(reply_bytes(7), "RIMEOUT");
}

// ---- The time limit ----

struct limit_case {
    const char* name;
    DWORD clock_start;
    DWORD limit_ms;
    DWORD answer_after_ms;
    bool in_time;
};

class limit_test : public line_fixture, public testing::WithParamInterface<limit_case> {};

TEST_P(limit_test, a_reply_counts_only_within_the_limit)
{
    const limit_case& c = GetParam();
    connect();
    scripted::set_clock(c.clock_start);
    qbx3172::the_port.set_reply_limit(c.limit_ms);
    next_replies(1, {}, answer("R", c.answer_after_ms));
    light_set values = all_lights(0);
    if (c.in_time) {
        EXPECT_EQ(qbx3172_set_light(values.data()), qbx3172_result_ok);
        EXPECT_EQ(scripted::frame_count(1) - 2, 1u);
        EXPECT_EQ(reply_bytes(1), "R");
    } else {
        // The letter came in the last pass and is overwritten.
        EXPECT_EQ(qbx3172_set_light(values.data()), qbx3172_result_not_ready);
        EXPECT_EQ(scripted::frame_count(1) - 2, 3u);
        EXPECT_EQ(reply_bytes(7), "TIMEOUT");
    }
    EXPECT_EQ(scripted::queued(1), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    limits, limit_test,
    testing::Values(limit_case{"probe_limit_equal", 0, 100, 100, true},
                    limit_case{"probe_limit_one_more", 0, 100, 101, false},
                    limit_case{"link_limit_equal", 0, 1000, 1000, true},
                    limit_case{"link_limit_one_more", 0, 1000, 1001, false},
                    limit_case{"slice_end_equal", 0, 500, 500, true},
                    limit_case{"slice_end_one_more", 0, 500, 501, false},
                    limit_case{"zero_limit_same_ms", 0, 0, 0, true},
                    limit_case{"zero_limit_one_ms", 0, 0, 1, false},
                    limit_case{"wrap_equal", 0xFFFFFFE0u, 100, 100, true},
                    limit_case{"wrap_one_more", 0xFFFFFFE0u, 100, 101, false},
                    limit_case{"wrap_link_equal", 0xFFFFFFFFu, 1000, 1000, true},
                    limit_case{"wrap_link_one_more", 0xFFFFFFFFu, 1000, 1001, false},
                    limit_case{"largest_limit_an_hour", 0xFFF00000u, 0xFFFFFFFFu, 3600000, true}),
    [](const testing::TestParamInfo<limit_case>& info) { return std::string(info.param.name); });

TEST_F(exchange_test, a_silent_exchange_lasts_whole_slices_past_the_limit)
{
    struct row {
        DWORD limit_ms, exchange_ms;
    };
    const row rows[] = {{0, 500}, {100, 500}, {499, 500}, {500, 1000}, {1000, 1500}, {1001, 1500}};
    connect();
    scripted::set_clock(0xFFFFFC00u); // wraps during the cases
    light_set values = all_lights(0);
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "limit " << r.limit_ms);
        qbx3172::the_port.set_reply_limit(r.limit_ms);
        qbx3172_reset_timeouts();
        DWORD start = scripted::clock();
        EXPECT_EQ(qbx3172_set_light(values.data()), qbx3172_result_not_ready);
        EXPECT_EQ((DWORD)(scripted::clock() - start), 3 * r.exchange_ms);
    }
}

// ---- Bytes left from before ----

// Bytes in the queue before the request is written answer nothing: the drain
// drops them, the frame goes out and its own answer decides.
struct waiting_case {
    const char* name;
    std::string waiting;
    reply device; // its reply to every frame
    qbx3172_result result;
    size_t frames;
};

class waiting_bytes_test : public line_fixture, public testing::WithParamInterface<waiting_case> {};

TEST_P(waiting_bytes_test, are_dropped_and_the_frame_is_sent)
{
    const waiting_case& c = GetParam();
    connect();
    next_replies(1, {}, c.device);
    scripted::put_waiting(1, c.waiting);
    light_set values = all_lights(2);
    EXPECT_EQ(qbx3172_set_light(values.data()), c.result);
    EXPECT_EQ(frames_after(1, 2), std::vector<std::string>(c.frames, frame_of(values)));
    EXPECT_EQ(scripted::queued(1), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    before_the_write, waiting_bytes_test,
    testing::Values(
        waiting_case{"letter_then_e_to_every_frame", "R", answer("E"), qbx3172_result_reply_e, 3},
        waiting_case{"letter_then_r", "R", answer("R"), qbx3172_result_ok, 1},
        waiting_case{"bytes_without_a_letter", "xy", answer("R"), qbx3172_result_ok, 1},
        waiting_case{"eleven_bytes", "0123456789A", answer("O"), qbx3172_result_reply_o, 3}),
    [](const testing::TestParamInfo<waiting_case>& info) { return std::string(info.param.name); });

// The next exchange starts a new wait, which clears the event first: the
// write comes before any drain and purges the bytes.
TEST_F(exchange_test, bytes_that_complete_an_old_wait_are_purged_by_the_write)
{
    connect();
    next_replies(1, {silence(), silence(), silence()}, answer("R"));
    light_set values = all_lights(2);
    ASSERT_EQ(qbx3172_set_light(values.data()), qbx3172_result_not_ready);
    ASSERT_TRUE(scripted::wait_outstanding(1)) << "the last pass left its wait";
    qbx3172_reset_timeouts();
    // Read after the write, they would come before the answer in its reply.
    scripted::put_waiting(1, "xy");
    EXPECT_EQ(qbx3172_set_light(values.data()), qbx3172_result_ok);
    EXPECT_EQ(frames_after(1, 5).size(), 1u);
}

TEST_F(exchange_test, a_wait_done_at_once_on_an_empty_queue_ends_the_pass_there)
{
    connect();
    next_replies(1, {answer("R")});
    scripted::complete_next_wait_at_once(1);
    light_set values = all_lights(0);
    EXPECT_EQ(qbx3172_set_light(values.data()), qbx3172_result_ok);
    std::vector<std::string> names = scripted::call_names();
    ASSERT_GE(names.size(), 5u);
    // No wait and no time test between the two comm-event waits.
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5),
              (std::vector<std::string>{"SetEvent", "timeGetTime", "WaitCommEvent",
                                        "ClearCommError", "WaitCommEvent"}));
}

// ---- Reads and writes that end later ----

struct pending_case {
    const char* name;
    bool reads;
    DWORD read_ms; // from a read's start to its end
    bool writes;
    DWORD write_ms;
};

class pending_io_test : public line_fixture, public testing::WithParamInterface<pending_case> {};

// The write step and each read wait for their operation to end, under the
// lock (the fixture checks that every one did): the answer is timed from the
// frame's end, and each byte is taken when its read has ended.
TEST_P(pending_io_test, the_exchange_waits_for_each_read_and_write_to_end)
{
    const pending_case& c = GetParam();
    connect();
    next_replies(1, {}, answer("xR"));
    scripted::set_reads_pending(1, c.reads, c.read_ms);
    scripted::set_writes_pending(1, c.writes, c.write_ms);
    light_set values = all_lights(4);
    DWORD start = scripted::clock();
    EXPECT_EQ(qbx3172_set_light(values.data()), qbx3172_result_reply_other);
    EXPECT_EQ(reply_bytes(2), "xR");
    EXPECT_EQ(frames_after(1, 2), std::vector<std::string>(3, frame_of(values)));
    EXPECT_TRUE(scripted::boxes().empty());
    // Per attempt: the frame, the answer 1 ms after it, then its two bytes.
    DWORD attempt_ms = c.write_ms + 1 + 2 * c.read_ms;
    EXPECT_EQ((DWORD)(scripted::clock() - start), 3 * attempt_ms);
    size_t reads = 0, writes = 0;
    for (const scripted::completion& done : scripted::completions()) {
        EXPECT_EQ(done.error, (DWORD)ERROR_SUCCESS) << done.name;
        EXPECT_EQ(done.count, done.name == "WriteFile" ? frame_of(values).size() : 1u);
        (done.name == "WriteFile" ? writes : reads) += 1;
    }
    EXPECT_EQ(reads, c.reads ? 6u : 0u);
    EXPECT_EQ(writes, c.writes ? 3u : 0u);
}

INSTANTIATE_TEST_SUITE_P(ending_later, pending_io_test,
                         testing::Values(pending_case{"reads", true, 5, false, 0},
                                         pending_case{"writes", false, 0, true, 7},
                                         pending_case{"both", true, 3, true, 20}),
                         [](const testing::TestParamInfo<pending_case>& info) {
                             return std::string(info.param.name);
                         });

// A device that takes no output: each write gives up after its time-out, and
// the exchange then ends by its limit, as on a silent line.
TEST_F(exchange_test, a_stalled_output_holds_a_set_or_a_probe_no_longer_than_a_silent_line)
{
    connect();
    scripted::set_writes_pending(1, true, scripted::stalled);
    light_set values = all_lights(0);
    DWORD start = scripted::clock();
    EXPECT_EQ(qbx3172_set_light(values.data()), qbx3172_result_not_ready);
    EXPECT_EQ((DWORD)(scripted::clock() - start), qbx3172::silent_set_max_ms);
    EXPECT_EQ(scripted::lost_frames(1).size(), 3u);
    EXPECT_EQ(scripted::frame_count(1), 2u) << "no frame reached the device";

    start = scripted::clock();
    EXPECT_EQ(qbx3172_initial(0), qbx3172_result_no_answer);
    EXPECT_EQ((DWORD)(scripted::clock() - start), 3 * 500u);
}

// A write that no time-out ends: the port's time-outs are not in force (a
// failed SetCommTimeouts, or lost by the device) and the device takes no
// output. The write step waits twice the write's time-out, cancels the
// write as the purge would have, and the exchange runs on to its limit: the
// call ends by the timing rules, and nothing waits for ever.
struct endless_write_case {
    const char* name;
    bool probe; // else a set after a probe that found the controller
    int32_t result;
    DWORD virtual_ms; // the call's time on the line's clock
    size_t boxes;     // the failed SetCommTimeouts of the probe's opening
};

class endless_write_test : public line_fixture,
                           public testing::WithParamInterface<endless_write_case> {};

TEST_P(endless_write_test, is_cancelled_and_the_call_ends)
{
    const endless_write_case& c = GetParam();
    if (c.probe) {
        scripted::set_port(1, scripted::presence::present);
        scripted::fail_call("SetCommTimeouts", 1, ERROR_GEN_FAILURE, true);
    } else {
        connect();
        COMMTIMEOUTS none{};
        ASSERT_TRUE(SetCommTimeouts(serial_port_view::handle(qbx3172::the_port), &none));
    }
    scripted::set_writes_pending(1, true, scripted::stalled);
    size_t frames = scripted::frame_count(1);
    light_set values = all_lights(7);
    DWORD start = scripted::clock();
    EXPECT_EQ(c.probe ? qbx3172_initial(0) : qbx3172_set_light(values.data()), c.result);
    EXPECT_EQ((DWORD)(scripted::clock() - start), c.virtual_ms);
    EXPECT_EQ(scripted::endless_waits(), std::vector<std::string>{});
    size_t cancelled = 0;
    for (const scripted::completion& done : scripted::completions())
        cancelled += done.name == "WriteFile" && done.error == ERROR_OPERATION_ABORTED;
    EXPECT_EQ(cancelled, 3u) << "each exchange's write cancelled";
    EXPECT_EQ(scripted::frame_count(1), frames) << "no frame reached the device";
    EXPECT_EQ(scripted::boxes().size(), c.boxes);
    EXPECT_EQ(qbx3172::link_ready, 0);
}

INSTANTIATE_TEST_SUITE_P(ending_later, endless_write_test,
                         testing::Values(
                             // Limit 100 ms: each exchange ends at the test after its write step.
                             endless_write_case{"probe", true, qbx3172_result_no_answer,
                                                3 * qbx3172::write_wait_limit_ms, 1},
                             // Limit 1000 ms: the write step, then one silent slice.
                             endless_write_case{
                                 "set", false, qbx3172_result_not_ready,
                                 3 * (qbx3172::write_wait_limit_ms + qbx3172::wait_slice_ms), 0}),
                         [](const testing::TestParamInfo<endless_write_case>& info) {
                             return std::string(info.param.name);
                         });

// ---- The lock ----

// The opening, the write step and each read and queue query of the drain
// hold the port's lock, so that no other caller closes or reopens the port
// under them.
TEST_F(exchange_test, every_port_call_of_an_opening_a_write_and_a_drain_holds_the_lock)
{
    scripted::set_port(1, scripted::presence::present);
    scripted::set_reads_pending(1, true, 1);
    scripted::set_writes_pending(1, true, 1);
    scripted::script_replies(1, {answer("R"), answer("R")});
    scripted::set_default_reply(1, answer("xyR"));
    ASSERT_EQ(qbx3172_initial(0), qbx3172_result_ok);
    light_set values = all_lights(1);
    ASSERT_EQ(qbx3172_set_light(values.data()), qbx3172_result_reply_other);

    const std::set<std::string, std::less<>> under_lock = {
        "CreateFileA",  "SetCommTimeouts", "SetCommMask", "GetCommState",        "BuildCommDCBA",
        "SetCommState", "PurgeComm",       "WriteFile",   "GetOverlappedResult", "ReadFile"};
    std::map<std::string, size_t> seen;
    bool in_drain = false; // from the mask query of a comm event to the next wait
    for (const scripted::call_record& c : scripted::calls()) {
        if (c.name == "GetCommMask")
            in_drain = true;
        else if (c.name == "WaitCommEvent" || c.name == "WaitForMultipleObjects")
            in_drain = false;
        bool drain_query = in_drain && c.name == "ClearCommError";
        if (under_lock.count(c.name) || drain_query) {
            std::string name(drain_query ? "drain query" : c.name);
            EXPECT_TRUE(c.locked) << name << " #" << seen[name] << " ran without the lock";
            ++seen[name];
        }
    }
    for (const std::string& name : under_lock)
        EXPECT_GT(seen[name], 0u) << name << " was never made";
    // Drains of "R", "R" and three of "xyR": a query before and after each read.
    EXPECT_EQ(seen["drain query"], 2 * 2u + 3 * 4u);
}

// ---- Failed calls during an exchange ----
// One failure of each call of the exchange, and what it costs, is a row of
// the fault table (tests/reliability/fault_table_test.cpp).

// The drain goes on past a failed read while bytes are queued, and gives up
// after three failed reads in a row: the letter behind them waits for the
// next attempt.
TEST_F(exchange_test, a_letter_behind_failed_reads_is_taken_unless_three_failed_in_a_row)
{
    struct row {
        unsigned failed_reads;
        size_t frames;
    };
    for (row r : {row{1, 1}, row{2, 1}, row{3, 2}}) {
        SCOPED_TRACE(testing::Message() << r.failed_reads << " failed reads");
        connect();
        next_replies(1, {}, answer("R"));
        scripted::fail_calls("ReadFile", 1, r.failed_reads, ERROR_GEN_FAILURE);
        light_set values = all_lights(0);
        EXPECT_EQ(qbx3172_set_light(values.data()), qbx3172_result_ok);
        EXPECT_EQ(frames_after(1, 2).size(), r.frames);
        EXPECT_EQ(box_calls(), std::vector<std::string>(r.failed_reads, "ReadFile()"));
        qbx3172_close();
        scripted::reset();
    }
}

TEST_F(exchange_test, time_in_a_warning_box_counts_against_the_limit)
{
    connect();
    next_replies(1, {}, answer("R"));
    scripted::set_box_delay(1001);
    scripted::fail_call("WriteFile", 1, ERROR_GEN_FAILURE);
    light_set values = all_lights(0);
    DWORD start = scripted::clock();
    EXPECT_EQ(qbx3172_set_light(values.data()), qbx3172_result_ok);
    // The first exchange ends in the pass of its box.
    EXPECT_EQ((DWORD)(scripted::clock() - start), 1001u + 1u);
}

// ---- No port ----

TEST_F(exchange_test, a_shutdown_closes_the_port_and_the_exchange_runs_to_its_limit)
{
    scripted::set_port(1, scripted::presence::present);
    qbx3172::serial_port port;
    ASSERT_EQ(port.open_port(1, 38400, 'N', 8, 1, EV_RXCHAR | EV_RXFLAG, 512), 1);
    HANDLE shutdown = serial_port_view::wait_events(port)[0];
    // The library is unloaded while the first warning of an exchange is shown.
    scripted::fail_call("WaitCommEvent", 1, ERROR_GEN_FAILURE);
    scripted::on_next_box([shutdown] { SetEvent(shutdown); });
    scripted::set_box_delay(300);
    const uint8_t frame[1] = {0};
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(port.transact(frame, 1)), 7), "TIMEOUT");
    EXPECT_FALSE(scripted::is_open(1));
    EXPECT_EQ(scripted::frame_count(1), 0u) << "the shutdown comes before the write";
    // Each pass on the closed port reports its wait, until 1000 ms have passed.
    EXPECT_EQ(box_calls(), std::vector<std::string>(4, "WaitCommEvent()"));
}

TEST_F(exchange_test, an_exchange_on_a_closed_port_reports_and_times_out)
{
    connect();
    qbx3172_close();
    qbx3172_reset_timeouts();
    scripted::clear_calls();
    light_set values = all_lights(0);
    DWORD start = scripted::clock();
    EXPECT_EQ(qbx3172_set_light(values.data()), qbx3172_result_not_ready);
    EXPECT_EQ(qbx3172::link_ready, 0);
    // Per exchange: a report per full pass (the limit of 1000 ms passes
    // after the fourth) and one for the write.
    std::vector<std::string> one = {"WaitCommEvent()", "WriteFile()", "WaitCommEvent()",
                                    "WaitCommEvent()", "WaitCommEvent()"};
    std::vector<std::string> expected;
    for (int i = 0; i < 3; ++i)
        expected.insert(expected.end(), one.begin(), one.end());
    EXPECT_EQ(box_calls(), expected);
    EXPECT_EQ(scripted::boxes()[0].text,
              warning("WaitCommEvent()", scripted::error_text(ERROR_INVALID_HANDLE), 1));
    EXPECT_EQ((DWORD)(scripted::clock() - start), qbx3172::silent_set_max_ms);
    EXPECT_EQ(scripted::call_count("CreateFileA"), 0u);
    EXPECT_EQ(scripted::frame_count(1), 2u);
}

TEST_F(exchange_test, an_exchange_before_any_opening_makes_no_call)
{
    qbx3172::serial_port port;
    scripted::clear_calls();
    const uint8_t frame[3] = {1, 2, 3};
    const uint8_t* r = port.transact(frame, sizeof frame);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r), 7), "TIMEOUT");
    EXPECT_TRUE(scripted::calls().empty());
}

TEST_F(exchange_test, a_host_that_sends_before_any_probe_gets_1)
{
    // The library's port as a process has it before its first probe,
    // whatever ran before in this one.
    qbx3172::the_port.~serial_port();
    new (&qbx3172::the_port) qbx3172::serial_port();
    ASSERT_EQ(serial_port_view::write_capacity(qbx3172::the_port), 0u);
    scripted::clear_calls();
    qbx3172_reset_timeouts();
    light_set values = all_lights(0);
    EXPECT_EQ(qbx3172_set_light(values.data()), qbx3172_result_not_ready);
    EXPECT_EQ(qbx3172::link_ready, 0);
    EXPECT_TRUE(scripted::calls().empty());
    EXPECT_TRUE(scripted::boxes().empty());
}

} // namespace
} // namespace qbx3172_test
