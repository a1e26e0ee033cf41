// The sender of qbx3172-ola against a scripted library: which calls it makes,
// in which order, with which values.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "tools/ola/sender.h"

namespace {

using namespace qbx3172_ola;
using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

// The library's side: results to give, calls seen. Light 0 names a set.
struct fake_library {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<qbx3172_result> initial_results; // then 0
    std::deque<qbx3172_result> set_results;     // then 0
    std::vector<std::string> calls;
    std::vector<clock::time_point> times; // when each call began
    bool hold_sets = false; // set_light waits while this holds

    void note(const std::string& call)
    {
        calls.push_back(call);
        times.push_back(clock::now());
        changed.notify_all();
    }
    template <class P> bool wait(P predicate, std::chrono::milliseconds limit = 5000ms)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] { return predicate(); });
    }
    size_t count(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (auto& c : calls) n += c == call;
        return n;
    }
};

fake_library* fake = nullptr;

qbx3172_result next_of(std::deque<qbx3172_result>& q)
{
    if (q.empty()) return qbx3172_result_ok;
    qbx3172_result r = q.front();
    q.pop_front();
    return r;
}

qbx3172_result fake_initial(int32_t)
{
    std::lock_guard<std::mutex> lock(fake->mutex);
    fake->note("initial");
    return next_of(fake->initial_results);
}

qbx3172_result fake_set_light(const uint8_t* values)
{
    std::unique_lock<std::mutex> lock(fake->mutex);
    fake->note("set " + std::to_string(values[0]));
    fake->changed.wait(lock, [] { return !fake->hold_sets; });
    return next_of(fake->set_results);
}

qbx3172_result fake_reset_timeouts()
{
    std::lock_guard<std::mutex> lock(fake->mutex);
    fake->note("reset");
    return 0;
}

qbx3172_result fake_close()
{
    std::lock_guard<std::mutex> lock(fake->mutex);
    fake->note("close");
    return 0;
}

struct events_seen : sender_events {
    std::mutex mutex;
    std::vector<std::chrono::milliseconds> pauses;
    int lost_count = 0, found_count = 0;
    std::vector<qbx3172_result> refusals;
    bool exit_last_sent = false, exit_zeros_sent = false;

    void probing(qbx3172_result, std::chrono::milliseconds next) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        pauses.push_back(next);
    }
    void found() override { ++found_count; }
    void timed_out(int) override {}
    void lost(int) override { ++lost_count; }
    void refused(qbx3172_result r) override { refusals.push_back(r); }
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
    void SetUp() override { fake = &library; }
    void TearDown() override { fake = nullptr; }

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
        qbx3172_tools::driver_library calls;
        calls.initial = fake_initial;
        calls.set_light = fake_set_light;
        calls.reset_timeouts = fake_reset_timeouts;
        calls.close = fake_close;
        auto s = std::make_unique<sender>(calls, options, events);
        s->start();
        return s;
    }
    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> lock(library.mutex);
        return library.calls;
    }

    fake_library library;
    events_seen events;
};

TEST_F(SenderTest, ProbesUntilFoundThenSendsWhatCame)
{
    library.initial_results = {qbx3172_result_no_answer, qbx3172_result_no_port};
    auto s = make();
    s->offer(set_named(5));
    ASSERT_TRUE(library.wait([&] { return library.calls.size() >= 4; }));
    s->stop();
    EXPECT_EQ(calls(), (std::vector<std::string>{"initial", "initial", "initial", "set 5", "close"}));
    EXPECT_EQ(events.pauses, (std::vector<std::chrono::milliseconds>{250ms, 500ms}));
    EXPECT_EQ(events.found_count, 1);
}

TEST_F(SenderTest, TimeOutsReArmThenThreeInARowProbeAgainAndResend)
{
    library.set_results = {qbx3172_result_not_ready, qbx3172_result_not_ready,
                           qbx3172_result_not_ready};
    auto s = make();
    s->offer(set_named(9));
    ASSERT_TRUE(library.wait([&] { return library.calls.size() >= 8; }));
    s->stop();
    EXPECT_EQ(calls(), (std::vector<std::string>{"initial", "set 9", "reset", "set 9", "reset",
                                                 "set 9", "initial", "set 9", "close"}));
    EXPECT_EQ(events.lost_count, 1);
    EXPECT_EQ(s->counts().timeouts, 3u);
    EXPECT_EQ(s->counts().sent, 1u);
}

TEST_F(SenderTest, RefusalsAreCountedAndSendingGoesOn)
{
    library.set_results = {qbx3172_result_reply_o, qbx3172_result_reply_e};
    auto s = make();
    s->offer(set_named(1));
    ASSERT_TRUE(library.wait([&] { return library.calls.size() >= 2; }));
    s->offer(set_named(2));
    ASSERT_TRUE(library.wait([&] { return library.calls.size() >= 3; }));
    s->offer(set_named(3));
    ASSERT_TRUE(library.wait([&] { return library.calls.size() >= 4; }));
    s->stop();
    EXPECT_EQ(events.refusals, (std::vector<qbx3172_result>{2, 3}));
    EXPECT_EQ(s->counts().refused, 2u);
    EXPECT_EQ(s->counts().sent, 1u);
}

TEST_F(SenderTest, NewestSetReplacesTheWaitingOneAndNothingGoesOutOfOrder)
{
    auto s = make();
    {
        std::lock_guard<std::mutex> lock(library.mutex);
        library.hold_sets = true;
    }
    s->offer(set_named(1));
    ASSERT_TRUE(library.wait([&] { return library.calls.size() >= 2; })); // set 1 on the wire
    for (uint8_t n = 2; n <= 6; ++n) s->offer(set_named(n));
    {
        std::lock_guard<std::mutex> lock(library.mutex);
        library.hold_sets = false;
        library.changed.notify_all();
    }
    ASSERT_TRUE(library.wait([&] { return library.calls.size() >= 3; }));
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
    ASSERT_TRUE(library.wait([&] { return library.calls.size() >= 2; }));
    s->offer(set_named(4)); // unchanged: nothing waits for the sender
    ASSERT_TRUE(library.wait([&] { return library.calls.size() >= 3; }));
    s->stop();
    EXPECT_EQ(calls(), (std::vector<std::string>{"initial", "set 4", "set 4", "close"}));
    EXPECT_EQ(s->counts().unchanged, 1u);
    // The second set is the refresh: a full period after the first began.
    std::lock_guard<std::mutex> lock(library.mutex);
    EXPECT_GE(library.times[2] - library.times[1], 300ms);
}

TEST_F(SenderTest, AtExitTheWaitingSetGoesOutThenZeros)
{
    sender_options options = no_refresh();
    options.off_at_exit = true;
    auto s = make(options);
    {
        std::lock_guard<std::mutex> lock(library.mutex);
        library.hold_sets = true;
    }
    s->offer(set_named(1));
    ASSERT_TRUE(library.wait([&] { return library.calls.size() >= 2; }));
    s->offer(set_named(2));
    std::thread release([&] {
        std::this_thread::sleep_for(100ms);
        std::lock_guard<std::mutex> lock(library.mutex);
        library.hold_sets = false;
        library.changed.notify_all();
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
    ASSERT_TRUE(library.wait([&] { return library.calls.size() >= 2; }));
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
