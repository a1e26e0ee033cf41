// The five exports as a host calls them: the light frame, the retries, the
// probe and the link flag.
#include "tests/support/line_fixture.h"

namespace qbx3172_test {
namespace {

using scripted::presence;

// The cases that need no table of their own.
class driver_test : public line_fixture {};

// ---- The light frame ----

class frame_test : public line_fixture {};

TEST_F(frame_test, each_value_goes_to_its_channel)
{
    connect();
    light_set values{};
    for (int n = 0; n < qbx3172::light_count; ++n)
        values[n] = (uint8_t)n;
    next_replies(1, {answer("R")});
    ASSERT_EQ(qbx3172_set_light(values.data()), qbx3172_result_ok);
    // The controller's wiring: frame byte k + 1 carries host value entry k.
    const std::vector<uint8_t> expected(std::begin(oracle_channel_order),
                                        std::end(oracle_channel_order));
    EXPECT_EQ(frames_after(1, 2), std::vector<std::string>{frame_of(expected)});
}

TEST_F(frame_test, values_above_200_are_capped_in_the_frame_only)
{
    struct row {
        uint8_t host, sent;
    };
    const row rows[] = {{0, 0},     {1, 1},      {199, 199}, {200, 200},
                        {201, 200}, {0xFD, 200}, {255, 200}};
    connect();
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "host value " << (int)r.host);
        light_set values = all_lights(r.host);
        values[7] = 3; // a value under the cap among them stays as it is
        size_t before = scripted::frame_count(1);
        next_replies(1, {answer("R")});
        ASSERT_EQ(qbx3172_set_light(values.data()), qbx3172_result_ok);
        std::vector<uint8_t> expected(qbx3172::light_count, r.sent);
        expected[8] = 3; // host value 7 is frame byte 9
        EXPECT_EQ(frames_after(1, before), std::vector<std::string>{frame_of(expected)});
        EXPECT_EQ(last_values(), values) << "the accepted set is kept as the host passed it";
    }
}

// ---- Retries ----

struct retry_case {
    const char* name;
    std::vector<reply> replies; // to the frames of one send, in order
    qbx3172_result result;
    size_t frames;
    int32_t link_ready;
    bool accepted;
};

class retry_test : public line_fixture, public testing::WithParamInterface<retry_case> {};

TEST_P(retry_test, reply_letters_decide_the_result)
{
    const retry_case& c = GetParam();
    connect();
    light_set previous = all_lights(9);
    next_replies(1, {answer("R")});
    ASSERT_EQ(qbx3172_set_light(previous.data()), qbx3172_result_ok);

    light_set values = all_lights(255);
    values[0] = 17;
    size_t before = scripted::frame_count(1);
    next_replies(1, c.replies);
    EXPECT_EQ(qbx3172_set_light(values.data()), c.result);

    std::vector<std::string> sent = frames_after(1, before);
    EXPECT_EQ(sent.size(), c.frames);
    for (const std::string& f : sent)
        EXPECT_EQ(f, sent[0]) << "every attempt sends the same frame";
    EXPECT_EQ(qbx3172::link_ready, c.link_ready);
    light_set kept = last_values();
    EXPECT_EQ(kept, c.accepted ? values : previous);
    EXPECT_TRUE(scripted::boxes().empty());
}

// The replies of the tables, and the results as the host reads them.
const reply quiet = silence();
const reply R = answer("R"), E = answer("E"), O = answer("O"), T = answer("T");
constexpr qbx3172_result ok = qbx3172_result_ok, not_ready = qbx3172_result_not_ready;
constexpr qbx3172_result reply_o = qbx3172_result_reply_o, reply_e = qbx3172_result_reply_e;
constexpr qbx3172_result reply_other = qbx3172_result_reply_other;
constexpr qbx3172_result no_answer = qbx3172_result_no_answer, no_port = qbx3172_result_no_port;

