// The POSIX layer on ptys: reads and writes.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "tests/posix/comm_fixture.h"

namespace {

struct transfer : comm_fixture {};

TEST_F(transfer, every_overlapped_call_resets_its_event_when_it_begins)
{
    uint8_t byte = 0;
    DWORD done = 0;
    const uint8_t frame[3] = {0xfd, 1, 0xfe};
    struct call_case {
        const char* what;
        std::function<BOOL()> call;
        bool completes;
        bool read_under_way;
    };
    // The read under way ends with nothing after 50 ms.
    COMMTIMEOUTS short_timeouts{0, 0, 50, 0, 0};
    ASSERT_TRUE(SetCommTimeouts(port, &short_timeouts));
    const call_case cases[] = {
        {"a write that completes", [&] { return WriteFile(port, frame, 3, &done, &ov); }, true, false},
        {"a read with nothing queued", [&] { return ReadFile(port, &byte, 1, &done, &ov); }, false, true},
        {"a comm wait that becomes outstanding", [&] { return WaitCommEvent(port, &word, &ov); }, false, false},
        {"a refused comm wait", [&] { return WaitCommEvent(port, &word, &ov); }, false, false},
    };
    for (const call_case& c : cases) {
        SCOPED_TRACE(c.what);
        SetEvent(ov.hEvent);
        BOOL ok = c.call();
        EXPECT_EQ(ok != FALSE, c.completes);
        EXPECT_EQ(is_signalled(ov.hEvent), c.completes);
        if (c.read_under_way) {
            EXPECT_TRUE(GetOverlappedResult(port, &ov, &done, TRUE));
            EXPECT_EQ(done, 0u);
            EXPECT_TRUE(is_signalled(ov.hEvent));
        }
    }
    // A call on a closed port fails, and still resets the event.
    SetEvent(ov.hEvent);
    EXPECT_FALSE(WaitCommEvent(nullptr, &word, &ov));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(is_signalled(ov.hEvent));
}

TEST_F(transfer, a_read_under_way_gets_the_byte_that_arrives)
{
    uint8_t byte = 0;
    DWORD done = 0;
    ASSERT_FALSE(ReadFile(port, &byte, 1, &done, &ov));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    std::thread sender([&] {
        usleep(50000);
        line.send({'E'});
    });
    EXPECT_TRUE(GetOverlappedResult(port, &ov, &done, TRUE));
    sender.join();
    EXPECT_EQ(done, 1u);
    EXPECT_EQ(byte, 'E');
}

} // namespace
