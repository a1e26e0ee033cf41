// The library on a pty whose controller misbehaves: a letter nobody asked
// for, output that is held off.
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include "interface/qbx3172.h"
#include "serial/wire.h"
#include "tests/support/pty_line.h"

namespace {

const uint8_t no_lights[QBX3172_LIGHT_COUNT] = {};

TEST(line_misbehaves, a_letter_before_the_frame_answers_nothing)
{
    pty_line line;
    // Opened before the library holds the port: to see what its tty holds.
    int port_side = line.open_port_side();
    ASSERT_GE(port_side, 0);
    com1_mapping mapped(line.path);
    controller peer(line, {"R", "R"}, "E");
    ASSERT_EQ(qbx3172_initial(0), qbx3172_result_ok);
    ASSERT_EQ(peer.frames, 2u);
    // Unprompted, between two calls: it waits in the tty for the next set.
    line.send({'R'});
    int in_tty = 0;
    const double deadline = seconds_now() + 10;
    while (ioctl(port_side, FIONREAD, &in_tty) == 0 && in_tty < 1 && seconds_now() < deadline)
        usleep(1000);
    close(port_side);
    ASSERT_EQ(in_tty, 1);
    EXPECT_EQ(qbx3172_set_light(no_lights), qbx3172_result_reply_e);
    EXPECT_EQ(peer.frames, 5u) << "the set sends its three frames";
    EXPECT_EQ(qbx3172_close(), 0);
}

// Output held off (tcflow on the port's side): every write stalls. A call
// still ends by the timing rules, well within these bounds, and blocks
// rather than spins.
struct stalled_case {
    const char* name;
    bool stalled_from_the_start; // else after a probe that found the controller
    int32_t result;
    double rule_s; // what the timing rules give
};

class stalled_output_test : public testing::TestWithParam<stalled_case> {};

TEST_P(stalled_output_test, ends_by_the_timing_rules)
{
    const stalled_case& c = GetParam();
    pty_line line;
    int port_side = line.open_port_side();
    ASSERT_GE(port_side, 0);
    com1_mapping mapped(line.path);
    controller peer(line);
    if (!c.stalled_from_the_start) {
        ASSERT_EQ(qbx3172_initial(0), qbx3172_result_ok);
    }
    ASSERT_EQ(tcflow(port_side, TCOOFF), 0);
    size_t frames = peer.frames;

    double cpu = cpu_seconds(), start = seconds_now();
    int32_t result = c.stalled_from_the_start ? qbx3172_initial(0) : qbx3172_set_light(no_lights);
    double took = seconds_now() - start;
    cpu = cpu_seconds() - cpu;
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(peer.frames, frames) << "nothing got out";
    EXPECT_GT(took, 0.8 * c.rule_s);
    EXPECT_LT(took, 3 * c.rule_s);
    EXPECT_LT(cpu, took / 4) << "cpu " << cpu << " s over " << took << " s";
    tcflow(port_side, TCOON);
    close(port_side);
    qbx3172_close();
}

INSTANTIATE_TEST_SUITE_P(
    line_misbehaves, stalled_output_test,
    testing::Values(
        // Three exchanges of one slice each; the second send is not made.
        stalled_case{"probe", true, qbx3172_result_no_answer, qbx3172::silent_port_ms / 1000.0},
        // Three exchanges of two slices each, as on a silent line.
        stalled_case{"set", false, qbx3172_result_not_ready, qbx3172::silent_set_min_ms / 1000.0}),
    [](const testing::TestParamInfo<stalled_case>& info) { return std::string(info.param.name); });

} // namespace
