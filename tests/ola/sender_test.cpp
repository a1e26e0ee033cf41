// The sender of qbx3172-ola against a scripted library: which calls it makes,
// in which order, with which values.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fake_library.h"
#include "tools/ola/sender.h"

namespace {

using namespace qbx3172_ola;
using namespace std::chrono_literals;
using qbx3172_test::fake_library;

struct events_seen : sender_events {
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> pauses;
    int lost_count = 0, found_count = 0, gone_count = 0;
    std::vector<qbx3172_result> refusals;
    bool exit_last_sent = false, exit_zeros_sent = false;

    void probing(qbx3172_result, std::chrono::milliseconds next) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        pauses.push_back(next);
    }
    void found() override { ++found_count; }
    void lost(const qbx3172_tools::numbered_set&, int) override { ++lost_count; }
    void gone() override { ++gone_count; }
    void refused(const qbx3172_tools::numbered_set&, qbx3172_result r) override
    {
        refusals.push_back(r);
    }
    void sent_at_exit(bool last_sent, bool, bool zeros_sent) override
    {
        exit_last_sent = last_sent;
        exit_zeros_sent = zeros_sent;
    }
};

light_set set_named(uint8_t name)
{
    light_set v{};
    v[0] = name;
    v[42] = 7;
    return v;
}

class SenderTest : public ::testing::Test {
protected:
    // No refresh unless the test sets one: a refresh due while a slow
    // machine runs the test would add a set to the calls it expects.
    static sender_options no_refresh()
    {
        sender_options options;
        options.refresh = std::chrono::hours(1);
        return options;
    }
    std::unique_ptr<sender> make(sender_options options = no_refresh())
    {
        auto s = std::make_unique<sender>(library.functions(), options, events);
        s->start();
        return s;
    }
    std::vector<std::string> calls() { return library.calls(); }

    fake_library library;
    events_seen events;
};

TEST_F(SenderTest, ProbesUntilFoundThenSendsWhatCame)
{
    library.initial_results = {qbx3172_result_no_answer, qbx3172_result_no_port};
    auto s = make();
    s->offer(set_named(5));
    ASSERT_TRUE(library.wait_for_calls(4));
    s->stop();
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"initial", "initial", "initial", "set 5", "close"}));
    EXPECT_EQ(events.pauses, (std::vector<std::chrono::milliseconds>{250ms, 500ms}));
    EXPECT_EQ(events.found_count, 1);
}

TEST_F(SenderTest, TimeOutsReArmThenThreeInARowProbeAgainAndResend)
{
    library.set_results = {qbx3172_result_not_ready, qbx3172_result_not_ready,
                           qbx3172_result_not_ready};
    auto s = make();
    s->offer(set_named(9));
    ASSERT_TRUE(library.wait_for_calls(8));
    s->stop();
    EXPECT_EQ(calls(), (std::vector<std::string>{"initial", "set 9", "reset", "set 9", "reset",
                                                 "set 9", "initial", "set 9", "close"}));
    EXPECT_EQ(events.lost_count, 1);
    EXPECT_EQ(s->counts().timeouts, 3u);
    EXPECT_EQ(s->counts().sent, 1u);
}

// While it waits, a port that hung up makes it probe again: before the
// first set (nothing to send again), and with a set sent (sent again once
// found). The port is asked about only while the controller is found.
class SenderHangUpTest : public SenderTest {
protected:
    // The port of the first probe hangs up once unplugged is set; the
    // second probe holds another.
    void hang_up_while_waiting(bool with_set)
    {
        std::atomic<int> asked_unfound{0};
        std::atomic<bool> unplugged{false};
        std::atomic<sender*> self{nullptr};
        sender_options options = no_refresh();
        options.hung_up = [&] {
            if (self && !self.load()->counts().found)
                ++asked_unfound;
            return unplugged && library.count("initial") == 1;
        };
        auto s = make(options);
        self = s.get();
        if (with_set)
            s->offer(set_named(4));
        ASSERT_TRUE(library.wait_for_calls(with_set ? 2 : 1));
        unplugged = true;
        ASSERT_TRUE(library.wait_for_calls(with_set ? 4 : 2));
        s->stop();
        std::vector<std::string> want = {"initial", "initial", "close"};
        if (with_set)
            want = {"initial", "set 4", "initial", "set 4", "close"};
        EXPECT_EQ(calls(), want);
        EXPECT_EQ(events.gone_count, 1);
        EXPECT_EQ(events.found_count, 2);
        EXPECT_EQ(asked_unfound, 0);
    }
};

