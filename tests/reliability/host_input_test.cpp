// What the host passes. The argument of qbx3172_initial and of
// qbx3172_get_light is never read: any value gives the same result and the
// very same platform calls. The values of qbx3172_set_light are read, 43 of
// them and not one more, and left as they were.
#include <stdlib.h>

#include "tests/support/line_fixture.h"

namespace qbx3172_test {
namespace {

// The cases that need no table of their own.
class host_input_test : public line_fixture {};

using scripted::presence;

const int32_t arguments[] = {INT32_MIN,  INT32_MIN + 1, -1,       0, 1, 43,
                             0x12345678, INT32_MAX - 1, INT32_MAX};

// Everything a call can leave behind that a value of the argument could change.
struct trace {
    int32_t result;
    std::vector<std::string> calls; // name, port, failure and error of each
    std::vector<std::string> boxes;
    std::vector<std::string> frames;
    int32_t link_ready;
    std::string reply;
    std::string last_values;
    DWORD reply_limit;
    bool operator==(const trace& o) const
    {
        return result == o.result && calls == o.calls && boxes == o.boxes && frames == o.frames &&
               link_ready == o.link_ready && reply == o.reply && last_values == o.last_values &&
               reply_limit == o.reply_limit;
    }
};

trace take_trace(int32_t result)
{
    trace t{result,
            {},
            {},
            {},
            qbx3172::link_ready,
            reply_bytes(qbx3172::reply_size),
            std::string(qbx3172::last_values, qbx3172::last_values + qbx3172::light_count),
            serial_port_view::reply_limit_ms(qbx3172::the_port)};
    for (const scripted::call_record& c : scripted::calls())
        t.calls.push_back(std::string(c.name) + " " + std::to_string(c.port) + " " +
                          std::to_string(c.failed) + " " + std::to_string(c.error));
    for (const scripted::message_box& b : scripted::boxes())
        t.boxes.push_back(b.text);
    for (int port = 1; port <= 4; ++port)
        for (const std::string& f : scripted::frames(port))
            t.frames.push_back(std::to_string(port) + ":" + f);
    return t;
}

// The lines the probe meets: nothing there; a silent port before the
// controller; a port that fails in its configuration and then answers;
// and the controller on COM1 already open from an earlier probe.
enum class line { empty, silent_then_controller, warning_then_controller, reopened };

// What the probe gives on the line, whatever the argument.
int32_t probe_result(line l)
{
    return l == line::empty ? qbx3172_result_no_port : qbx3172_result_ok;
}

class unread_argument_test : public line_fixture, public testing::WithParamInterface<line> {
protected:
    // The same start for every argument value.
    void prepare()
    {
        qbx3172_close();
        scripted::reset();
        qbx3172::the_port.set_reply_limit(qbx3172::default_reply_limit_ms);
        memset(qbx3172::last_values, 9, sizeof qbx3172::last_values);
        switch (GetParam()) {
        case line::empty:
            break;
        case line::silent_then_controller:
            scripted::set_port(1, presence::present);
            scripted::set_port(3, presence::present);
            scripted::set_default_reply(3, answer("R"));
            break;
        case line::warning_then_controller:
            scripted::set_port(2, presence::present);
            scripted::set_default_reply(2, answer("R"));
            scripted::fail_call("GetCommState", 1, ERROR_GEN_FAILURE);
            break;
        case line::reopened:
            scripted::set_port(1, presence::present);
            scripted::set_default_reply(1, answer("R"));
            ASSERT_EQ(qbx3172_initial(0), qbx3172_result_ok);
            break;
        }
        scripted::clear_calls();
    }
};

TEST_P(unread_argument_test, initial_and_get_light_do_the_same_for_every_value)
{
    // Whatever ran before in this process (an event the_port could not make,
    // made at its next opening), the_port has been opened on a line like
    // this one: every run below replaces events of an earlier line.
    prepare();
    qbx3172_initial(0);
    prepare();
    const trace probe_zero = take_trace(qbx3172_initial(0));
    EXPECT_EQ(probe_zero.result, probe_result(GetParam()));
    EXPECT_FALSE(probe_zero.calls.empty());
    scripted::clear_calls();
    const trace get_zero = take_trace(qbx3172_get_light(0));
    EXPECT_EQ(get_zero.result, qbx3172_result_ok);
    EXPECT_TRUE(get_zero.calls.empty());
    for (int32_t a : arguments) {
        SCOPED_TRACE(a);
        prepare();
        EXPECT_TRUE(take_trace(qbx3172_initial(a)) == probe_zero);
        scripted::clear_calls();
        EXPECT_TRUE(take_trace(qbx3172_get_light(a)) == get_zero);
    }
}

std::string line_name(const testing::TestParamInfo<line>& info)
{
    static const char* const names[] = {"empty", "silent_then_controller",
                                        "warning_then_controller", "reopened"};
    return names[(int)info.param];
}

INSTANTIATE_TEST_SUITE_P(lines, unread_argument_test,
                         testing::Values(line::empty, line::silent_then_controller,
                                         line::warning_then_controller, line::reopened),
                         line_name);

// The values sit at the very end of their allocation, so that a read of a
// 44th value is caught by AddressSanitizer in the sanitizer build; they are
// the same afterwards, whatever the controller answers.
TEST_F(host_input_test, set_light_reads_its_43_values_and_leaves_them)
{
    connect(1);
    next_replies(1, {answer("E"), answer("O"), answer("R")});
    uint8_t* values = static_cast<uint8_t*>(malloc(qbx3172::light_count));
    for (int i = 0; i < qbx3172::light_count; ++i)
        values[i] = (uint8_t)(255 - i);
    EXPECT_EQ(qbx3172_set_light(values), qbx3172_result_ok);
    for (int i = 0; i < qbx3172::light_count; ++i)
        EXPECT_EQ(values[i], (uint8_t)(255 - i)) << i;
    EXPECT_EQ(std::string(qbx3172::last_values, qbx3172::last_values + qbx3172::light_count),
              std::string(values, values + qbx3172::light_count));
    free(values);
}

} // namespace
} // namespace qbx3172_test
