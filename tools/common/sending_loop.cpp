#include "tools/common/sending_loop.h"

#include <algorithm>
#include <thread>

#include "tools/common/probe_policy.h"

namespace qbx3172_tools {

namespace {
using clock = set_slot::clock;
using std::chrono::milliseconds;

milliseconds ceil_ms(clock::duration d)
{
    return std::chrono::ceil<milliseconds>(d);
}
} // namespace

sending_loop::sending_loop(const driver_library& calls, set_slot& sets, loop_options options,
                           sending_events& events)
    : calls_(calls), sets_(sets), options_(options), events_(events), found_(!options.probe_first)
{
}

qbx3172_result sending_loop::probe()
{
    events_.call_starts(loop_call::probe);
    qbx3172_result r = calls_.initial(0);
    last_ = r;
    found_ = r == qbx3172_result_ok;
    if (!found_ && closed_at_)
        probe_failed_since_close_ = true;
    events_.call_ended(loop_call::probe, nullptr, r);
    if (found_)
        events_.hung_up();
    return r;
}

qbx3172_result sending_loop::send(const numbered_set& s)
{
    events_.call_starts(loop_call::send);
    qbx3172_result r = calls_.set_light(s.values.data());
    last_ = r;
    events_.call_ended(loop_call::send, &s, r);
    return r;
}

bool sending_loop::closed_seen()
{
    if (!closed_at_ && sets_.closed())
        closed_at_ = clock::now();
    return closed_at_.has_value();
}

bool sending_loop::give_up_due()
{
    return closed_seen() && clock::now() - *closed_at_ >= options_.give_up_after;
}

// Waits up to pause, passing every idle_pass. The close cuts it short (the
// last set is known: try it now); after the close it never runs past the
// give-up time. False when the tool wants to stop.
bool sending_loop::pause_for(milliseconds pause)
{
    const clock::time_point until = clock::now() + pause;
    for (;;) {
        if (events_.stop_wanted())
            return false;
        bool closed = closed_at_.has_value();
        clock::time_point end =
            closed ? std::min(until, *closed_at_ + options_.give_up_after) : until;
        clock::time_point now = clock::now();
        if (now >= end)
            return true;
        milliseconds step = std::min(ceil_ms(end - now), options_.idle_pass);
        if (!closed) {
            if (sets_.wait_closed(step)) {
                closed_seen();
                return true;
            }
        } else {
            std::this_thread::sleep_for(step);
        }
        events_.each_pass();
    }
}

// Probes until the controller answers. False when the tool wants to stop, or
// when the give-up time after the close has passed.
bool sending_loop::probe_until_found()
{
    for (int attempt = 0;; ++attempt) {
        if (events_.stop_wanted())
            return false;
        events_.each_pass();
        qbx3172_result r = probe();
        if (r == qbx3172_result_ok) {
            events_.found();
            return true;
        }
        if (give_up_due()) {
            gave_up_ = true;
            events_.gave_up(options_.give_up_after);
            return false;
        }
        milliseconds pause = probe_pause(attempt);
        events_.probing(r, pause);
        if (!pause_for(pause))
            return false;
    }
}

loop_outcome sending_loop::run()
{
    numbered_set current;
    bool have_current = false;
    bool pending = false;         // current has not gone out yet
    bool current_accepted = true; // the last send of current, or no set yet
    int timeouts_in_a_row = 0;
    clock::time_point next_refresh = clock::time_point::max();

    bool going = options_.probe_first ? probe_until_found() : (found_ = true);
    while (going && !events_.stop_wanted()) {
        events_.each_pass();
        closed_seen();
        // The newest set when one waits; while none does, the current one
        // again when it did not go out, or at the refresh time.
        std::optional<numbered_set> taken;
        if (pending) {
            taken = sets_.take_waiting();
        } else {
            clock::time_point wake = std::min(next_refresh, clock::now() + options_.idle_pass);
            taken = sets_.take_until(wake);
        }
        if (taken) {
            current = *taken;
            have_current = pending = true;
        } else if (!pending) {
            if (sets_.closed())
                break;
            if (found_ && events_.hung_up()) {
                events_.gone();
                found_ = false;
                timeouts_in_a_row = 0;
                going = probe_until_found();
                pending = have_current;
                continue;
            }
            if (!have_current || clock::now() < next_refresh)
                continue;
        }

        qbx3172_result r = send(current);
        if (options_.refresh != loop_options::never)
            next_refresh = clock::now() + options_.refresh;
        current_accepted = r == qbx3172_result_ok;
        if (r == qbx3172_result_ok) {
            pending = false;
            timeouts_in_a_row = 0;
        } else if (r == qbx3172_result_not_ready) {
            // It goes again at once, unless a newer set came meanwhile.
            pending = true;
            if (++timeouts_in_a_row < timeouts_before_probe) {
                events_.timed_out(current, timeouts_in_a_row);
                calls_.reset_timeouts();
            } else {
                events_.lost(current, timeouts_in_a_row);
                timeouts_in_a_row = 0;
                found_ = false;
                going = probe_until_found();
            }
        } else {
            pending = false;
            events_.refused(current, r);
        }
    }

    loop_outcome out;
    out.last = last_;
    // A set that still waits was never sent.
    out.last_set_out = current_accepted && !pending && !sets_.take_waiting();
    out.gave_up = gave_up_;
    return out;
}

qbx3172_result sending_loop::send_zeros()
{
    if (!found_) {
        if (probe_failed_since_close_)
            return last_;
        if (probe() != qbx3172_result_ok)
            return last_;
    }
    numbered_set zeros;
    zeros.number = zeros_number;
    qbx3172_result r = send(zeros);
    if (r == qbx3172_result_not_ready) {
        calls_.reset_timeouts();
        r = send(zeros);
    }
    return r;
}

} // namespace qbx3172_tools