TEST_F(SenderHangUpTest, BeforeTheFirstSet)
{
    hang_up_while_waiting(false);
}
TEST_F(SenderHangUpTest, AfterASetItGoesAgain)
{
    hang_up_while_waiting(true);
}

TEST_F(SenderTest, RefusalsAreCountedAndSendingGoesOn)
{
    library.set_results = {qbx3172_result_reply_o, qbx3172_result_reply_e};
    auto s = make();
    s->offer(set_named(1));
    ASSERT_TRUE(library.wait_for_calls(2));
    s->offer(set_named(2));
    ASSERT_TRUE(library.wait_for_calls(3));
    s->offer(set_named(3));
    ASSERT_TRUE(library.wait_for_calls(4));
    s->stop();
    EXPECT_EQ(events.refusals, (std::vector<qbx3172_result>{2, 3}));
    EXPECT_EQ(s->counts().refused, 2u);
    EXPECT_EQ(s->counts().sent, 1u);
}

TEST_F(SenderTest, NewestSetReplacesTheWaitingOneAndNothingGoesOutOfOrder)
{
    auto s = make();
    library.hold_sets(true);
    s->offer(set_named(1));
    ASSERT_TRUE(library.wait_for_calls(2)); // set 1 on the wire
    for (uint8_t n = 2; n <= 6; ++n)
        s->offer(set_named(n));
    library.hold_sets(false);
    ASSERT_TRUE(library.wait_for_calls(3));
    s->stop();
    EXPECT_EQ(calls(), (std::vector<std::string>{"initial", "set 1", "set 6", "close"}));
    EXPECT_EQ(s->counts().replaced, 4u);
}

TEST_F(SenderTest, UnchangedSetSendsNothingUntilTheRefresh)
{
    sender_options options = no_refresh();
    options.refresh = 300ms;
    auto s = make(options);
    s->offer(set_named(4));
    ASSERT_TRUE(library.wait_for_calls(2));
    s->offer(set_named(4)); // unchanged: nothing waits for the sender
    ASSERT_TRUE(library.wait_for_calls(3));
    s->stop();
    EXPECT_EQ(calls(), (std::vector<std::string>{"initial", "set 4", "set 4", "close"}));
    EXPECT_EQ(s->counts().unchanged, 1u);
    // The second set is the refresh: a full period after the first began.
    std::vector<fake_library::clock::time_point> times = library.times();
    EXPECT_GE(times[2] - times[1], 300ms);
}

TEST_F(SenderTest, AtExitTheWaitingSetGoesOutThenZeros)
{
    sender_options options = no_refresh();
    options.off_at_exit = true;
    auto s = make(options);
    library.hold_sets(true);
    s->offer(set_named(1));
    ASSERT_TRUE(library.wait_for_calls(2));
    s->offer(set_named(2));
    std::thread release([&] {
        std::this_thread::sleep_for(100ms);
        library.hold_sets(false);
    });
    s->stop(); // while set 1 is on the wire
    release.join();
    EXPECT_EQ(calls(), (std::vector<std::string>{"initial", "set 1", "set 2", "set 0", "close"}));
    EXPECT_TRUE(events.exit_last_sent);
    EXPECT_TRUE(events.exit_zeros_sent);
}

TEST_F(SenderTest, ThePassHookRunsWhileTheSenderWaitsForASet)
{
    std::mutex mutex;
    std::condition_variable passed;
    int passes = 0;
    sender_options options = no_refresh();
    options.each_pass = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++passes;
        passed.notify_all();
    };
    auto s = make(options);
    s->offer(set_named(1));
    ASSERT_TRUE(library.wait_for_calls(2));
    int after_send;
    {
        std::lock_guard<std::mutex> lock(mutex);
        after_send = passes;
    }
    // Nothing more to send: the hook still runs, at least once a second.
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(passed.wait_for(lock, 20s, [&] { return passes >= after_send + 2; }));
    lock.unlock();
    s->stop();
    EXPECT_EQ(calls(), (std::vector<std::string>{"initial", "set 1", "close"}));
}

} // namespace
