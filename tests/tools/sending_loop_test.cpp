// The tools' sending loop against a scripted library, where the sender tests
// of qbx3172-ola do not reach: the end of the sets while the controller is
// gone, a tool that wants to stop, and the zeros after the end.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_library.h"
#include "tools/common/sending_loop.h"

namespace {

using namespace qbx3172_tools;
using namespace std::chrono_literals;
using clock_type = set_slot::clock;

struct stop_flag : sending_events {
    std::atomic<bool> stop{false};
    std::atomic<int> give_ups{0};
    bool stop_wanted() override { return stop; }
    void gave_up(std::chrono::milliseconds) override { ++give_ups; }
};

// The controller is gone: every set times out, every probe finds no port.
class SendingLoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        library.initial_default = qbx3172_result_no_port;
        library.set_default = qbx3172_result_not_ready;
    }

    numbered_set set_named(uint8_t name)
    {
        numbered_set s;
        s.values[0] = name;
        return s;
    }

    qbx3172_test::fake_library library;
    driver_library calls = library.functions();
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
        library.forget_calls();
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
        EXPECT_EQ(library.calls(), expected);
        // The last probe at or after the give-up time, and no pause beyond it.
        EXPECT_GE(library.times_of("initial").back() - closed, r.give_up);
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
    while (library.count("initial") < 5)
        std::this_thread::sleep_for(10ms);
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
