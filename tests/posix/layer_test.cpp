// The POSIX layer on ptys: what the serial code relies on of each call.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "pty_line.h"

namespace {

bool is_signalled(HANDLE event)
{
    return WaitForMultipleObjects(1, &event, FALSE, 0) == WAIT_OBJECT_0;
}

struct open_case {
    const char* what;
    std::string mapping;
    DWORD error;
};

TEST(port_names, mapping_and_missing_devices)
{
    pty_line line;
    ASSERT_FALSE(line.path.empty());
    char plain_file[] = "/tmp/qbx3172_plain_XXXXXX";
    int fd = mkstemp(plain_file);
    ASSERT_GE(fd, 0);
    close(fd);
    const open_case cases[] = {
        {"a pty", line.path, ERROR_SUCCESS},
        {"a missing device", "/nonexistent/ttyUSB9", ERROR_FILE_NOT_FOUND},
        {"a directory", "/tmp", ERROR_ACCESS_DENIED},
        {"a plain file", plain_file, ERROR_GEN_FAILURE},
        // Set but empty: no such port (not the default device).
        {"an empty mapping", "", ERROR_FILE_NOT_FOUND},
        // Longer than a path may be: no such port, although its first 4095
        // characters name the pty.
        {"an over-long mapping", std::string(4095 - line.path.size(), '/') + line.path + "-and-more",
         ERROR_FILE_NOT_FOUND},
    };
    for (const open_case& c : cases) {
        SCOPED_TRACE(c.what);
        com1_mapping mapped(c.mapping);
        HANDLE port = CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (c.error == ERROR_SUCCESS) {
            ASSERT_NE(port, INVALID_HANDLE_VALUE);
            EXPECT_TRUE(CloseHandle(port));
        } else {
            EXPECT_EQ(port, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), c.error);
        }
    }
    unlink(plain_file);
}

