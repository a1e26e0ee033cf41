// The newest-set slot between a tool's producer and its sending thread, and
// the pause between probes, as both tools rely on them.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tools/common/newest_set.h"
#include "tools/common/probe_policy.h"

namespace {

using namespace std::chrono_literals;
using slot = qbx3172_tools::newest_set<int>;
using put_result = slot::put_result;

TEST(NewestSet, ANewerSetReplacesTheWaitingOneAndARetryNeverOvertakesIt)
{
    slot s;
    EXPECT_EQ(s.put(1), put_result::placed);
    EXPECT_EQ(s.put(2), put_result::replaced);
    EXPECT_EQ(s.take_waiting(), 2);
    EXPECT_EQ(s.take_waiting(), std::nullopt);

    // 2 timed out; 3 came meanwhile: 3 goes next, 2 is not put back over it.
    EXPECT_EQ(s.put(3), put_result::placed);
    s.put_back(2);
    EXPECT_EQ(s.take_waiting(), 3);
    EXPECT_EQ(s.take_waiting(), std::nullopt);
    // 3 timed out and nothing newer came: 3 again, not counted as replaced.
    s.put_back(3);
    EXPECT_EQ(s.take_waiting(), 3);
    EXPECT_EQ(s.replaced(), 1u);
}

TEST(NewestSet, AnUnchangedSetIsSkippedAgainstTheNewestPutEvenOnceTaken)
{
    slot s;
    EXPECT_EQ(s.put_if_changed(0), put_result::placed); // the first set always counts
    EXPECT_EQ(s.take_waiting(), 0);
    EXPECT_EQ(s.put_if_changed(0), put_result::unchanged);
    EXPECT_EQ(s.take_waiting(), std::nullopt);
    EXPECT_EQ(s.put_if_changed(5), put_result::placed);
    EXPECT_EQ(s.put_if_changed(5), put_result::unchanged);
    EXPECT_EQ(s.take_waiting(), 5);
}

TEST(NewestSet, CloseWakesTheSenderAndTheLastSetIsStillTaken)
{
    slot s;
    std::optional<int> seen = -1;
    std::thread sender([&] { seen = s.take_until(slot::clock::time_point::max()); });
    std::this_thread::sleep_for(20ms);
    s.close();
    sender.join(); // a close that did not wake the sender hangs here
    EXPECT_EQ(seen, std::nullopt);
    EXPECT_TRUE(s.wait_closed(60s));

    slot t;
    t.put(7);
    t.close();
    EXPECT_EQ(t.take_until(slot::clock::time_point::max()), 7);
    EXPECT_EQ(t.take_until(slot::clock::time_point::max()), std::nullopt);
}

TEST(NewestSet, AReaderAndASenderNeverSeeAnOlderSetAfterANewerOne)
{
    slot s;
    constexpr int last = 20000;
    std::vector<int> taken;
    std::thread sender([&] {
        while (std::optional<int> v = s.take_until(slot::clock::time_point::max()))
            taken.push_back(*v);
    });
    for (int i = 1; i <= last; ++i)
        s.put(i);
    s.close();
    sender.join();
    ASSERT_FALSE(taken.empty());
    for (size_t i = 1; i < taken.size(); ++i)
        EXPECT_LT(taken[i - 1], taken[i]);
    EXPECT_EQ(taken.back(), last);
    EXPECT_EQ(s.replaced() + taken.size(), uint64_t(last));
}

TEST(ProbePolicy, ThePauseDoublesFromAQuarterSecondToFiveSeconds)
{
    std::vector<long> ms;
    for (int i = 0; i < 8; ++i)
        ms.push_back(long(qbx3172_tools::probe_pause(i).count()));
    EXPECT_EQ(ms, (std::vector<long>{250, 500, 1000, 2000, 4000, 5000, 5000, 5000}));
    EXPECT_EQ(qbx3172_tools::probe_pause(1000).count(), 5000);
}

TEST(NewestSet, AProducerThatWaitsForTheTakeIsWokenByIt)
{
    slot s;
    s.put(1);
    EXPECT_FALSE(s.wait_taken_until(slot::clock::now() + 10ms)); // nobody took it
    std::thread sender([&] {
        std::this_thread::sleep_for(20ms);
        s.take_waiting();
    });
    EXPECT_TRUE(
        s.wait_taken_until(slot::clock::now() + 60s)); // a take that did not wake it hangs here
    sender.join();
    s.put(2);
    s.close();
    EXPECT_FALSE(s.wait_taken_until(slot::clock::now() + 60s)); // closed, 2 still waits
}

} // namespace
