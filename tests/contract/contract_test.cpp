// What the serial code relies on of each call behind platform/win32.h, as
// one table of cases run against both of the project's layers: the POSIX
// layer (contract.posix.*) and the scripted line the unit tests drive the
// driver on (contract.scripted.*). A case that holds for one layer only is a
// test double that has drifted from the real layer, or the other way round.
//
// Left out, as the serial code never meets them: reads and writes under way
// when their port is closed, the events word beyond EV_RXCHAR, and 1.5 stop
// bits put into force (a tty has no such setting).
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32.h"
#include "tests/contract/line_end.h"

namespace {

using contract::com1;

constexpr DWORD rx_events = EV_RXCHAR | EV_RXFLAG;
// Short read time-outs, so that a read of an empty queue ends soon on a
// real line too; the writes' as the driver sets them.
constexpr COMMTIMEOUTS short_timeouts{20, 20, 20, 0, 500};

HANDLE open_com1()
{
    return CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OVERLAPPED, nullptr);
}

HANDLE new_event()
{
    return CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

bool signalled(HANDLE event)
{
    return WaitForMultipleObjects(1, &event, FALSE, 0) == WAIT_OBJECT_0;
}

// COM1 present and open with the driver's mask and short read time-outs, and
// one overlapped record with its event.
struct open_port : testing::Test {
    void SetUp() override
    {
        contract::set_up(com1::present);
        port = open_com1();
        ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
        COMMTIMEOUTS timeouts = short_timeouts;
        ASSERT_TRUE(SetCommTimeouts(port, &timeouts));
        ASSERT_TRUE(SetCommMask(port, rx_events));
        record.hEvent = new_event();
    }
    void TearDown() override
    {
        if (port != INVALID_HANDLE_VALUE)
            CloseHandle(port);
        CloseHandle(record.hEvent);
        contract::tear_down();
    }
    DWORD queued()
    {
        DWORD errors = 0;
        COMSTAT status{};
        EXPECT_TRUE(ClearCommError(port, &errors, &status));
        return status.cbInQue;
    }
    // A read or write: at once, or once GetOverlappedResult has waited for it.
    // The bytes it moved; -1 when it failed.
    long finish(BOOL started, DWORD& done)
    {
        if (started)
            return (long)done;
        if (GetLastError() != ERROR_IO_PENDING)
            return -1;
        return GetOverlappedResult(port, &record, &done, TRUE) ? (long)done : -1;
    }

    HANDLE port = INVALID_HANDLE_VALUE;
    OVERLAPPED record{};
    DWORD word = 0xFFFF;
};

// ---- CreateFileA and CloseHandle ----

TEST(opening, com1_opens_when_present_and_free_and_says_why_not_otherwise)
{
    struct row {
        const char* name;
        com1 state;
        DWORD error; // ERROR_SUCCESS: it opens
    };
    const row rows[] = {
        {"present", com1::present, ERROR_SUCCESS},
        {"missing", com1::missing, ERROR_FILE_NOT_FOUND},
        {"held elsewhere", com1::held_elsewhere, ERROR_ACCESS_DENIED},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        contract::set_up(r.state);
        HANDLE port = open_com1();
        if (r.error == ERROR_SUCCESS) {
            EXPECT_NE(port, INVALID_HANDLE_VALUE);
            EXPECT_TRUE(CloseHandle(port));
        } else {
            EXPECT_EQ(port, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), r.error);
        }
        contract::tear_down();
    }
}

