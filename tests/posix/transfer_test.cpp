// The POSIX layer on ptys: reads and writes.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <termios.h>
#include <unistd.h>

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
        {"a write that completes", [&] { return WriteFile(port, frame, 3, &done, &ov); }, true,
         false},
        {"a read with nothing queued", [&] { return ReadFile(port, &byte, 1, &done, &ov); }, false,
         true},
        {"a comm wait that becomes outstanding", [&] { return WaitCommEvent(port, &word, &ov); },
         false, false},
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

// A write under way on a line whose output is held off (tcflow on the
// port's side): a wait on its event carries it on as GetOverlappedResult
// does, and ends when the write does (by its bytes going out, or by its
// time-out); where no time-out ends it, CancelIo does, at once.
TEST(write_under_way, a_wait_on_its_event_ends_with_it_and_cancel_io_ends_it_at_once)
{
    struct write_case {
        const char* what;
        DWORD write_timeout_ms; // 0: none in force
        bool let_go_after_100_ms;
        DWORD wait_ms;
        DWORD wait_result;
        DWORD error; // GetOverlappedResult's after the wait (and CancelIo)
        DWORD written;
    } cases[] = {
        {"its time-out ends it", 300, false, 10000, WAIT_OBJECT_0, ERROR_SUCCESS, 0},
        {"the output let go ends it", 0, true, 10000, WAIT_OBJECT_0, ERROR_SUCCESS, 3},
        {"nothing ends it", 0, false, 300, WAIT_TIMEOUT, ERROR_OPERATION_ABORTED, 0},
    };
    for (const write_case& c : cases) {
        SCOPED_TRACE(c.what);
        pty_line line;
        int port_side = line.open_port_side(); // before the port keeps other openers out
        ASSERT_GE(port_side, 0);
        com1_mapping mapped(line.path);
        HANDLE port = open_configured();
        ASSERT_NE(port, INVALID_HANDLE_VALUE);
        COMMTIMEOUTS timeouts{1000, 1000, 1000, 0, c.write_timeout_ms};
        ASSERT_TRUE(SetCommTimeouts(port, &timeouts));
        OVERLAPPED ov{};
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD comm_word = 0;
        OVERLAPPED comm{};
        comm.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ASSERT_FALSE(WaitCommEvent(port, &comm_word, &comm));
        ASSERT_EQ(tcflow(port_side, TCOOFF), 0);
        const uint8_t frame[3] = {0xfd, 1, 0xfe};
        DWORD done = 0;
        ASSERT_FALSE(WriteFile(port, frame, 3, &done, &ov));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        std::thread let_go([&] {
            if (c.let_go_after_100_ms) {
                usleep(100000);
                tcflow(port_side, TCOON);
            }
        });
        double start = seconds_now();
        EXPECT_EQ(WaitForMultipleObjects(1, &ov.hEvent, FALSE, c.wait_ms), c.wait_result);
        double waited = seconds_now() - start;
        let_go.join();
        if (c.wait_result == WAIT_TIMEOUT) {
            EXPECT_TRUE(CancelIo(port));
            EXPECT_TRUE(is_signalled(ov.hEvent));
            EXPECT_TRUE(is_signalled(comm.hEvent)) << "the comm wait is cancelled too";
        } else {
            EXPECT_LT(waited, 5.0) << "the wait outlasted the write";
        }
        start = seconds_now();
        BOOL ok = GetOverlappedResult(port, &ov, &done, TRUE);
        EXPECT_LT(seconds_now() - start, 0.5) << "the write had ended";
        EXPECT_EQ(ok != FALSE, c.error == ERROR_SUCCESS);
        if (!ok) {
            EXPECT_EQ(GetLastError(), c.error);
        }
        EXPECT_EQ(done, c.written);
        tcflow(port_side, TCOON);
        close(port_side);
        CloseHandle(port);
        CloseHandle(ov.hEvent);
        CloseHandle(comm.hEvent);
    }
}

} // namespace
