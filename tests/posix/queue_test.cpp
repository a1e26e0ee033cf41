// The POSIX layer on ptys: the purge and the count of the input queue.
#include <gtest/gtest.h>

#include <vector>

#include "tests/posix/comm_fixture.h"

namespace {

struct queue : comm_fixture {};

TEST_F(queue, purge_discards_bytes_the_wait_has_taken_from_the_tty)
{
    line.send({'x', 'y'});
    ASSERT_FALSE(WaitCommEvent(port, &word, &ov));
    ASSERT_EQ(WaitForMultipleObjects(1, &ov.hEvent, FALSE, 2000), WAIT_OBJECT_0);
    ASSERT_EQ(queued(), 2u);
    ASSERT_TRUE(PurgeComm(port, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR));
    EXPECT_EQ(queued(), 0u);
    // The purged bytes are neither news nor read.
    ASSERT_FALSE(WaitCommEvent(port, &word, &ov));
    EXPECT_EQ(WaitForMultipleObjects(1, &ov.hEvent, FALSE, 100), WAIT_TIMEOUT);
    line.send({'z'});
    ASSERT_EQ(WaitForMultipleObjects(1, &ov.hEvent, FALSE, 2000), WAIT_OBJECT_0);
    uint8_t byte = 0;
    DWORD done = 0;
    ASSERT_TRUE(ReadFile(port, &byte, 1, &done, &ov));
    EXPECT_EQ(byte, 'z');
    EXPECT_EQ(queued(), 0u);
}

TEST_F(queue, purge_empties_the_input_queue_and_close_ends_the_wait)
{
    line.send({'x', 'y', 'z'});
    ASSERT_TRUE(wait_until_queued(port, 3));
    EXPECT_EQ(queued(), 3u);
    EXPECT_TRUE(PurgeComm(port, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR));
    EXPECT_EQ(queued(), 0u);
    DWORD mask = 0;
    EXPECT_TRUE(GetCommMask(port, &mask));
    EXPECT_EQ(mask, EV_RXCHAR | EV_RXFLAG);

    ASSERT_FALSE(WaitCommEvent(port, &word, &ov));
    EXPECT_FALSE(is_signalled(ov.hEvent));
    EXPECT_TRUE(CloseHandle(port));
    EXPECT_TRUE(is_signalled(ov.hEvent));
    port = open_configured();
    EXPECT_NE(port, INVALID_HANDLE_VALUE);
}

// A completed write counts as sent: a purge right after it (the next
// attempt's, with every flag) cuts nothing of the frame, whether or not the
// far end has read it yet, and still empties the input queue.
TEST_F(queue, a_purge_after_a_completed_write_loses_no_byte_of_it)
{
    std::vector<uint8_t> frame(45, 0);
    frame.front() = 0xfd;
    frame.back() = 0xfe;
    line.send({'x'});
    ASSERT_TRUE(wait_until_queued(port, 1));
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(port, frame.data(), (DWORD)frame.size(), &done, &ov));
    ASSERT_TRUE(PurgeComm(port, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR));
    EXPECT_EQ(queued(), 0u);
    EXPECT_EQ(line.receive(frame.size()), frame);
}

} // namespace
