// A device that goes away: its calls fail with codes, and nothing spins.
#include <gtest/gtest.h>

#include "interface/qbx3172.h"
#include "tests/posix/comm_fixture.h"
#include "tests/posix/spin_meter.h"
#include "tests/support/pty_line.h"

namespace {

// Passes as the exchange makes them on a line that has gone: each comm wait
// fails at once, and the 100 ms slice after it blocks rather than spins.
void expect_passes_block(HANDLE port, DWORD& word, OVERLAPPED& ov, int passes)
{
    spin_meter meter;
    for (int pass = 0; pass < passes; ++pass) {
        EXPECT_FALSE(WaitCommEvent(port, &word, &ov));
        EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(WaitForMultipleObjects(1, &ov.hEvent, FALSE, 100), WAIT_TIMEOUT);
    }
    EXPECT_GE(meter.wall(), 0.1 * passes - 0.01);
    EXPECT_TRUE(meter.blocked());
}

struct hangup : comm_fixture {};

TEST_F(hangup, outstanding_wait_completes_once_then_calls_fail_and_waits_block)
{
    ASSERT_FALSE(WaitCommEvent(port, &word, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);

    line.hang_up();
    EXPECT_EQ(WaitForMultipleObjects(1, &ov.hEvent, FALSE, 2000), WAIT_OBJECT_0);

    DWORD errors = 0, done = 0;
    COMSTAT status{};
    uint8_t byte = 0;
    EXPECT_FALSE(ClearCommError(port, &errors, &status));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(ReadFile(port, &byte, 1, &done, &ov));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(WriteFile(port, "x", 1, &done, &ov));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);

    expect_passes_block(port, word, ov, 4);
    EXPECT_TRUE(CloseHandle(port));
    port = INVALID_HANDLE_VALUE;
}

TEST_F(hangup, bytes_taken_from_the_tty_do_not_hide_the_hang_up)
{
    line.send({'a', 'b'});
    ASSERT_FALSE(WaitCommEvent(port, &word, &ov));
    ASSERT_EQ(WaitForMultipleObjects(1, &ov.hEvent, FALSE, 2000), WAIT_OBJECT_0);

    // Two bytes held by the layer, then the far end goes: the next wait ends.
    line.hang_up();
    ASSERT_FALSE(WaitCommEvent(port, &word, &ov));
    EXPECT_EQ(WaitForMultipleObjects(1, &ov.hEvent, FALSE, 2000), WAIT_OBJECT_0);
    DWORD errors = 0;
    COMSTAT status{};
    EXPECT_FALSE(ClearCommError(port, &errors, &status));
    EXPECT_EQ(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);

    expect_passes_block(port, word, ov, 3);
    EXPECT_TRUE(CloseHandle(port));
    port = INVALID_HANDLE_VALUE;
}

// A set on a silent line takes about 3 s; this catches a hang, not a slow set.
constexpr double set_bound_s = 30.0;

TEST(library, on_a_line_that_goes_away_neither_hangs_nor_spins)
{
    pty_line line;
    com1_mapping mapped(line.path);
    const uint8_t values[QBX3172_LIGHT_COUNT] = {};
    {
        controller peer(line);
        ASSERT_EQ(qbx3172_initial(0), qbx3172_result_ok);
        EXPECT_EQ(qbx3172_set_light(values), qbx3172_result_ok);

        // Silent but present: three exchanges of about a second each.
        peer.answering = false;
        spin_meter meter;
        EXPECT_EQ(qbx3172_set_light(values), qbx3172_result_not_ready);
        EXPECT_GT(meter.wall(), 2.5);
        EXPECT_LT(meter.wall(), set_bound_s);
        EXPECT_TRUE(meter.blocked());
    }

    // The far end closes: the warnings go to standard error, every pass
    // still blocks for its slice.
    ASSERT_EQ(qbx3172_reset_timeouts(), 0);
    line.hang_up();
    testing::internal::CaptureStderr();
    spin_meter meter;
    EXPECT_EQ(qbx3172_set_light(values), qbx3172_result_not_ready);
    EXPECT_GT(meter.wall(), 2.5);
    EXPECT_LT(meter.wall(), set_bound_s);
    EXPECT_TRUE(meter.blocked());
    std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_NE(warnings.find("WaitCommEvent()"), std::string::npos);
    EXPECT_NE(warnings.find("disconnected"), std::string::npos);
    EXPECT_EQ(qbx3172_close(), 0);
}

} // namespace
