// The scripted line itself, where it stands for what Windows does and the
// exchange relies on: reads and writes that end later, and the four purges.
#include <gtest/gtest.h>

#include <string>

#include "platform/scripted/scripted_line.h"

namespace qbx3172_test {
namespace {

// A port opened and configured as the library does it, and one record with
// its own event for each of a read and a write.
class scripted_line_test : public testing::Test {
protected:
    void SetUp() override
    {
        scripted::reset();
        scripted::set_port(1, scripted::presence::present);
        port = CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(port, INVALID_HANDLE_VALUE);
        COMMTIMEOUTS timeouts = {1000, 1000, 1000, 1000, 1000};
        ASSERT_TRUE(SetCommTimeouts(port, &timeouts));
        ASSERT_TRUE(SetCommMask(port, EV_RXCHAR));
        read_record.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        write_record.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }

    void TearDown() override { scripted::reset(); }

    // Starts a one-byte read that goes pending.
    void start_read()
    {
        DWORD got = 0;
        ASSERT_FALSE(ReadFile(port, &byte, 1, &got, &read_record));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    }

    void start_write(const std::string& frame)
    {
        DWORD written = 0;
        ASSERT_FALSE(WriteFile(port, frame.data(), (DWORD)frame.size(), &written, &write_record));
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    }

    HANDLE port = nullptr;
    OVERLAPPED read_record{};
    OVERLAPPED write_record{};
    char byte = 0;
};

TEST_F(scripted_line_test, an_operation_under_way_is_incomplete_until_it_ends)
{
    scripted::set_reads_pending(1, true, 5);
    scripted::set_writes_pending(1, true, 7);
    scripted::put_waiting(1, "x");
    start_read();
    start_write("frame");
    DWORD start = scripted::clock();
    DWORD n = 99;
    for (OVERLAPPED* record : {&read_record, &write_record}) {
        EXPECT_FALSE(GetOverlappedResult(port, record, &n, FALSE));
        EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
        EXPECT_FALSE(scripted::is_signalled(record->hEvent));
    }
    EXPECT_TRUE(scripted::frames(1).empty()) << "the frame has not reached the device yet";

    ASSERT_TRUE(GetOverlappedResult(port, &read_record, &n, TRUE));
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(byte, 'x');
    EXPECT_EQ((DWORD)(scripted::clock() - start), 5u);
    ASSERT_TRUE(GetOverlappedResult(port, &write_record, &n, TRUE));
    EXPECT_EQ(n, 5u);
    EXPECT_EQ((DWORD)(scripted::clock() - start), 7u);
    EXPECT_EQ(scripted::frames(1), std::vector<std::string>{"frame"});
    // Ended, it stays ended: told not to wait, it gives the same result.
    EXPECT_TRUE(GetOverlappedResult(port, &write_record, &n, FALSE));
    EXPECT_EQ(n, 5u);
}

TEST_F(scripted_line_test, a_stalled_write_ends_with_its_time_out_and_no_byte_sent)
{
    scripted::set_writes_pending(1, true, scripted::stalled);
    start_write("abc");
    DWORD start = scripted::clock();
    DWORD n = 99;
    ASSERT_TRUE(GetOverlappedResult(port, &write_record, &n, TRUE));
    EXPECT_EQ(n, 0u);
    // 1000 ms per byte and 1000 ms more.
    EXPECT_EQ((DWORD)(scripted::clock() - start), 4000u);
    EXPECT_TRUE(scripted::frames(1).empty());
    EXPECT_EQ(scripted::lost_frames(1), std::vector<std::string>{"abc"});
}

struct purge_case {
    const char* name;
    DWORD flags;
    size_t queued;    // right after the purge, of the two bytes waiting
    DWORD read_error; // how the read under way ends
    DWORD read_count;
    DWORD write_error; // how the write under way ends
    bool frame_sent;   // the device received the frame whole
};

class purge_test : public scripted_line_test, public testing::WithParamInterface<purge_case> {};

TEST_P(purge_test, each_flag_acts_on_its_own_queue_or_operation)
{
    const purge_case& c = GetParam();
    scripted::set_reads_pending(1, true, 50);
    scripted::set_writes_pending(1, true, 50);
    scripted::put_waiting(1, "ab");
    start_read();
    start_write("frame");
    ASSERT_TRUE(PurgeComm(port, c.flags));
    EXPECT_EQ(scripted::queued(1), c.queued);

    auto ending = [this](OVERLAPPED* record, DWORD* n) {
        return GetOverlappedResult(port, record, n, TRUE) ? ERROR_SUCCESS : GetLastError();
    };
    DWORD n = 99;
    EXPECT_EQ(ending(&read_record, &n), c.read_error);
    EXPECT_EQ(n, c.read_count);
    EXPECT_EQ(ending(&write_record, &n), c.write_error);
    EXPECT_EQ(scripted::frames(1).size(), c.frame_sent ? 1u : 0u);
    EXPECT_EQ(scripted::lost_frames(1).size(), c.frame_sent ? 0u : 1u);
}

constexpr DWORD ok = ERROR_SUCCESS;
constexpr DWORD aborted = ERROR_OPERATION_ABORTED;

INSTANTIATE_TEST_SUITE_P(
    flags, purge_test,
    testing::Values(
        // The read, robbed of the queue, waits out its time-out with no byte.
        purge_case{"input_cleared", PURGE_RXCLEAR, 0, ok, 0, ok, true},
        purge_case{"read_aborted", PURGE_RXABORT, 2, aborted, 0, ok, true},
        // The write still ends, but its bytes never left the output queue.
        purge_case{"output_cleared", PURGE_TXCLEAR, 2, ok, 1, ok, false},
        purge_case{"write_aborted", PURGE_TXABORT, 2, ok, 1, aborted, false},
        purge_case{"all_four", PURGE_RXCLEAR | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_TXABORT, 0,
                   aborted, 0, aborted, false}),
    [](const testing::TestParamInfo<purge_case>& info) { return std::string(info.param.name); });

} // namespace
} // namespace qbx3172_test
