// Low-latency mode on a USB adapter. The cases of adapter run with the ioctl
// stand-in preloaded (tests/support/serial_ioctl_standin.c), under which a
// pty answers TIOCGSERIAL and TIOCSSERIAL as ftdi_sio does, or as a driver
// that answers otherwise; they run once as root and once as an unprivileged
// user (QBX3172_TEST_AS_USER), whom the driver refuses more. The case of pty
// runs on plain ptys, which answer neither call. CMake registers each case
// only where it runs.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <pwd.h>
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

// The device's serial flags as its driver reports them, -1 when it has none.
int serial_flags(int fd)
{
    serial_struct serial{};
    return ioctl(fd, TIOCGSERIAL, &serial) == 0 ? serial.flags : -1;
}

// The device's state set as root's setserial would have set it beforehand.
void preset(int fd, int flags, unsigned short close_delay = 50, unsigned short closing_wait = 3000)
{
    using preset_call = int (*)(int, int, unsigned short, unsigned short);
    auto call = reinterpret_cast<preset_call>(dlsym(RTLD_DEFAULT, "qbx3172_standin_preset"));
    ASSERT_NE(call, nullptr) << "the ioctl stand-in is not preloaded";
    ASSERT_EQ(call(fd, flags, close_delay, closing_wait), 0);
}

std::string file_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// How the stand-in answers for the life of the object, and the log of the
// TIOCSSERIAL calls made meanwhile.
class standin_answers {
public:
    explicit standin_answers(const char* driver = "", const char* fail = "")
    {
        setenv("QBX3172_IOCTL_STANDIN_DRIVER", driver, 1);
        setenv("QBX3172_IOCTL_STANDIN_FAIL", fail, 1);
        char name[] = "/tmp/qbx3172-serial-flags.XXXXXX";
        close(mkstemp(name));
        log = name;
        setenv("QBX3172_IOCTL_STANDIN_LOG", log.c_str(), 1);
    }
    ~standin_answers()
    {
        unsetenv("QBX3172_IOCTL_STANDIN_DRIVER");
        unsetenv("QBX3172_IOCTL_STANDIN_FAIL");
        unsetenv("QBX3172_IOCTL_STANDIN_LOG");
        unlink(log.c_str());
    }
    void fail(const char* calls) { setenv("QBX3172_IOCTL_STANDIN_FAIL", calls, 1); }
    // "set 0xFLAGS" for each TIOCSSERIAL, ": ERRNO" after one that failed.
    std::string sets() const { return file_text(log); }

private:
    std::string log;
};

std::string set_line(int flags, const char* error = nullptr)
{
    char line[64];
    snprintf(line, sizeof line, error ? "set 0x%x: %s\n" : "set 0x%x\n", unsigned(flags), error);
    return line;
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

// The unprivileged run: every case as the user named, set up before the first.
class as_user : public ::testing::Environment {
public:
    void SetUp() override
    {
        const char* name = getenv("QBX3172_TEST_AS_USER");
        if (!name)
            return;
        if (geteuid() == 0) {
            const passwd* user = getpwnam(name);
            ASSERT_NE(user, nullptr) << "no user " << name;
            ASSERT_EQ(setgroups(0, nullptr), 0);
            ASSERT_EQ(setgid(user->pw_gid), 0);
            ASSERT_EQ(setuid(user->pw_uid), 0);
        }
        // The cases are only as strict as the user they run as.
        ASSERT_NE(geteuid(), 0u);
    }
};
const auto* const unprivileged_run = ::testing::AddGlobalTestEnvironment(new as_user);

} // namespace

TEST(adapter, asked_while_the_port_is_held_and_given_back_at_close)
{
    // The adapter's other flags are left as they were, a driver already in
    // low-latency mode stays in it, and the close delays are passed back as
    // they were read: an unprivileged user may change none of them.
    struct {
        int flags;
        unsigned short close_delay, closing_wait;
    } const before_cases[] = {
        {ASYNC_SKIP_TEST | ASYNC_SPD_HI, 50, 3000},
        {ASYNC_LOW_LATENCY | ASYNC_SKIP_TEST, 50, 3000},
        {ASYNC_HUP_NOTIFY, 0, ASYNC_CLOSING_WAIT_NONE},
    };
    for (const auto& before : before_cases) {
        SCOPED_TRACE(before.flags);
        pty_line line;
        int side = line.open_port_side();
        ASSERT_GE(side, 0);
        preset(side, before.flags, before.close_delay, before.closing_wait);
        standin_answers answers;
        com1_mapping mapped(line.path);
        stderr_capture warnings;
        HANDLE port = open_configured();
        ASSERT_NE(port, INVALID_HANDLE_VALUE)
            << "error " << GetLastError() << ", warned: " << warnings.text();
        EXPECT_EQ(serial_flags(side), before.flags | ASYNC_LOW_LATENCY);
        exchange_a_byte(port, line);
        EXPECT_TRUE(CloseHandle(port));
        EXPECT_EQ(serial_flags(side), before.flags);
        EXPECT_EQ(warnings.text(), "");
        // Set once at the opening and once at the close, or not at all when
        // the mode was on already.
        std::string expected;
        if (!(before.flags & ASYNC_LOW_LATENCY))
            expected = set_line(before.flags | ASYNC_LOW_LATENCY) + set_line(before.flags);
        EXPECT_EQ(answers.sets(), expected);
        close(side);
    }
}

