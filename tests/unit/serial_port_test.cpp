// Opening and configuring a port, the warning box, closing and teardown.
#include <algorithm>
#include <memory>
#include <tuple>

#include "tests/support/line_fixture.h"
#include "tests/unit/allocation_fault.h"

namespace qbx3172_test {
namespace {

using scripted::presence;

// The cases that need no table of their own.
class serial_port_test : public line_fixture {};

constexpr DWORD rx_events = EV_RXCHAR | EV_RXFLAG;

int32_t open_com(qbx3172::serial_port& port, int number, DWORD capacity = 512)
{
    return port.open_port(number, 38400, 'N', 8, 1, rx_events, capacity);
}

auto fields(const DCB& d)
{
    return std::make_tuple(d.DCBlength, d.BaudRate, d.fBinary, d.fParity, d.fRtsControl, d.ByteSize,
                           d.Parity, d.StopBits, d.EvtChar);
}

const std::vector<std::string> chain = {"SetCommTimeouts", "SetCommMask", "GetCommState",
                                        "BuildCommDCBA", "SetCommState"};

// The chain calls made after the opening, up to the purge that follows it.
std::vector<std::string> chain_calls()
{
    std::vector<std::string> names = port_calls(), made;
    auto it = std::find(names.begin(), names.end(), "CreateFileA");
    for (; it != names.end() && *it != "PurgeComm"; ++it)
        if (std::find(chain.begin(), chain.end(), *it) != chain.end())
            made.push_back(*it);
    EXPECT_NE(it, names.end()) << "the port is purged whether the chain finished or not";
    return made;
}

// ---- The configuration chain ----

struct chain_case {
    size_t position;       // in the chain, of the call that fails
    const char* name_text; // as the warning names it
    qbx3172_result result; // the mask is what lets the controller be heard
    size_t frames;
};

class chain_test : public line_fixture, public testing::WithParamInterface<chain_case> {};

TEST_P(chain_test, the_first_failed_call_stops_the_chain_with_one_warning)
{
    const chain_case& c = GetParam();
    scripted::set_port(1, presence::present);
    scripted::script_replies(1, {answer("R"), answer("R")});
    scripted::fail_call(chain[c.position].c_str(), 1, ERROR_GEN_FAILURE);

    EXPECT_EQ(qbx3172_initial(0), c.result);
    EXPECT_EQ(chain_calls(),
              std::vector<std::string>(chain.begin(), chain.begin() + (long)c.position + 1));
    ASSERT_EQ(scripted::boxes().size(), 1u);
    const scripted::message_box& box = scripted::boxes()[0];
    EXPECT_EQ(box.owner, nullptr);
    EXPECT_EQ(box.text, warning(c.name_text, scripted::error_text(ERROR_GEN_FAILURE), 1));
    EXPECT_EQ(box.caption, oracle_warning_caption);
    EXPECT_EQ(box.type, MB_OK | MB_ICONERROR);
    EXPECT_EQ(scripted::frames(1), std::vector<std::string>(c.frames, zero_frame()))
        << "the port is probed all the same";
}

INSTANTIATE_TEST_SUITE_P(
    positions, chain_test,
    testing::Values(chain_case{0, "SetCommTimeouts()", qbx3172_result_no_answer, 3},
                    chain_case{1, "SetCommMask()", qbx3172_result_no_answer, 3},
                    chain_case{2, "GetCommState()", qbx3172_result_ok, 2},
                    chain_case{3, "BuildCommDCB()", qbx3172_result_ok, 2},
                    chain_case{4, "SetCommState()", qbx3172_result_ok, 2}),
    [](const testing::TestParamInfo<chain_case>& info) { return chain[info.param.position]; });

TEST_F(serial_port_test, the_line_keeps_every_setting_it_is_not_given)
{
    DCB before{};
    before.DCBlength = sizeof(DCB);
    before.BaudRate = 1200;
    before.fBinary = 1;
    before.fParity = 1;
    before.fRtsControl = 2; // handshake
    before.ByteSize = 5;
    before.Parity = ODDPARITY;
    before.StopBits = ONE5STOPBITS;
    before.EvtChar = 'z';
    scripted::set_port(1, presence::present);
    scripted::set_line_state(1, before);
    scripted::script_replies(1, {answer("R"), answer("R")});
    ASSERT_EQ(qbx3172_initial(0), qbx3172_result_ok);

    DCB built = before;
    built.EvtChar = 'q';
    built.fRtsControl = RTS_CONTROL_ENABLE;
    EXPECT_EQ(fields(scripted::last_built_from()), fields(built));
    DCB running = built;
    running.BaudRate = 38400;
    running.Parity = NOPARITY;
    running.ByteSize = 8;
    running.StopBits = ONESTOPBIT;
    ASSERT_EQ(scripted::applied_states(1).size(), 1u);
    EXPECT_EQ(fields(scripted::applied_states(1)[0]), fields(running));
    EXPECT_EQ(scripted::comm_mask(1), rx_events);
    COMMTIMEOUTS t = scripted::comm_timeouts(1);
    EXPECT_EQ(std::make_tuple(t.ReadIntervalTimeout, t.ReadTotalTimeoutMultiplier,
                              t.ReadTotalTimeoutConstant, t.WriteTotalTimeoutMultiplier,
                              t.WriteTotalTimeoutConstant),
              std::make_tuple(1000u, 1000u, 1000u, 0u, 500u));
}

// ---- The warning box ----

TEST_F(serial_port_test, a_warning_names_the_call_the_error_and_the_last_port)
{
    connect(3);
    next_replies(3, {}, answer("R"));
    scripted::fail_call("WriteFile", 1, ERROR_DEVICE_NOT_CONNECTED);
    light_set values = all_lights(0);
    EXPECT_EQ(qbx3172_set_light(values.data()), qbx3172_result_ok);
    ASSERT_EQ(scripted::boxes().size(), 1u);
    EXPECT_EQ(scripted::boxes()[0].text,
              warning("WriteFile()", scripted::error_text(ERROR_DEVICE_NOT_CONNECTED), 3));
    EXPECT_EQ(scripted::last_text_language(), 0x0400u) << "the text in the user's own language";
}

TEST_F(serial_port_test, a_warning_is_cut_after_its_199th_character)
{
    const size_t frame = warning("SetCommMask()", "", 1).size();
    for (size_t total : {198u, 199u, 200u, 201u, 320u}) {
        SCOPED_TRACE(total);
        scripted::reset();
        std::string text(total - frame, 'e');
        text.back() = '.';
        scripted::set_error_text(ERROR_GEN_FAILURE, text);
        scripted::set_port(1, presence::present);
        scripted::fail_call("SetCommMask", 1, ERROR_GEN_FAILURE);
        qbx3172_initial(0);
        ASSERT_EQ(scripted::boxes().size(), 1u);
        std::string full = warning("SetCommMask()", text, 1);
        EXPECT_EQ(scripted::boxes()[0].text, full.substr(0, 199));
    }
}

TEST_F(serial_port_test, a_warning_before_any_opening_shows_port_0)
{
    qbx3172::serial_port port;
    scripted::set_last_error(ERROR_ACCESS_DENIED);
    port.report_failure("ReadFile()");
    ASSERT_EQ(scripted::boxes().size(), 1u);
    EXPECT_EQ(scripted::boxes()[0].text,
              warning("ReadFile()", scripted::error_text(ERROR_ACCESS_DENIED), 0));
    EXPECT_EQ(scripted::call_names().front(), "GetLastError") << "read before anything else";
}

TEST_F(serial_port_test, a_code_without_system_text_is_shown_by_number)
{
    qbx3172::serial_port port;
    struct row {
        DWORD error;
        bool format_fails;
    };
    for (row r : {row{4242, false}, row{ERROR_GEN_FAILURE, true}}) {
        SCOPED_TRACE(r.error);
        scripted::reset();
        if (r.format_fails)
            scripted::fail_call("FormatMessageA", 1, ERROR_NOT_ENOUGH_MEMORY);
        scripted::set_last_error(r.error);
        port.report_failure("WaitCommEvent()");
        ASSERT_EQ(scripted::boxes().size(), 1u);
        EXPECT_EQ(scripted::boxes()[0].text,
                  warning("WaitCommEvent()", "Unknown error " + std::to_string(r.error) + ".", 0));
        EXPECT_EQ(scripted::call_count("LocalFree"), 0u) << "nothing to release";
    }
}

// ---- Opening ----

struct refused_case {
    const char* name;
    presence state;
    DWORD error; // what CreateFileA gives
};

class refused_open_test : public line_fixture, public testing::WithParamInterface<refused_case> {};

TEST_P(refused_open_test, yields_0_without_a_warning_and_renews_what_it_replaces)
{
    const refused_case& c = GetParam();
    scripted::set_port(1, presence::present);
    scripted::set_port(2, c.state);
    qbx3172::serial_port port;
    ASSERT_EQ(open_com(port, 1, 64), 1);
    const HANDLE* events = serial_port_view::wait_events(port);
    std::vector<HANDLE> old(events, events + 3);
    HANDLE old_transfer = serial_port_view::transfer_event(port);

    EXPECT_EQ(open_com(port, 2, 128), 0);
    EXPECT_TRUE(scripted::boxes().empty());
    EXPECT_EQ(scripted::lock_depth(), 0);
    EXPECT_EQ(serial_port_view::handle(port), nullptr);
    EXPECT_FALSE(scripted::is_open(1)) << "the port held before is closed";
    EXPECT_EQ(serial_port_view::port_number(port), 2);
    EXPECT_EQ(serial_port_view::write_capacity(port), 128u);
    EXPECT_EQ(serial_port_view::event_mask(port), rx_events);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(scripted::is_live(old[i]));
        EXPECT_TRUE(scripted::is_live(events[i]));
        EXPECT_FALSE(scripted::is_signalled(events[i]));
    }
    EXPECT_FALSE(scripted::is_live(old_transfer));
    EXPECT_TRUE(scripted::is_live(serial_port_view::transfer_event(port)));
    const scripted::call_record& open =
        *std::find_if(scripted::calls().rbegin(), scripted::calls().rend(),
                      [](const scripted::call_record& r) { return r.name == "CreateFileA"; });
    EXPECT_EQ(open.error, c.error);
    EXPECT_EQ(scripted::live_handles(), 4u);
}

INSTANTIATE_TEST_SUITE_P(
    ports, refused_open_test,
    testing::Values(refused_case{"missing", presence::missing, ERROR_FILE_NOT_FOUND},
                    refused_case{"held_by_another", presence::held_by_other, ERROR_ACCESS_DENIED}),
    [](const testing::TestParamInfo<refused_case>& info) { return std::string(info.param.name); });

// A device that speaks while its line is set up is not heard: the opening
// ends on an empty input queue.
TEST_F(serial_port_test, an_opening_leaves_nothing_in_the_input_queue)
{
    scripted::set_port(1, presence::present);
    scripted::on_next_call("SetCommState", [] { scripted::put_waiting(1, "Rx"); });
    qbx3172::serial_port port;
    ASSERT_EQ(open_com(port, 1), 1);
    EXPECT_EQ(scripted::queued(1), 0u);
}

TEST_F(serial_port_test,
       a_write_buffer_that_cannot_be_had_fails_the_opening_and_the_exchange_at_once)
{
    scripted::set_port(1, presence::present);
    qbx3172::serial_port port;
    ASSERT_EQ(open_com(port, 1), 1);
    fail_next_nothrow_array();
    EXPECT_EQ(open_com(port, 1), 0);
    EXPECT_EQ(scripted::lock_depth(), 0);
    EXPECT_FALSE(scripted::is_open(1)) << "the port held before is closed";
    EXPECT_EQ(serial_port_view::write_capacity(port), 0u);

    scripted::clear_calls();
    DWORD start = scripted::clock();
    const uint8_t frame[3] = {1, 2, 3};
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(port.transact(frame, 3)), 7), "TIMEOUT");
    EXPECT_TRUE(scripted::calls().empty());
    EXPECT_EQ(scripted::clock(), start);
}