TEST(opening, a_port_held_here_is_refused_to_a_second_opening_until_it_is_closed)
{
    contract::set_up(com1::present);
    HANDLE first = open_com1();
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_EQ(open_com1(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(CloseHandle(first));
    HANDLE again = open_com1();
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
    contract::tear_down();
}

TEST_F(open_port, a_closed_handle_is_refused_by_every_call)
{
    ASSERT_TRUE(CloseHandle(port));
    HANDLE closed = port;
    port = INVALID_HANDLE_VALUE;
    COMMTIMEOUTS timeouts = short_timeouts;
    DCB state{};
    DWORD value = 0;
    COMSTAT status{};
    uint8_t byte = 0;
    const std::pair<const char*, std::function<BOOL()>> calls[] = {
        {"CloseHandle", [&] { return CloseHandle(closed); }},
        {"SetCommTimeouts", [&] { return SetCommTimeouts(closed, &timeouts); }},
        {"SetCommMask", [&] { return SetCommMask(closed, rx_events); }},
        {"GetCommMask", [&] { return GetCommMask(closed, &value); }},
        {"GetCommState", [&] { return GetCommState(closed, &state); }},
        {"SetCommState", [&] { return SetCommState(closed, &state); }},
        {"PurgeComm", [&] { return PurgeComm(closed, PURGE_RXCLEAR); }},
        {"ClearCommError", [&] { return ClearCommError(closed, &value, &status); }},
        {"WaitCommEvent", [&] { return WaitCommEvent(closed, &word, &record); }},
        {"ReadFile", [&] { return ReadFile(closed, &byte, 1, &value, &record); }},
        {"WriteFile", [&] { return WriteFile(closed, &byte, 1, &value, &record); }},
        {"GetOverlappedResult", [&] { return GetOverlappedResult(closed, &record, &value, TRUE); }},
    };
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(call());
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    }
}

// The exchange on a port that its shutdown closed resets the event that the
// ended wait left signalled.
TEST_F(open_port, closing_ends_an_outstanding_comm_wait_with_its_event_signalled)
{
    ASSERT_FALSE(WaitCommEvent(port, &word, &record));
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    EXPECT_FALSE(signalled(record.hEvent));
    ASSERT_TRUE(CloseHandle(port));
    port = INVALID_HANDLE_VALUE;
    EXPECT_TRUE(signalled(record.hEvent));
    EXPECT_EQ(word, 0u);
}

// ---- The line's settings ----

TEST_F(open_port, get_comm_state_reads_what_set_comm_state_put_into_force)
{
    struct row {
        DWORD baud;
        BYTE data, parity, stop;
        CHAR event_char;
    };
    // 8 bits, no parity: a pty keeps no other size or parity, whatever it
    // is given.
    const row rows[] = {
        {38400, 8, NOPARITY, ONESTOPBIT, 'q'},
        {9600, 8, NOPARITY, TWOSTOPBITS, 0},
        {1200, 8, NOPARITY, ONESTOPBIT, 'z'},
        {115200, 8, NOPARITY, TWOSTOPBITS, 'q'},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.baud << " baud, " << int(r.data) << " bits");
        DCB set{};
        ASSERT_TRUE(GetCommState(port, &set));
        set.BaudRate = r.baud;
        set.ByteSize = r.data;
        set.Parity = r.parity;
        set.StopBits = r.stop;
        set.EvtChar = r.event_char;
        set.fRtsControl = RTS_CONTROL_ENABLE;
        ASSERT_TRUE(SetCommState(port, &set));
        DCB read{};
        ASSERT_TRUE(GetCommState(port, &read));
        EXPECT_EQ(read.BaudRate, r.baud);
        EXPECT_EQ(read.ByteSize, r.data);
        EXPECT_EQ(read.Parity, r.parity);
        EXPECT_EQ(read.StopBits, r.stop);
        EXPECT_EQ(read.EvtChar, r.event_char);
        EXPECT_EQ(read.fRtsControl, DWORD(RTS_CONTROL_ENABLE));
    }
}

TEST_F(open_port, get_comm_mask_reads_the_mask_set)
{
    for (DWORD mask : {rx_events, DWORD(EV_RXCHAR), DWORD(0)}) {
        ASSERT_TRUE(SetCommMask(port, mask));
        DWORD read = 0xFFFF;
        EXPECT_TRUE(GetCommMask(port, &read));
        EXPECT_EQ(read, mask);
    }
}