TEST(adapter, a_driver_that_refuses_or_drops_the_flag_leaves_the_port_working)
{
    // However the driver answers, the port opens and works, nothing is
    // warned about, and at the close nothing is given back that did not
    // take: the flags are as they were.
    const int before = ASYNC_SKIP_TEST;
    const int asked = before | ASYNC_LOW_LATENCY;
    struct {
        const char* driver;
        const char* fail;
        std::string sets;
    } const cases[] = {
        // cp210x, cdc-acm: accepted, and not kept.
        {"drops_flags", "", set_line(asked)},
        // A driver without the calls, an unplugged device, a refusal.
        {"", "TIOCGSERIAL=ENOTTY", ""},
        {"", "TIOCGSERIAL=EIO", ""},
        {"", "TIOCGSERIAL=EPERM", ""},
        {"", "TIOCSSERIAL=ENOTTY", set_line(asked, "ENOTTY")},
        {"", "TIOCSSERIAL=EIO", set_line(asked, "EIO")},
        {"", "TIOCSSERIAL=EPERM", set_line(asked, "EPERM")},
        // cdc-acm before 2021, to an unprivileged user.
        {"", "TIOCSSERIAL=EOPNOTSUPP", set_line(asked, "EOPNOTSUPP")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.driver) + " " + c.fail);
        pty_line line;
        int side = line.open_port_side();
        ASSERT_GE(side, 0);
        preset(side, before);
        standin_answers answers(c.driver, c.fail);
        com1_mapping mapped(line.path);
        stderr_capture warnings;
        HANDLE port = open_configured();
        ASSERT_NE(port, INVALID_HANDLE_VALUE)
            << "error " << GetLastError() << ", warned: " << warnings.text();
        exchange_a_byte(port, line);
        EXPECT_TRUE(CloseHandle(port));
        EXPECT_EQ(warnings.text(), "");
        EXPECT_EQ(answers.sets(), c.sets);
        answers.fail("");
        EXPECT_EQ(serial_flags(side), before);
        close(side);
    }
}

TEST(adapter, the_close_gives_back_the_flag_alone)
{
    // What others changed while the port was held stays; the flag that
    // someone else already took back is not set again; a device gone by
    // the close is left alone. The close succeeds quietly each time.
    const int before = ASYNC_SKIP_TEST;
    struct {
        const char* what;
        int meanwhile; // the flags set by someone else while the port is held
        const char* fail_at_close;
        int after;
        bool set_at_close;
    } const cases[] = {
        {"another flag changed", before | ASYNC_LOW_LATENCY | ASYNC_SPD_HI, "",
         before | ASYNC_SPD_HI, true},
        {"the flag taken back", before | ASYNC_SPD_HI, "", before | ASYNC_SPD_HI, false},
        {"the device gone", before | ASYNC_LOW_LATENCY, "TIOCGSERIAL=EIO,TIOCSSERIAL=EIO",
         before | ASYNC_LOW_LATENCY, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pty_line line;
        int side = line.open_port_side();
        ASSERT_GE(side, 0);
        preset(side, before);
        standin_answers answers;
        com1_mapping mapped(line.path);
        stderr_capture warnings;
        HANDLE port = open_configured();
        ASSERT_NE(port, INVALID_HANDLE_VALUE)
            << "error " << GetLastError() << ", warned: " << warnings.text();
        ASSERT_EQ(serial_flags(side), before | ASYNC_LOW_LATENCY);
        preset(side, c.meanwhile);
        answers.fail(c.fail_at_close);
        EXPECT_TRUE(CloseHandle(port));
        answers.fail("");
        EXPECT_EQ(warnings.text(), "");
        EXPECT_EQ(serial_flags(side), c.after);
        EXPECT_EQ(answers.sets(), set_line(before | ASYNC_LOW_LATENCY) +
                                      (c.set_at_close ? set_line(c.after) : std::string()));
        close(side);
    }
}

TEST(pty, a_pty_without_the_call_is_used_as_before)
{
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
