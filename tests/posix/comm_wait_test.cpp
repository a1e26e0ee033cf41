// The POSIX layer on ptys: the comm wait, and the bytes it reports.
#include <gtest/gtest.h>

#include <thread>

#include "tests/posix/comm_fixture.h"

namespace {

struct comm_wait : comm_fixture {};

TEST_F(comm_wait, second_wait_is_refused_and_arriving_bytes_complete_the_first)
{
    ASSERT_FALSE(WaitCommEvent(port, &word, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_FALSE(WaitCommEvent(port, &word, &ov));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    std::thread sender([&] {
        usleep(100000);
        line.send({'R'});
    });
    HANDLE events[2] = {CreateEventA(nullptr, TRUE, FALSE, nullptr), ov.hEvent};
    double start = seconds_now();
    EXPECT_EQ(WaitForMultipleObjects(2, events, FALSE, 3000), WAIT_OBJECT_0 + 1);
    double took = seconds_now() - start;
    sender.join();
    EXPECT_GT(took, 0.05);
    EXPECT_LT(took, 2.0);
    EXPECT_EQ(word, EV_RXCHAR | EV_RXFLAG);
    EXPECT_EQ(queued(), 1u);
    CloseHandle(events[0]);
}

TEST_F(comm_wait, queued_bytes_are_reported_without_waiting_and_only_once)
{
    line.send({'a', 'b'});
    ASSERT_TRUE(wait_until_queued(port, 2));
    // Either at once or by the wait, without waiting.
    if (!WaitCommEvent(port, &word, &ov)) {
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    }
    EXPECT_EQ(WaitForMultipleObjects(1, &ov.hEvent, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(queued(), 2u);

    // Nothing new: the next wait is outstanding and the slice runs out.
    ASSERT_FALSE(WaitCommEvent(port, &word, &ov));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    double start = seconds_now();
    EXPECT_EQ(WaitForMultipleObjects(1, &ov.hEvent, FALSE, 200), WAIT_TIMEOUT);
    EXPECT_GT(seconds_now() - start, 0.15);

    // A new byte is news again.
    line.send({'c'});
    EXPECT_EQ(WaitForMultipleObjects(1, &ov.hEvent, FALSE, 2000), WAIT_OBJECT_0);
    EXPECT_EQ(queued(), 3u);
}

TEST_F(comm_wait, bytes_a_read_took_ahead_complete_the_next_wait_at_once)
{
    line.send({'a', 'b', 'c'});
    ASSERT_TRUE(wait_until_queued(port, 3));
    uint8_t byte = 0;
    DWORD done = 0;
    ASSERT_TRUE(ReadFile(port, &byte, 1, &done, &ov));
    EXPECT_EQ(byte, 'a');
    ASSERT_TRUE(WaitCommEvent(port, &word, &ov));
    EXPECT_TRUE(is_signalled(ov.hEvent));
    EXPECT_EQ(word, EV_RXCHAR | EV_RXFLAG);
    EXPECT_EQ(queued(), 2u);
    ASSERT_FALSE(WaitCommEvent(port, &word, &ov));
    EXPECT_EQ(WaitForMultipleObjects(1, &ov.hEvent, FALSE, 100), WAIT_TIMEOUT);
}

TEST_F(comm_wait, a_byte_that_comes_after_the_wait_read_the_tty_is_reported_next)
{
    line.send({'a'});
    ASSERT_FALSE(WaitCommEvent(port, &word, &ov));
    ASSERT_EQ(WaitForMultipleObjects(1, &ov.hEvent, FALSE, 2000), WAIT_OBJECT_0);
    // In the tty before the drain: this drain or the next wait has it.
    line.send({'b'});
    usleep(20000);
    std::string got = drain_as_exchange(*this);
    if (got.size() < 2) {
        ASSERT_FALSE(WaitCommEvent(port, &word, &ov));
        ASSERT_EQ(WaitForMultipleObjects(1, &ov.hEvent, FALSE, 2000), WAIT_OBJECT_0);
        got += drain_as_exchange(*this);
    }
    EXPECT_EQ(got, "ab");
    // After the drain: the next wait has it.
    line.send({'c'});
    ASSERT_FALSE(WaitCommEvent(port, &word, &ov));
    ASSERT_EQ(WaitForMultipleObjects(1, &ov.hEvent, FALSE, 2000), WAIT_OBJECT_0);
    EXPECT_EQ(drain_as_exchange(*this), "c");
    ASSERT_FALSE(WaitCommEvent(port, &word, &ov));
    EXPECT_EQ(WaitForMultipleObjects(1, &ov.hEvent, FALSE, 100), WAIT_TIMEOUT);
}

TEST_F(comm_wait, after_a_drain_a_silent_line_waits_the_full_slice)
{
    line.send({'R'});
    ASSERT_FALSE(WaitCommEvent(port, &word, &ov));
    ASSERT_EQ(WaitForMultipleObjects(1, &ov.hEvent, FALSE, 2000), WAIT_OBJECT_0);
    drain();
    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(pass);
        EXPECT_FALSE(WaitCommEvent(port, &word, &ov));
        double start = seconds_now();
        EXPECT_EQ(WaitForMultipleObjects(1, &ov.hEvent, FALSE, 150), WAIT_TIMEOUT);
        EXPECT_GT(seconds_now() - start, 0.12);
    }
}

} // namespace