TEST(build_comm_dcb, sets_the_four_members_its_text_names_and_keeps_the_rest)
{
    struct row {
        const char* text;
        bool read;
        DWORD baud;
        BYTE data, parity, stop;
    };
    // Before each: 1200 baud, 5 data bits, odd parity, 2 stop bits.
    const row rows[] = {
        {"baud=38400 parity=N data=8 stop=1", true, 38400, 8, NOPARITY, ONESTOPBIT},
        {"baud=9600 parity=e data=7 stop=2", true, 9600, 7, EVENPARITY, TWOSTOPBITS},
        {"parity=M", true, 1200, 5, MARKPARITY, TWOSTOPBITS},
        {"stop=1 data=6 parity=S baud=57600", true, 57600, 6, SPACEPARITY, ONESTOPBIT},
        {"stop=1.5", true, 1200, 5, ODDPARITY, ONE5STOPBITS},
        {"", true, 1200, 5, ODDPARITY, TWOSTOPBITS},
        {"baud=fast", false, 0, 0, 0, 0},
        {"baud=0", false, 0, 0, 0, 0},
        {"parity=Q", false, 0, 0, 0, 0},
        {"data=9", false, 0, 0, 0, 0},
        {"data=4", false, 0, 0, 0, 0},
        {"stop=3", false, 0, 0, 0, 0},
        {"speed=9600", false, 0, 0, 0, 0},
        {"baud=38400 parity", false, 0, 0, 0, 0},
    };
    contract::set_up(com1::missing);
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        DCB before{};
        before.DCBlength = sizeof before;
        before.BaudRate = 1200;
        before.fBinary = 1;
        before.fParity = 1;
        before.fRtsControl = RTS_CONTROL_ENABLE;
        before.ByteSize = 5;
        before.Parity = ODDPARITY;
        before.StopBits = TWOSTOPBITS;
        before.EvtChar = 'q';
        DCB built = before;
        if (!r.read) {
            EXPECT_FALSE(BuildCommDCBA(r.text, &built));
            EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
            EXPECT_EQ(memcmp(&built, &before, sizeof built), 0) << "untouched";
            continue;
        }
        ASSERT_TRUE(BuildCommDCBA(r.text, &built));
        DCB expected = before;
        expected.BaudRate = r.baud;
        expected.ByteSize = r.data;
        expected.Parity = r.parity;
        expected.StopBits = r.stop;
        EXPECT_EQ(memcmp(&built, &expected, sizeof built), 0) << "only the four members change";
    }
    contract::tear_down();
}

// ---- The comm wait ----

TEST_F(open_port, a_comm_wait_is_outstanding_until_bytes_arrive_and_refused_twice)
{
    ASSERT_FALSE(WaitCommEvent(port, &word, &record));
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    DWORD second = 0;
    EXPECT_FALSE(WaitCommEvent(port, &second, &record));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(WaitForMultipleObjects(1, &record.hEvent, FALSE, 30), DWORD(WAIT_TIMEOUT));

    contract::device_sends("R");
    EXPECT_EQ(WaitForMultipleObjects(1, &record.hEvent, FALSE, 10000), DWORD(WAIT_OBJECT_0));
    EXPECT_TRUE(word & EV_RXCHAR) << word;
}

// Bytes reported once: after they are read, the next wait is outstanding.
TEST_F(open_port, bytes_queued_before_a_wait_end_it_and_are_reported_once)
{
    contract::device_sends("ab");
    if (!WaitCommEvent(port, &word, &record)) {
        ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    }
    EXPECT_EQ(WaitForMultipleObjects(1, &record.hEvent, FALSE, 10000), DWORD(WAIT_OBJECT_0));
    EXPECT_TRUE(word & EV_RXCHAR) << word;

    char bytes[2] = {};
    DWORD done = 0;
    EXPECT_EQ(finish(ReadFile(port, bytes, 2, &done, &record), done), 2);
    EXPECT_EQ(std::string(bytes, 2), "ab");
    ASSERT_FALSE(WaitCommEvent(port, &word, &record));
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    EXPECT_EQ(WaitForMultipleObjects(1, &record.hEvent, FALSE, 30), DWORD(WAIT_TIMEOUT));
}

TEST_F(open_port, a_change_of_mask_ends_an_outstanding_wait_with_no_event)
{
    ASSERT_FALSE(WaitCommEvent(port, &word, &record));
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    ASSERT_TRUE(SetCommMask(port, rx_events));
    EXPECT_TRUE(signalled(record.hEvent));
    EXPECT_EQ(word, 0u);
}

// ---- The input queue ----

TEST_F(open_port, the_queue_counts_what_waits_a_read_takes_the_oldest_a_purge_empties_it)
{
    EXPECT_EQ(queued(), 0u);
    contract::device_sends("abc");
    EXPECT_EQ(queued(), 3u);
    char byte = 0;
    DWORD done = 0;
    EXPECT_EQ(finish(ReadFile(port, &byte, 1, &done, &record), done), 1);
    EXPECT_EQ(byte, 'a');
    EXPECT_EQ(queued(), 2u);
    EXPECT_TRUE(PurgeComm(port, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR));
    EXPECT_EQ(queued(), 0u);
}

// ---- Reads and writes ----

