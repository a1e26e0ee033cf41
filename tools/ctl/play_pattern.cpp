// `pattern`: this thread makes the frames on their schedule, the sending
// loop sends them. The next frame is made once the loop has taken the last
// one, so a slow wire slows the pattern instead of dropping frames, and
// while the controller is gone the loop keeps the current frame and sends it
// again once the controller is back.
#include <errno.h>
#include <stdio.h>
#include <time.h>

#include <chrono>
#include <thread>

#include "tools/common/monotonic_clock.h"
#include "tools/common/sending_loop.h"
#include "tools/common/stop_check.h"
#include "tools/ctl/interrupt.h"
#include "tools/ctl/patterns.h"
#include "tools/ctl/play.h"
#include "tools/ctl/sending.h"

namespace qbx3172_ctl {

namespace {

using qbx3172_tools::monotonic_ns;

// Waits until the loop has taken the frame, or is looking for a controller
// that has gone (the pattern then keeps its schedule, so that --count ends
// it in time; the newest frame goes out once the controller is back);
// false on a stop.
bool wait_taken(command_sender& sender)
{
    while (!stop_requested())
        if (sender.sets.wait_taken_until(qbx3172_tools::set_slot::clock::now() +
                                         qbx3172_tools::stop_check) ||
            sender.searching())
            return true;
    return false;
}

} // namespace

play_outcome play_pattern(session& s, const pattern_options& p, const play_options& o)
{
    if (p.count)
        printf("pattern %s: %ld frames at %ld a second\n", p.name.c_str(), p.count, p.fps);
    else
        printf("pattern %s at %ld frames a second, until Ctrl-C\n", p.name.c_str(), p.fps);
    fflush(stdout);

    command_sender sender(s, o, "pattern", "frame", "the last frame");
    qbx3172_tools::set_slot& sets = sender.sets;

    const int64_t period_ns = 1000000000LL / p.fps;
    int64_t next_ns = monotonic_ns();
    long made = 0;
    for (long i = 0; !stop_requested() && (!p.count || i < p.count); ++i) {
        qbx3172_tools::numbered_set frame;
        frame.number = i;
        pattern_frame(p.name, i, p.fps, frame.values);
        sets.put(frame);
        ++made;
        if (!wait_taken(sender))
            break;
        // Absolute deadlines keep the rate; a late frame moves the schedule.
        next_ns += period_ns;
        int64_t now_ns = monotonic_ns();
        if (next_ns < now_ns)
            next_ns = now_ns;
        timespec next{time_t(next_ns / 1000000000LL), long(next_ns % 1000000000LL)};
        while (!stop_requested() &&
               clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
    }
    command_sender::finished done = sender.finish();
    printf("pattern %s: %ld frames made, %ld sent (%ld accepted)%s; result %d, %s\n",
           p.name.c_str(), made, sender.events.sent, sender.events.accepted,
           stop_requested() ? " (stopped)" : "", done.last, set_result_words(done.last).c_str());
    fflush(stdout);
    play_outcome result;
    result.last = done.outcome();
    return result;
}

} // namespace qbx3172_ctl