TEST_F(serial_port_test, a_port_held_by_the_library_is_refused_to_a_second_opener)
{
    scripted::set_port(1, presence::present);
    qbx3172::serial_port first, second;
    ASSERT_EQ(open_com(first, 1), 1);
    EXPECT_EQ(open_com(second, 1), 0);
    first.close_port();
    EXPECT_EQ(open_com(second, 1), 1);
}

TEST_F(serial_port_test, opening_again_closes_the_port_first_even_the_same_one)
{
    scripted::set_port(1, presence::present);
    qbx3172::serial_port port;
    ASSERT_EQ(open_com(port, 1, 64), 1);
    const HANDLE* events = serial_port_view::wait_events(port);
    std::vector<HANDLE> first(events, events + 3);
    HANDLE first_port = serial_port_view::handle(port);
    scripted::clear_calls();

    ASSERT_EQ(open_com(port, 1, 700), 1);
    const std::vector<scripted::call_record>& calls = scripted::calls();
    auto close_at = std::find_if(calls.begin(), calls.end(), [](const scripted::call_record& r) {
        return r.name == "CloseHandle" && r.port == 1;
    });
    auto open_at = std::find_if(calls.begin(), calls.end(), [](const scripted::call_record& r) {
        return r.name == "CreateFileA";
    });
    EXPECT_LT(close_at - calls.begin(), open_at - calls.begin());
    EXPECT_FALSE(scripted::is_live(first_port));
    EXPECT_NE(serial_port_view::handle(port), first_port);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(events[i], first[i]);
        EXPECT_FALSE(scripted::is_signalled(events[i]));
    }
    EXPECT_EQ(serial_port_view::write_capacity(port), 700u);
    EXPECT_EQ(scripted::live_handles(), 5u);
}