TEST_F(open_port, a_write_reaches_the_device_whole)
{
    const std::string frame = "\xFD frame \xFE";
    DWORD done = 0;
    EXPECT_EQ(finish(WriteFile(port, frame.data(), (DWORD)frame.size(), &done, &record), done),
              (long)frame.size());
    EXPECT_EQ(contract::device_received(frame.size()), frame);
    EXPECT_TRUE(signalled(record.hEvent));
}

TEST_F(open_port, a_read_of_an_empty_queue_ends_with_nothing_by_its_time_outs)
{
    char byte = 0;
    DWORD done = 7;
    DWORD start = timeGetTime();
    EXPECT_EQ(finish(ReadFile(port, &byte, 1, &done, &record), done), 0);
    EXPECT_LT(timeGetTime() - start, 5000u);
    EXPECT_TRUE(signalled(record.hEvent));
}

// ---- Events and the wait ----

TEST(events, a_manual_reset_event_stays_signalled_until_reset)
{
    contract::set_up(com1::missing);
    HANDLE event = new_event();
    ASSERT_NE(event, nullptr);
    EXPECT_FALSE(signalled(event));
    EXPECT_TRUE(SetEvent(event));
    EXPECT_TRUE(signalled(event));
    EXPECT_TRUE(signalled(event)) << "a wait resets nothing";
    EXPECT_TRUE(ResetEvent(event));
    EXPECT_FALSE(signalled(event));
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_FALSE(SetEvent(event));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(ResetEvent(event));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    contract::tear_down();
}

TEST(events, a_wait_gives_the_lowest_signalled_position_or_times_out_after_its_time)
{
    contract::set_up(com1::missing);
    HANDLE events[3] = {new_event(), new_event(), new_event()};
    struct row {
        std::vector<int> set;
        DWORD result;
    };
    const row rows[] = {
        {{}, WAIT_TIMEOUT},
        {{2}, WAIT_OBJECT_0 + 2},
        {{1, 2}, WAIT_OBJECT_0 + 1},
        {{0, 2}, WAIT_OBJECT_0},
    };
    for (const row& r : rows) {
        for (HANDLE e : events)
            ResetEvent(e);
        for (int i : r.set)
            SetEvent(events[i]);
        DWORD start = timeGetTime();
        EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 40), r.result);
        if (r.result == WAIT_TIMEOUT) {
            EXPECT_GE(timeGetTime() - start, 40u);
        }
    }
    HANDLE gone = new_event();
    CloseHandle(gone);
    HANDLE with_gone[2] = {events[0], gone};
    EXPECT_EQ(WaitForMultipleObjects(2, with_gone, FALSE, 0), DWORD(WAIT_FAILED));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(WaitForMultipleObjects(0, events, FALSE, 0), DWORD(WAIT_FAILED));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    for (HANDLE e : events)
        CloseHandle(e);
    contract::tear_down();
}

// ---- The lock, the error texts, the box ----

TEST(lock, a_critical_section_is_taken_again_by_its_holder)
{
    contract::set_up(com1::missing);
    CRITICAL_SECTION lock{};
    InitializeCriticalSection(&lock);
    EnterCriticalSection(&lock);
    EnterCriticalSection(&lock);
    LeaveCriticalSection(&lock);
    LeaveCriticalSection(&lock);
    DeleteCriticalSection(&lock);
    contract::tear_down();
}

TEST(error_text, every_code_the_serial_code_can_meet_has_a_text_and_an_unknown_one_none)
{
    contract::set_up(com1::missing);
    for (DWORD code :
         {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE, ERROR_NOT_ENOUGH_MEMORY,
          ERROR_GEN_FAILURE, ERROR_INVALID_PARAMETER, ERROR_OPERATION_ABORTED, ERROR_IO_INCOMPLETE,
          ERROR_IO_PENDING, ERROR_DEVICE_NOT_CONNECTED}) {
        SCOPED_TRACE(code);
        char* text = nullptr;
        DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM,
                                      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                      (LPSTR)&text, 0, nullptr);
        ASSERT_GT(length, 0u);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(strlen(text), size_t(length));
        EXPECT_EQ(LocalFree(text), nullptr);
    }
    char* text = nullptr;
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                             12345, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), (LPSTR)&text, 0,
                             nullptr),
              0u);
    contract::tear_down();
}

TEST(message_box, returns_as_a_dismissed_box_does)
{
    contract::set_up(com1::missing);
    EXPECT_EQ(MessageBoxA(nullptr, "WARNING:  a test\nPort: 0\n", "Application Error",
                          MB_OK | MB_ICONERROR),
              1);
    contract::tear_down();
}

} // namespace