const retry_case retry_cases[] = {
    {"R", {R}, ok, 1, 1, true},
    {"E_R", {E, R}, ok, 2, 1, true},
    {"E_E_R", {E, E, R}, ok, 3, 1, true},
    {"E_E_O", {E, E, O}, reply_o, 3, 1, false},
    {"O_O_E", {O, O, E}, reply_e, 3, 1, false},
    {"E_E_T", {E, E, T}, not_ready, 3, 0, false},
    {"E_E_silence", {E, E, quiet}, not_ready, 3, 0, false},
    {"silence_x3", {quiet, quiet, quiet}, not_ready, 3, 0, false},
    {"T_T_R", {T, T, R}, ok, 3, 1, true},
    // Only position 0 counts: a letter after another byte ends the exchange
    // but does not give the result.
    {"E_E_lower_r", {E, E, answer("rR")}, reply_other, 3, 1, false},
    {"E_E_V", {E, E, answer("VE")}, reply_other, 3, 1, false},
    {"E_E_0x80", {E, E, answer("\x80T")}, reply_other, 3, 1, false},
    {"E_E_0xFF", {E, E, answer("\xFFO")}, reply_other, 3, 1, false},
    {"E_E_overflow", {E, E, answer("abcdefghijk")}, reply_other, 3, 1, false},
    {"R_after_the_third", {E, E, E, R}, reply_e, 3, 1, false},
};

INSTANTIATE_TEST_SUITE_P(replies, retry_test, testing::ValuesIn(retry_cases),
                         [](const testing::TestParamInfo<retry_case>& info) {
                             return std::string(info.param.name);
                         });

// ---- The probe ----

// What one COM port is during a probe.
struct port_setup {
    presence state;
    std::vector<reply> replies; // its device's replies to the probe frames
};

struct probe_case {
    const char* name;
    std::vector<port_setup> ports; // COM1 to COM4
    qbx3172_result result;
    std::vector<size_t> frames; // per port
    int open_port;              // held open afterwards, 0 for none
};

const port_setup absent{presence::missing, {}};
const port_setup held{presence::held_by_other, {}};
const port_setup silent{presence::present, {}};
const port_setup accepting{presence::present, {answer("R"), answer("R")}};
const port_setup refusing{presence::present, std::vector<reply>(6, answer("E"))};

class probe_test : public line_fixture, public testing::WithParamInterface<probe_case> {};

TEST_P(probe_test, finds_the_controller_or_says_why_not)
{
    const probe_case& c = GetParam();
    for (int p = 1; p <= 4; ++p) {
        scripted::set_port(p, c.ports[p - 1].state);
        scripted::script_replies(p, c.ports[p - 1].replies);
    }
    memset(qbx3172::last_values, 5, sizeof qbx3172::last_values);

    EXPECT_EQ(qbx3172_initial(0), c.result);

    for (int p = 1; p <= 4; ++p) {
        SCOPED_TRACE(testing::Message() << "COM" << p);
        std::vector<std::string> sent = scripted::frames(p);
        EXPECT_EQ(sent.size(), c.frames[p - 1]);
        for (const std::string& f : sent)
            EXPECT_EQ(f, zero_frame());
        EXPECT_EQ(scripted::is_open(p), p == c.open_port);
    }
    bool found = c.result == qbx3172_result_ok;
    EXPECT_EQ(qbx3172::link_ready, found ? 1 : 0);
    EXPECT_EQ(serial_port_view::reply_limit_ms(qbx3172::the_port), found ? 1000u : 100u);
    bool opened_any = c.result != qbx3172_result_no_port;
    light_set kept = last_values();
    EXPECT_EQ(kept, all_lights(opened_any ? 0 : 5));
    EXPECT_TRUE(scripted::boxes().empty());
    // The four events of the last opening, and the port only when found.
    EXPECT_EQ(scripted::live_handles(), found ? 5u : 4u);
}

// 100 ms is the limit of every probe exchange: 100 ms is in time, 101 not.
const port_setup answers_at_100{presence::present, {answer("R", 100), answer("R", 100)}};
const port_setup answers_at_101{presence::present, std::vector<reply>(3, answer("R", 101))};
// Only the second send counts: its first attempt, or its last.
const port_setup accepts_first{presence::present, {R, E, E, E}};
const port_setup accepts_at_last{presence::present, {E, E, E, O, O, R}};

