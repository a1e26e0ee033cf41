// The tools' sending loop against a scripted library, where the sender tests
// of qbx3172-ola do not reach: the end of the sets while the controller is
// gone, a tool that wants to stop, and the zeros after the end.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/common/sending_loop.h"

namespace {

using namespace qbx3172_tools;
using namespace std::chrono_literals;
using clock_type = set_slot::clock;

// The controller is gone: every set times out, every probe finds no port.
struct gone_library {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<clock_type::time_point> probes;

    size_t count(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (auto& c : calls) n += c == call;
        return n;
    }
};
gone_library* gone = nullptr;

qbx3172_result gone_initial(int32_t)
{
    std::lock_guard<std::mutex> lock(gone->mutex);
    gone->calls.push_back("initial");
    gone->probes.push_back(clock_type::now());
    return qbx3172_result_no_port;
}
qbx3172_result gone_set_light(const uint8_t* values)
{
    std::lock_guard<std::mutex> lock(gone->mutex);
    gone->calls.push_back("set " + std::to_string(values[0]));
    return qbx3172_result_not_ready;
}
qbx3172_result gone_reset_timeouts()
{
    std::lock_guard<std::mutex> lock(gone->mutex);
    gone->calls.push_back("reset");
    return 0;
}

struct stop_flag : sending_events {
    std::atomic<bool> stop{false};
    std::atomic<int> give_ups{0};
    bool stop_wanted() override { return stop; }
    void gave_up(std::chrono::milliseconds) override { ++give_ups; }
};

class SendingLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        gone = &library;
        calls.initial = gone_initial;
        calls.set_light = gone_set_light;
        calls.reset_timeouts = gone_reset_timeouts;
    }
    void TearDown() override { gone = nullptr; }

    numbered_set set_named(uint8_t name)
    {
        numbered_set s;
        s.values[0] = name;
        return s;
    }

    gone_library library;
    driver_library calls;
    set_slot sets;
    stop_flag events;
};

TEST_F(SendingLoop, AfterTheCloseItGivesUpOnAControllerThatIsGone)
{
    struct row {
        std::chrono::milliseconds give_up;
        size_t probes; // after the three time-outs of the last set
    };
    // 0: one probe more, then the end (qbx3172-ola at exit). 600 ms: probes
    // at 0, 0.25 s and 0.75 s, the last pause cut to the give-up time.
    for (row r : {row{0ms, 1}, row{600ms, 3}}) {
        SCOPED_TRACE(r.give_up.count());
        library.calls.clear();
        library.probes.clear();
        set_slot slot;
        slot.put(set_named(1));
        slot.close();
        loop_options options;
        options.give_up_after = r.give_up;
        sending_loop loop(calls, slot, options, events);
        auto closed = clock_type::now();
        loop_outcome out = loop.run();
        auto took = clock_type::now() - closed;

        EXPECT_TRUE(out.gave_up);
        EXPECT_FALSE(out.last_set_out);
        EXPECT_EQ(out.last, qbx3172_result_no_port);
        std::vector<std::string> expected{"set 1", "reset", "set 1", "reset", "set 1"};
        expected.insert(expected.end(), r.probes, "initial");
        EXPECT_EQ(library.calls, expected);
        // The last probe at or after the give-up time, and no pause beyond it.
        EXPECT_GE(library.probes.back() - closed, r.give_up);
        EXPECT_LT(took, r.give_up + 5s);
        // No probe of its own for the zeros: one since the close found nothing.
        EXPECT_EQ(loop.send_zeros(), qbx3172_result_no_port);
        EXPECT_EQ(library.count("initial"), r.probes);
    }
    EXPECT_EQ(events.give_ups, 2);
}

TEST_F(SendingLoop, AToolThatWantsToStopEndsItBetweenProbes)
{
    loop_options options;
    options.probe_first = true;
    sending_loop loop(calls, sets, options, events);
    loop_outcome out;
    std::thread runner([&] { out = loop.run(); });
    // In the 4 s pause after the fifth probe, a stop is seen within a pass
    // (0.1 s), not at the pause's end.
    while (library.count("initial") < 5) std::this_thread::sleep_for(10ms);
    auto asked = clock_type::now();
    events.stop = true;
    runner.join();
    EXPECT_LT(clock_type::now() - asked, 2s);
    EXPECT_EQ(library.count("initial"), 5u);
    EXPECT_FALSE(out.gave_up);
    EXPECT_EQ(events.give_ups, 0);
    EXPECT_FALSE(loop.controller_found());
}

} // namespace
