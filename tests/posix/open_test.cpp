// The POSIX layer on ptys: naming, opening and holding a port.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "tests/posix/comm_fixture.h"
#include "tests/support/pty_line.h"

namespace {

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
        {"an over-long mapping",
         std::string(4095 - line.path.size(), '/') + line.path + "-and-more", ERROR_FILE_NOT_FOUND},
    };
    for (const open_case& c : cases) {
        SCOPED_TRACE(c.what);
        com1_mapping mapped(c.mapping);
        HANDLE port = CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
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

struct handles : comm_fixture {};

TEST_F(handles, unknown_and_closed_handles_fail_with_invalid_handle)
{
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
    HANDLE closed = port;
    port = open_configured();
    EXPECT_NE(port, closed);
}

struct exclusive : comm_fixture {};

TEST_F(exclusive, second_opener_in_process_is_refused_until_close)
{
    EXPECT_EQ(open_configured(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    CloseHandle(port);
    port = open_configured();
    EXPECT_NE(port, INVALID_HANDLE_VALUE);
}

// Exit status of a child that tries to open COM1: 0 opened, 5 refused.
int child_open_status()
{
    pid_t child = fork();
    if (child == 0) {
        HANDLE port = CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
        _exit(port == INVALID_HANDLE_VALUE ? (int)GetLastError() : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(exclusive, other_processes_are_refused_while_held)
{
    EXPECT_EQ(child_open_status(), (int)ERROR_ACCESS_DENIED);
    CloseHandle(port);
    port = INVALID_HANDLE_VALUE;
    EXPECT_EQ(child_open_status(), 0);
}

// In a child with standard descriptor closed_fd closed: COM1 opened, a text
// written to the closed descriptor (it must fail), and the descriptor that
// the port is on found: 3 or above, close-on-exec. 0 when all holds, else
// the check that failed.
int child_open_with_closed(int closed_fd, const std::string& path)
{
    pid_t child = fork();
    if (child == 0) {
        close(closed_fd);
        HANDLE port = open_configured();
        if (port == INVALID_HANDLE_VALUE)
            _exit(10);
        bool written = write(closed_fd, "output\n", 7) >= 0;
        int port_fd = -1;
        for (int fd = 0; fd < 1024 && port_fd < 0; ++fd) {
            char link[64], target[4096] = {};
            snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
            if (readlink(link, target, sizeof target - 1) > 0 && path == target)
                port_fd = fd;
        }
        if (port_fd < 3)
            _exit(11);
        if (!(fcntl(port_fd, F_GETFD) & FD_CLOEXEC))
            _exit(12);
        if (written)
            _exit(13);
        CloseHandle(port);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(descriptors, a_port_is_never_on_a_standard_descriptor)
{
    for (int closed_fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        SCOPED_TRACE(closed_fd);
        pty_line line;
        com1_mapping mapped(line.path);
        EXPECT_EQ(child_open_with_closed(closed_fd, line.path), 0);
        EXPECT_TRUE(line.receive(1, 100).empty()) << "the line got the child's output";
    }
}

} // namespace
