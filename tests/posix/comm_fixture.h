// An open, configured COM1 on a pty, for the tests of the calls on a port.
#ifndef QBX3172_TESTS_POSIX_COMM_FIXTURE_H
#define QBX3172_TESTS_POSIX_COMM_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "tests/support/pty_line.h"

inline bool is_signalled(HANDLE event)
{
    return WaitForMultipleObjects(1, &event, FALSE, 0) == WAIT_OBJECT_0;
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

// Drains as the exchange does: one byte per read, the queue counted after each.
inline std::string drain_as_exchange(comm_fixture& f)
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

#endif // QBX3172_TESTS_POSIX_COMM_FIXTURE_H