const probe_case probe_cases[] = {
    {"none_present", {absent, absent, absent, absent}, no_port, {0, 0, 0, 0}, 0},
    {"all_held", {held, held, held, held}, no_port, {0, 0, 0, 0}, 0},
    {"all_silent", {silent, silent, silent, silent}, no_answer, {3, 3, 3, 3}, 0},
    {"all_refusing", {refusing, refusing, refusing, refusing}, no_answer, {6, 6, 6, 6}, 0},
    {"silent_then_controller", {silent, accepting, accepting, accepting}, ok, {3, 2, 0, 0}, 2},
    {"controller_on_com1", {accepting, accepting, accepting, accepting}, ok, {2, 0, 0, 0}, 1},
    {"controller_on_com4", {absent, held, silent, accepting}, ok, {0, 0, 3, 2}, 4},
    {"only_held_and_silent", {held, silent, absent, held}, no_answer, {0, 3, 0, 0}, 0},
    {"first_send_only", {accepts_first, absent, absent, absent}, no_answer, {4, 0, 0, 0}, 0},
    {"second_send_at_last", {accepts_at_last, absent, absent, absent}, ok, {6, 0, 0, 0}, 1},
    {"answer_at_the_limit", {answers_at_100, absent, absent, absent}, ok, {2, 0, 0, 0}, 1},
    {"answer_past_the_limit", {answers_at_101, absent, absent, absent}, no_answer, {3, 0, 0, 0}, 0},
};

INSTANTIATE_TEST_SUITE_P(ports, probe_test, testing::ValuesIn(probe_cases),
                         [](const testing::TestParamInfo<probe_case>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(driver_test, probe_of_a_silent_port_takes_half_a_second_per_exchange)
{
    scripted::set_port(1, presence::present);
    DWORD start = scripted::clock();
    EXPECT_EQ(qbx3172_initial(0), qbx3172_result_no_answer);
    EXPECT_EQ(scripted::clock() - start, 3 * 500u);
}

TEST_F(driver_test, a_second_probe_starts_again_at_com1_and_clears_last_values)
{
    connect(2);
    scripted::set_port(1, presence::present);
    scripted::script_replies(1, {answer("R"), answer("R")});
    light_set values = all_lights(40);
    next_replies(2, {answer("R")});
    ASSERT_EQ(qbx3172_set_light(values.data()), qbx3172_result_ok);
    scripted::clear_calls();

    EXPECT_EQ(qbx3172_initial(0), qbx3172_result_ok);
    EXPECT_TRUE(scripted::is_open(1));
    EXPECT_FALSE(scripted::is_open(2));
    EXPECT_EQ(scripted::frames(1), std::vector<std::string>(2, zero_frame()));
    // The open port is closed before COM1 is opened.
    std::vector<scripted::call_record> calls = scripted::calls();
    size_t close_at = calls.size(), open_at = calls.size();
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].name == "CloseHandle" && calls[i].port == 2 && close_at == calls.size())
            close_at = i;
        if (calls[i].name == "CreateFileA" && open_at == calls.size())
            open_at = i;
    }
    EXPECT_LT(close_at, open_at);
    EXPECT_EQ(calls[open_at].port, 1);
}

