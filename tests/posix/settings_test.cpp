// The POSIX layer on ptys: the line settings.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "tests/posix/comm_fixture.h"
#include "tests/support/pty_line.h"

namespace {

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

struct line_settings_on_a_port : comm_fixture {};

TEST_F(line_settings_on_a_port, set_comm_state_puts_the_tty_in_raw_8n1_at_the_rate)
{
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
}

TEST_F(line_settings_on_a_port, control_bytes_pass_unchanged_both_ways)
{
    const std::vector<uint8_t> bytes = {0x0d, 0x0a, 0x11, 0x13, 0xff, 0x00, 0x03, 0x7f, 0x04, 'q'};
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(port, bytes.data(), (DWORD)bytes.size(), &done, &ov));
    EXPECT_EQ(line.receive(bytes.size()), bytes);

    line.send(bytes);
    ASSERT_TRUE(wait_until_queued(port, (DWORD)bytes.size()));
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
}

} // namespace