TEST(port_names, environment_is_read_at_each_opening)
{
    pty_line first, second;
    com1_mapping mapped(first.path);
    HANDLE a = open_configured();
    ASSERT_NE(a, INVALID_HANDLE_VALUE);
    setenv("QBX3172_COM1", second.path.c_str(), 1);
    HANDLE b = open_configured();
    ASSERT_NE(b, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(WriteFile(b, "x", 1, &written, &ov));
    EXPECT_EQ(second.receive(1), std::vector<uint8_t>{'x'});
    EXPECT_TRUE(first.receive(1, 50).empty());
    CloseHandle(a);
    CloseHandle(b);
    CloseHandle(ov.hEvent);
}

TEST(handles, unknown_and_closed_handles_fail_with_invalid_handle)
{
    pty_line line;
    com1_mapping mapped(line.path);
    HANDLE port = open_configured();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(CloseHandle(port));
    HANDLE bogus = reinterpret_cast<HANDLE>(uintptr_t{0x7777});
    for (HANDLE h : {port, bogus, HANDLE{nullptr}}) {
        DWORD errors = 0;
        COMSTAT status{};
        EXPECT_FALSE(ClearCommError(h, &errors, &status));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(CloseHandle(h));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(SetEvent(h));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    // A new object never gets the handle of a closed one.
    HANDLE again = open_configured();
    EXPECT_NE(again, port);
    CloseHandle(again);
}

TEST(exclusive, second_opener_in_process_is_refused_until_close)
{
    pty_line line;
    com1_mapping mapped(line.path);
    HANDLE first = open_configured();
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_EQ(open_configured(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(first);
    HANDLE again = open_configured();
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
}

// Exit status of a child that tries to open COM1: 0 opened, 5 refused.
int child_open_status()
{
    pid_t child = fork();
    if (child == 0) {
        HANDLE port = CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        _exit(port == INVALID_HANDLE_VALUE ? (int)GetLastError() : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(exclusive, other_processes_are_refused_while_held)
{
    pty_line line;
    com1_mapping mapped(line.path);
    HANDLE port = open_configured();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    EXPECT_EQ(child_open_status(), (int)ERROR_ACCESS_DENIED);
    CloseHandle(port);
    EXPECT_EQ(child_open_status(), 0);
}

TEST(line_settings, build_comm_dcb_reads_the_settings_text)
{
    struct dcb_case {
        const char* text;
        bool ok;
        DWORD baud;
        BYTE parity, data, stop;
    };
    const dcb_case cases[] = {
        {"baud=38400 parity=N data=8 stop=1", true, 38400, NOPARITY, 8, ONESTOPBIT},
        {"baud=9600 parity=e data=7 stop=2", true, 9600, EVENPARITY, 7, TWOSTOPBITS},
        {"baud=115200 parity=O data=5 stop=1.5", true, 115200, ODDPARITY, 5, ONE5STOPBITS},
        {"parity=M", true, 1234, MARKPARITY, 6, TWOSTOPBITS},
        {"baud=38400 parity=X data=8 stop=1", false, 0, 0, 0, 0},
        {"baud=38400 parity=N data=9 stop=1", false, 0, 0, 0, 0},
        {"baud=0 parity=N data=8 stop=1", false, 0, 0, 0, 0},
        {"baud=38400 parity=N data=8 stop=3", false, 0, 0, 0, 0},
        {"speed=38400", false, 0, 0, 0, 0},
        {"baud", false, 0, 0, 0, 0},
    };
    for (const dcb_case& c : cases) {
        SCOPED_TRACE(c.text);
        DCB state{};
        state.BaudRate = 1234;
        state.ByteSize = 6;
        state.StopBits = TWOSTOPBITS;
        state.EvtChar = 'q';
        state.fRtsControl = RTS_CONTROL_ENABLE;
        DCB before = state;
        BOOL ok = BuildCommDCBA(c.text, &state);
        ASSERT_EQ(ok != FALSE, c.ok);
        if (!ok) {
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
            EXPECT_EQ(memcmp(&state, &before, sizeof state), 0);
            continue;
        }
        EXPECT_EQ(state.BaudRate, c.baud);
        EXPECT_EQ(state.Parity, c.parity);
        EXPECT_EQ(state.ByteSize, c.data);
        EXPECT_EQ(state.StopBits, c.stop);
        EXPECT_EQ(state.EvtChar, 'q');
        EXPECT_EQ(state.fRtsControl, RTS_CONTROL_ENABLE);
    }
}

TEST(line_settings, set_comm_state_puts_the_tty_in_raw_8n1_at_the_rate)
{
    pty_line line;
    com1_mapping mapped(line.path);
    HANDLE port = open_configured();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    int slave = open(line.path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(slave, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    close(slave);
    EXPECT_EQ(cfgetospeed(&t), (speed_t)B38400);
    EXPECT_EQ(t.c_cflag & CSIZE, (tcflag_t)CS8);
    EXPECT_FALSE(t.c_cflag & (PARENB | CSTOPB | CRTSCTS));
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_FALSE(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN));
    EXPECT_FALSE(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP));
    EXPECT_FALSE(t.c_oflag & OPOST);

    DCB state{};
    ASSERT_TRUE(GetCommState(port, &state));
    EXPECT_EQ(state.BaudRate, 38400u);
    EXPECT_EQ(state.ByteSize, 8);
    EXPECT_EQ(state.Parity, NOPARITY);
    EXPECT_EQ(state.StopBits, ONESTOPBIT);
    // A rate the tty cannot run is refused, not rounded.
    state.BaudRate = 12345;
    EXPECT_FALSE(SetCommState(port, &state));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(port);
}

TEST(line_settings, control_bytes_pass_unchanged_both_ways)
{
    pty_line line;
    com1_mapping mapped(line.path);
    HANDLE port = open_configured();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    const std::vector<uint8_t> bytes = {0x0d, 0x0a, 0x11, 0x13, 0xff, 0x00, 0x03, 0x7f, 0x04, 'q'};
    OVERLAPPED ov{};
    ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(port, bytes.data(), (DWORD)bytes.size(), &done, &ov));
    EXPECT_EQ(line.receive(bytes.size()), bytes);

    line.send(bytes);
    usleep(20000);
    std::vector<uint8_t> got;
    for (size_t i = 0; i < bytes.size(); ++i) {
        uint8_t byte = 0;
        if (!ReadFile(port, &byte, 1, &done, &ov)) {
            ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        }
        ASSERT_TRUE(GetOverlappedResult(port, &ov, &done, TRUE));
        ASSERT_EQ(done, 1u);
        got.push_back(byte);
    }
    EXPECT_EQ(got, bytes);
    // Nothing echoed back to the sender.
    EXPECT_TRUE(line.receive(1, 50).empty());
    CloseHandle(port);
    CloseHandle(ov.hEvent);
}

// An open, configured COM1 on a pty with one OVERLAPPED and its event.
struct comm_fixture : ::testing::Test {
    pty_line line;
    com1_mapping mapped{line.path};
    HANDLE port = open_configured();
    OVERLAPPED ov{};
    DWORD word = 0;

    void SetUp() override
    {
        ASSERT_NE(port, INVALID_HANDLE_VALUE);
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    void TearDown() override
    {
        CloseHandle(port);
        CloseHandle(ov.hEvent);
    }
    DWORD queued()
    {
        DWORD errors = 0;
        COMSTAT status{};
        return ClearCommError(port, &errors, &status) ? status.cbInQue : 0xFFFFFFFFu;
    }
    void drain()
    {
        while (queued() > 0) {
            uint8_t byte;
            DWORD done;
            ReadFile(port, &byte, 1, &done, &ov);
        }
    }
};

TEST_F(comm_fixture, second_wait_is_refused_and_arriving_bytes_complete_the_first)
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

TEST_F(comm_fixture, queued_bytes_are_reported_without_waiting_and_only_once)
{
    line.send({'a', 'b'});
    usleep(20000);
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

TEST_F(comm_fixture, bytes_a_read_took_ahead_complete_the_next_wait_at_once)
{
    line.send({'a', 'b', 'c'});
    usleep(20000);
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

TEST_F(comm_fixture, purge_discards_bytes_the_wait_has_taken_from_the_tty)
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

// Drains as the exchange does: one byte per read, the queue counted after each.
std::string drain_as_exchange(comm_fixture& f)
{
    std::string got;
    while (f.queued() > 0 && f.queued() != 0xFFFFFFFFu) {
        uint8_t byte = 0;
        DWORD done = 0;
        if (!ReadFile(f.port, &byte, 1, &done, &f.ov) || done != 1)
            break;
        got += (char)byte;
    }
    return got;
}

TEST_F(comm_fixture, a_byte_that_comes_after_the_wait_read_the_tty_is_reported_next)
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

TEST_F(comm_fixture, after_a_drain_a_silent_line_waits_the_full_slice)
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

TEST_F(comm_fixture, every_overlapped_call_resets_its_event_when_it_begins)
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

TEST_F(comm_fixture, a_read_under_way_gets_the_byte_that_arrives)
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

TEST_F(comm_fixture, purge_empties_the_input_queue_and_close_ends_the_wait)
{
    line.send({'x', 'y', 'z'});
    usleep(20000);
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

TEST(events, wait_gives_the_lowest_signalled_position_and_resets_nothing)
{
    HANDLE events[3];
    for (HANDLE& e : events)
        e = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_TIMEOUT);
    SetEvent(events[2]);
    SetEvent(events[1]);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 500), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 500), WAIT_OBJECT_0 + 1);
    ResetEvent(events[1]);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 500), WAIT_OBJECT_0 + 2);

    HANDLE with_closed[2] = {events[0], events[0]};
    CloseHandle(events[0]);
    EXPECT_EQ(WaitForMultipleObjects(2, with_closed, FALSE, 100), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(events[1]);
    CloseHandle(events[2]);
}

TEST(events, a_signal_from_another_thread_ends_the_wait)
{
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    std::thread setter([&] {
        usleep(100000);
        SetEvent(event);
    });
    double start = seconds_now();
    EXPECT_EQ(WaitForMultipleObjects(1, &event, FALSE, 5000), WAIT_OBJECT_0);
    double took = seconds_now() - start;
    setter.join();
    EXPECT_GT(took, 0.05);
    EXPECT_LT(took, 2.5);
    CloseHandle(event);
}

TEST(events, a_timed_out_wait_sleeps_rather_than_spins)
{
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    double cpu = cpu_seconds(), start = seconds_now();
    EXPECT_EQ(WaitForMultipleObjects(1, &event, FALSE, 300), WAIT_TIMEOUT);
    EXPECT_GE(seconds_now() - start, 0.29);
    EXPECT_LT(cpu_seconds() - cpu, 0.1);
    CloseHandle(event);
}

TEST(lock, critical_section_is_reentrant_and_excludes_other_threads)
{
    CRITICAL_SECTION lock{};
    InitializeCriticalSection(&lock);
    EnterCriticalSection(&lock);
    EnterCriticalSection(&lock);
    std::atomic<bool> entered{false};
    std::thread other([&] {
        EnterCriticalSection(&lock);
        entered = true;
        LeaveCriticalSection(&lock);
    });
    usleep(50000);
    EXPECT_FALSE(entered);
    LeaveCriticalSection(&lock);
    usleep(50000);
    EXPECT_FALSE(entered);
    LeaveCriticalSection(&lock);
    other.join();
    EXPECT_TRUE(entered);
    DeleteCriticalSection(&lock);
    EXPECT_EQ(lock.layer_state, nullptr);
}

TEST(error_text, every_code_the_layer_sets_has_a_text)
{
    for (DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE,
                       ERROR_NOT_ENOUGH_MEMORY, ERROR_GEN_FAILURE, ERROR_INVALID_PARAMETER,
                       ERROR_OPERATION_ABORTED, ERROR_IO_PENDING, ERROR_DEVICE_NOT_CONNECTED,
                       996u}) {
        SCOPED_TRACE(code);
        char* text = nullptr;
        DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM,
                                      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                                      (LPSTR)&text, 0, nullptr);
        ASSERT_GT(length, 0u);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(strlen(text), length);
        EXPECT_EQ(LocalFree(text), nullptr);
    }
    char* text = nullptr;
    EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr,
                             12345, 0, (LPSTR)&text, 0, nullptr),
              0u);
}

TEST(warning_box, caption_and_text_go_to_standard_error)
{
    testing::internal::CaptureStderr();
    int answer = MessageBoxA(nullptr, "WARNING:  ReadFile() Failed\nPort: 2\n", "Application Error",
                             MB_OK | MB_ICONERROR);
    std::string shown = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(shown, "Application Error: WARNING:  ReadFile() Failed\nPort: 2\n");
}

TEST(warning_box, a_run_of_identical_warnings_is_written_once_then_counted)
{
    auto show = [](const char* text) { MessageBoxA(nullptr, text, "Application Error", MB_OK | MB_ICONERROR); };
    testing::internal::CaptureStderr();
    show("WARNING:  A\n");
    show("WARNING:  A\n");
    show("WARNING:  A\n");
    show("WARNING:  B\n"); // a different one writes the count first
    show("WARNING:  B\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    show("WARNING:  B\n"); // more than a second after the last one written
    show("WARNING:  C\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Application Error: WARNING:  A\n"
              "(the last warning repeated 2 times)\n"
              "Application Error: WARNING:  B\n"
              "(the last warning repeated 1 times)\n"
              "Application Error: WARNING:  B\n"
              "Application Error: WARNING:  C\n");

    // At unload (here the exit of a child) the count of the last run is written.
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(pipe_ends[1], STDERR_FILENO);
        for (int i = 0; i < 4; ++i)
            show("WARNING:  D\n");
        exit(0);
    }
    close(pipe_ends[1]);
    std::string written;
    char buffer[256];
    for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
        written.append(buffer, size_t(n));
    close(pipe_ends[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(written, "Application Error: WARNING:  D\n(the last warning repeated 3 times)\n");
}

TEST(clock, milliseconds_follow_the_monotonic_clock)
{
    DWORD before = timeGetTime();
    usleep(120000);
    DWORD elapsed = timeGetTime() - before;
    EXPECT_GE(elapsed, 115u);
    EXPECT_LT(elapsed, 2000u);
}

TEST(library, loads_with_dlopen_and_resolves_the_exports)
{
    void* library = dlopen(QBX3172_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    for (const char* name : {"qbx3172_initial", "qbx3172_set_light", "qbx3172_get_light",
                             "qbx3172_reset_timeouts", "qbx3172_close"})
        EXPECT_NE(dlsym(library, name), nullptr) << name;
    EXPECT_EQ(dlsym(library, "CreateFileA"), nullptr);
    auto get_light = reinterpret_cast<int32_t (*)(int32_t)>(dlsym(library, "qbx3172_get_light"));
    ASSERT_NE(get_light, nullptr);
    EXPECT_EQ(get_light(0), 0);
    dlclose(library);
}

} // namespace