TEST_F(driver_test, the_probe_opens_com1_to_com4_and_no_other_port)
{
    for (int p = 0; p <= 9; ++p)
        scripted::set_port(p, presence::present);
    scripted::script_replies(5, {answer("R"), answer("R")}); // a controller it must not find
    EXPECT_EQ(qbx3172_initial(0), qbx3172_result_no_answer);
    std::vector<int> opened;
    for (const scripted::call_record& c : scripted::calls())
        if (c.name == "CreateFileA")
            opened.push_back(c.port);
    EXPECT_EQ(opened, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(serial_port_view::write_capacity(qbx3172::the_port), 512u);
}

// The port of before is closed by the first opening of the probe; with no
// port found the link stays disarmed and a set touches nothing.
TEST_F(driver_test, a_probe_that_finds_no_port_after_one_that_did_leaves_the_link_disarmed)
{
    connect();
    scripted::set_port(1, presence::missing);
    EXPECT_EQ(qbx3172_initial(0), qbx3172_result_no_port);
    scripted::clear_calls();
    light_set values = all_lights(3);
    EXPECT_EQ(qbx3172_set_light(values.data()), qbx3172_result_not_ready);
    EXPECT_TRUE(scripted::calls().empty());
    EXPECT_TRUE(scripted::boxes().empty());
}

TEST_F(driver_test, repeated_probes_leak_nothing)
{
    scripted::set_port(1, presence::present);
    scripted::set_port(2, presence::present);
    scripted::set_default_reply(2, answer("R"));
    ASSERT_EQ(qbx3172_initial(0), qbx3172_result_ok);
    size_t handles = scripted::live_handles();
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(qbx3172_initial(0), qbx3172_result_ok);
    EXPECT_EQ(scripted::live_handles(), handles);
    EXPECT_EQ(scripted::live_locks(), 1u);
}

// ---- The link flag ----

TEST_F(driver_test, link_ready_follows_probe_timeouts_reset_and_close)
{
    const light_set values = all_lights(1);
    scripted::set_port(1, presence::present);

    // Before any probe: nothing is sent.
    EXPECT_EQ(qbx3172_set_light(values.data()), qbx3172_result_not_ready);
    EXPECT_EQ(scripted::frame_count(1), 0u);

    scripted::script_replies(1, {answer("R"), answer("R")});
    ASSERT_EQ(qbx3172_initial(0), qbx3172_result_ok);
    EXPECT_EQ(qbx3172::link_ready, 1);

    // A time-out on the third attempt disarms the link but keeps the port.
    next_replies(1, {answer("E"), answer("E"), silence()});
    EXPECT_EQ(qbx3172_set_light(values.data()), qbx3172_result_not_ready);
    EXPECT_EQ(qbx3172::link_ready, 0);
    EXPECT_TRUE(scripted::is_open(1));
    size_t sent = scripted::frame_count(1);
    EXPECT_EQ(qbx3172_set_light(values.data()), qbx3172_result_not_ready);
    EXPECT_EQ(scripted::frame_count(1), sent);

    // Re-armed, the same port is used again.
    EXPECT_EQ(qbx3172_reset_timeouts(), qbx3172_result_ok);
    EXPECT_EQ(qbx3172::link_ready, 1);
    next_replies(1, {answer("R")});
    EXPECT_EQ(qbx3172_set_light(values.data()), qbx3172_result_ok);
    EXPECT_EQ(scripted::frame_count(1), sent + 1);

    // Other results leave the flag as it is.
    next_replies(1, {answer("E"), answer("E"), answer("E")});
    EXPECT_EQ(qbx3172_set_light(values.data()), qbx3172_result_reply_e);
    EXPECT_EQ(qbx3172::link_ready, 1);

    EXPECT_EQ(qbx3172_close(), qbx3172_result_ok);
    EXPECT_EQ(qbx3172::link_ready, 0);
    EXPECT_FALSE(scripted::is_open(1));
    sent = scripted::frame_count(1);
    EXPECT_EQ(qbx3172_set_light(values.data()), qbx3172_result_not_ready);
    EXPECT_EQ(scripted::frame_count(1), sent);
    EXPECT_EQ(qbx3172_close(), qbx3172_result_ok);
    EXPECT_EQ(serial_port_view::reply_limit_ms(qbx3172::the_port), 1000u)
        << "close keeps the reply limit";

    // A failed probe leaves the link disarmed.
    scripted::set_default_reply(1, silence());
    EXPECT_EQ(qbx3172_initial(0), qbx3172_result_no_answer);
    EXPECT_EQ(qbx3172::link_ready, 0);
}

TEST_F(driver_test, reset_timeouts_touches_neither_port_nor_limit)
{
    connect();
    qbx3172::the_port.set_reply_limit(321);
    EXPECT_EQ(qbx3172_reset_timeouts(), qbx3172_result_ok);
    EXPECT_EQ(serial_port_view::reply_limit_ms(qbx3172::the_port), 321u);
    EXPECT_TRUE(scripted::calls().empty());
}

// ---- Arguments that are never read ----
// tests/reliability/host_input_test.cpp: every value gives the same result
// and the very same platform calls.

} // namespace
} // namespace qbx3172_test
