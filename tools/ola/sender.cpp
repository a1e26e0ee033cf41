#include "tools/ola/sender.h"

#include "tools/common/probe_policy.h"

namespace qbx3172_ola {

using qbx3172_tools::timeouts_before_probe;

std::chrono::milliseconds backoff_pause(int attempt)
{
    return qbx3172_tools::probe_pause(std::chrono::milliseconds{250}, attempt);
}

sender::sender(const qbx3172_tools::driver_library& calls, sender_options options, sender_events& events)
    : calls_(calls), options_(options), events_(events)
{
}

sender::~sender()
{
    stop();
}

void sender::start()
{
    thread_ = std::thread([this] { run(); });
}

void sender::offer(const light_set& values)
{
    using put_result = qbx3172_tools::newest_set<light_set>::put_result;
    put_result r = newest_.put_if_changed(values);
    if (r == put_result::unchanged) {
        ++counts_.unchanged;
        return;
    }
    if (r == put_result::replaced) ++counts_.replaced;
    ++counts_.offered;
}

void sender::stop()
{
    newest_.close();
    if (thread_.joinable()) thread_.join();
}

qbx3172_result sender::send(const light_set& values)
{
    qbx3172_result r = calls_.set_light(values.data());
    counts_.last_result = r;
    if (r == qbx3172_result_ok) ++counts_.sent;
    else if (r == qbx3172_result_not_ready) ++counts_.timeouts;
    else ++counts_.refused;
    return r;
}

bool sender::probe_until_found()
{
    for (int attempt = 0;; ++attempt) {
        if (newest_.closed()) return false;
        qbx3172_result r = calls_.initial(0);
        counts_.last_result = r;
        if (r == qbx3172_result_ok) {
            counts_.linked = true;
            events_.found();
            return true;
        }
        std::chrono::milliseconds pause = backoff_pause(attempt);
        events_.probing(r, pause);
        if (newest_.wait_closed(pause)) return false;
    }
}

void sender::run()
{
    light_set current{};
    bool have_current = false;
    bool current_accepted = false;
    int timeouts_in_a_row = 0;
    clock::time_point next_refresh = clock::time_point::max();

    bool linked = probe_until_found();
    while (linked && !newest_.closed()) {
        // The newest set when one waits, else the current one again at the
        // refresh time.
        if (std::optional<light_set> taken = newest_.take_until(next_refresh)) {
            current = *taken;
            have_current = true;
        } else if (newest_.closed() || !have_current || clock::now() < next_refresh) {
            continue;
        }
        qbx3172_result r = send(current);
        next_refresh = clock::now() + options_.refresh;
        current_accepted = r == qbx3172_result_ok;
        if (r == qbx3172_result_ok) {
            timeouts_in_a_row = 0;
        } else if (r == qbx3172_result_not_ready) {
            if (++timeouts_in_a_row < timeouts_before_probe) {
                events_.timed_out(timeouts_in_a_row);
                calls_.reset_timeouts();
            } else {
                events_.lost(timeouts_in_a_row);
                counts_.linked = false;
                linked = probe_until_found();
                timeouts_in_a_row = 0;
            }
            // Again at once: the newest set if one came meanwhile.
            newest_.put_back(current);
        } else {
            events_.refused(r);
        }
    }

    // Exit: the last set received goes out unless the controller has it,
    // then zeros if asked, then the port is closed.
    std::optional<light_set> waiting = newest_.take_waiting();
    bool need_last = waiting || (have_current && !current_accepted);
    light_set last = waiting ? *waiting : current;
    if (!counts_.linked && (need_last || options_.off_at_exit)) {
        qbx3172_result r = calls_.initial(0);
        counts_.last_result = r;
        counts_.linked = r == qbx3172_result_ok;
    }
    auto send_once = [&](const light_set& values) {
        qbx3172_result r = send(values);
        if (r == qbx3172_result_not_ready) {
            calls_.reset_timeouts();
            r = send(values);
        }
        return r == qbx3172_result_ok;
    };
    bool last_sent = !need_last;
    bool zeros_sent = false;
    if (counts_.linked) {
        if (need_last) last_sent = send_once(last);
        if (options_.off_at_exit) zeros_sent = send_once(light_set{});
    }
    calls_.close();
    counts_.linked = false;
    events_.sent_at_exit(last_sent, options_.off_at_exit, zeros_sent);
}

} // namespace qbx3172_ola