TEST_F(serial_port_test, closing_with_no_port_does_nothing)
{
    qbx3172::serial_port port;
    port.close_port();
    EXPECT_EQ(qbx3172_close(), qbx3172_result_ok);
    EXPECT_EQ(qbx3172_close(), qbx3172_result_ok);
    EXPECT_TRUE(scripted::calls().empty());
}

// ---- Teardown ----

TEST_F(serial_port_test, teardown_without_an_opening_makes_no_call)
{
    {
        qbx3172::serial_port port;
    }
    EXPECT_TRUE(scripted::calls().empty());
}

TEST_F(serial_port_test, teardown_signals_shutdown_once_and_releases_everything)
{
    struct row {
        const char* name;
        presence state;
        size_t closes; // the four events, and the port when it opened
    };
    for (row r : {row{"open", presence::present, 5}, row{"refused", presence::missing, 4}}) {
        SCOPED_TRACE(r.name);
        scripted::reset();
        scripted::set_port(1, presence::present);
        scripted::set_port(2, r.state);
        auto port = std::make_unique<qbx3172::serial_port>();
        ASSERT_EQ(open_com(*port, 1), 1);
        open_com(*port, 2);
        size_t locks = scripted::live_locks();
        HANDLE shutdown = serial_port_view::wait_events(*port)[0];
        scripted::clear_calls();
        port.reset();
        EXPECT_EQ(scripted::call_count("SetEvent"), 1u);
        EXPECT_EQ(scripted::call_names().front(), "SetEvent");
        EXPECT_FALSE(scripted::is_live(shutdown));
        EXPECT_EQ(scripted::call_count("CloseHandle"), r.closes);
        EXPECT_EQ(scripted::live_handles(), 0u);
        EXPECT_EQ(scripted::live_locks(), locks - 1);
        EXPECT_FALSE(scripted::is_open(2));
    }
}

} // namespace
} // namespace qbx3172_test
