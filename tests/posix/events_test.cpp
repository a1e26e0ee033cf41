// The POSIX layer: events and the wait on them.
#include <gtest/gtest.h>

#include <thread>

#include "tests/posix/spin_meter.h"
#include "tests/support/pty_line.h"

namespace {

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
    spin_meter meter;
    EXPECT_EQ(WaitForMultipleObjects(1, &event, FALSE, 300), WAIT_TIMEOUT);
    EXPECT_GE(meter.wall(), 0.29);
    EXPECT_TRUE(meter.blocked());
    CloseHandle(event);
}

} // namespace
