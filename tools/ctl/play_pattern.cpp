// `pattern`: plays a pattern at its frame rate, on absolute deadlines.
#include <errno.h>
#include <stdio.h>
#include <time.h>

#include "tools/ctl/interrupt.h"
#include "tools/ctl/patterns.h"
#include "tools/ctl/play.h"

namespace qbx3172_ctl {

qbx3172_result play_pattern(session& s, const pattern_options& p)
{
    if (p.count)
        printf("pattern %s: %ld frames at %ld a second\n", p.name.c_str(), p.count, p.fps);
    else
        printf("pattern %s at %ld frames a second, until Ctrl-C\n", p.name.c_str(), p.fps);
    fflush(stdout);

    const int64_t period_ns = 1000000000LL / p.fps;
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    light_set v{};
    qbx3172_result r = qbx3172_result_ok;
    long sent = 0;
    for (long i = 0; !interrupted() && (!p.count || i < p.count); ++i) {
        pattern_frame(p.name, i, p.fps, v);
        r = send_set(s, v);
        ++sent;
        if (r != qbx3172_result_ok)
            break;
        // Absolute deadlines keep the rate; a late frame moves the schedule.
        int64_t ns = int64_t(next.tv_sec) * 1000000000LL + next.tv_nsec + period_ns;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t now_ns = int64_t(now.tv_sec) * 1000000000LL + now.tv_nsec;
        if (ns < now_ns)
            ns = now_ns;
        next.tv_sec = time_t(ns / 1000000000LL);
        next.tv_nsec = long(ns % 1000000000LL);
        while (!interrupted() && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
    }
    printf("pattern %s: %ld frames sent%s; result %d, %s\n", p.name.c_str(), sent,
           interrupted() ? " (interrupted)" : "", r, set_result_words(r).c_str());
    fflush(stdout);
    return r;
}

} // namespace qbx3172_ctl
