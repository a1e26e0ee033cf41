// Low-latency mode on a USB adapter: run with the ioctl stand-in preloaded
// (QBX3172_TEST_ADAPTER set), a pty answers TIOCGSERIAL and TIOCSSERIAL as an
// adapter's driver does; without it, a pty answers neither, as before.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/serial.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/win32.h"
#include "tests/posix/stderr_capture.h"
#include "tests/support/pty_line.h"

namespace {

bool adapter_standin()
{
    return getenv("QBX3172_TEST_ADAPTER") != nullptr;
}

// The device's serial flags as its driver reports them, -1 when it has none.
int serial_flags(int fd)
{
    serial_struct serial{};
    return ioctl(fd, TIOCGSERIAL, &serial) == 0 ? serial.flags : -1;
}

void set_serial_flags(int fd, int flags)
{
    serial_struct serial{};
    ASSERT_EQ(ioctl(fd, TIOCGSERIAL, &serial), 0);
    serial.flags = flags;
    ASSERT_EQ(ioctl(fd, TIOCSSERIAL, &serial), 0);
}

// One byte each way: the port works.
void exchange_a_byte(HANDLE port, pty_line& line)
{
    OVERLAPPED o{};
    o.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD count = 0;
    EXPECT_TRUE(WriteFile(port, "F", 1, &count, &o) || GetLastError() == ERROR_IO_PENDING);
    EXPECT_EQ(line.receive(1), std::vector<uint8_t>{'F'});
    line.send({'R'});
    BYTE answer = 0;
    ResetEvent(o.hEvent);
    if (!ReadFile(port, &answer, 1, &count, &o)) {
        ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
        ASSERT_TRUE(GetOverlappedResult(port, &o, &count, TRUE));
    }
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(answer, 'R');
    CloseHandle(o.hEvent);
}

} // namespace

TEST(low_latency, asked_while_the_port_is_held_and_given_back_at_close)
{
    if (!adapter_standin())
        GTEST_SKIP() << "needs the ioctl stand-in (the adapter run)";
    // The adapter's other flags are left as they were; a driver already in
    // low-latency mode stays in it.
    for (int before : {ASYNC_SKIP_TEST | ASYNC_SPD_HI, ASYNC_LOW_LATENCY | ASYNC_SKIP_TEST}) {
        SCOPED_TRACE(before);
        pty_line line;
        int side = line.open_port_side();
        ASSERT_GE(side, 0);
        set_serial_flags(side, before);
        char log[] = "/tmp/qbx3172-serial-flags.XXXXXX";
        close(mkstemp(log));
        setenv("QBX3172_IOCTL_STANDIN_LOG", log, 1);
        com1_mapping mapped(line.path);
        stderr_capture warnings;
        HANDLE port = open_configured();
        ASSERT_NE(port, INVALID_HANDLE_VALUE);
        EXPECT_EQ(serial_flags(side), before | ASYNC_LOW_LATENCY);
        exchange_a_byte(port, line);
        EXPECT_TRUE(CloseHandle(port));
        EXPECT_EQ(serial_flags(side), before);
        EXPECT_EQ(warnings.text(), "");
        // Set once at the opening and once at the close, or not at all when
        // the mode was on already.
        unsetenv("QBX3172_IOCTL_STANDIN_LOG");
        std::ifstream in(log);
        std::stringstream sets;
        sets << in.rdbuf();
        unlink(log);
        char expected[64] = "";
        if (!(before & ASYNC_LOW_LATENCY))
            snprintf(expected, sizeof expected, "set 0x%x\nset 0x%x\n", unsigned(before | ASYNC_LOW_LATENCY),
                     unsigned(before));
        EXPECT_EQ(sets.str(), expected);
        close(side);
    }
}

TEST(low_latency, a_pty_without_the_call_is_used_as_before)
{
    if (adapter_standin())
        GTEST_SKIP() << "the pty answers TIOCGSERIAL in the adapter run";
    pty_line line;
    int side = line.open_port_side();
    ASSERT_GE(side, 0);
    ASSERT_EQ(serial_flags(side), -1) << "this pty answers TIOCGSERIAL";
    close(side);
    com1_mapping mapped(line.path);
    stderr_capture warnings;
    HANDLE port = open_configured();
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    exchange_a_byte(port, line);
    EXPECT_TRUE(CloseHandle(port));
    // No warning box: the call is the layer's own.
    EXPECT_EQ(warnings.text(), "");
}
