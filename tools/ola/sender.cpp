#include "tools/ola/sender.h"

#include <algorithm>

namespace qbx3172_ola {

namespace {
// Time-outs in a row after which the controller counts as gone.
constexpr int timeouts_before_probe = 3;
constexpr std::chrono::milliseconds first_pause{250};
constexpr std::chrono::milliseconds longest_pause{5000};
} // namespace

std::chrono::milliseconds backoff_pause(int attempt)
{
    std::chrono::milliseconds pause = first_pause;
    for (int i = 0; i < attempt && pause < longest_pause; ++i) pause *= 2;
    return std::min(pause, longest_pause);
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

void sender::offer(const light_values& values)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (have_newest_ && values == newest_) {
        ++counts_.unchanged;
        return;
    }
    if (pending_) ++counts_.replaced;
    newest_ = values;
    have_newest_ = true;
    pending_ = true;
    ++counts_.offered;
    wake_.notify_one();
}

void sender::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        wake_.notify_one();
    }
    if (thread_.joinable()) thread_.join();
}

bool sender::wait_for(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds pause)
{
    return wake_.wait_for(lock, pause, [this] { return stopping_; });
}

// The library call runs without the lock, so offers never wait for the line.
qbx3172_result sender::send(const light_values& values, std::unique_lock<std::mutex>& lock)
{
    lock.unlock();
    qbx3172_result r = calls_.set_light(values.data());
    lock.lock();
    counts_.last_result = r;
    if (r == qbx3172_result_ok) ++counts_.sent;
    else if (r == qbx3172_result_not_ready) ++counts_.timeouts;
    else ++counts_.refused;
    return r;
}

bool sender::probe_until_found(std::unique_lock<std::mutex>& lock)
{
    for (int attempt = 0;; ++attempt) {
        if (stopping_) return false;
        lock.unlock();
        qbx3172_result r = calls_.initial(0);
        lock.lock();
        counts_.last_result = r;
        if (r == qbx3172_result_ok) {
            counts_.linked = true;
            events_.found();
            return true;
        }
        std::chrono::milliseconds pause = backoff_pause(attempt);
        events_.probing(r, pause);
        if (wait_for(lock, pause)) return false;
    }
}

void sender::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    light_values current{};
    bool have_current = false;
    bool current_accepted = false;
    int timeouts_in_a_row = 0;
    bool send_now = false;
    clock::time_point next_refresh = clock::time_point::max();

    bool linked = probe_until_found(lock);
    while (linked && !stopping_) {
        if (pending_) {
            current = newest_;
            pending_ = false;
            have_current = true;
            send_now = true;
        } else if (have_current && clock::now() >= next_refresh) {
            send_now = true;
        }
        if (!send_now) {
            if (have_current) wake_.wait_until(lock, next_refresh);
            else wake_.wait(lock);
            continue;
        }
        send_now = false;
        qbx3172_result r = send(current, lock);
        next_refresh = clock::now() + options_.refresh;
        current_accepted = r == qbx3172_result_ok;
        if (r == qbx3172_result_ok) {
            timeouts_in_a_row = 0;
        } else if (r == qbx3172_result_not_ready) {
            if (++timeouts_in_a_row < timeouts_before_probe) {
                events_.timed_out(timeouts_in_a_row);
                lock.unlock();
                calls_.reset_timeouts();
                lock.lock();
            } else {
                events_.lost(timeouts_in_a_row);
                counts_.linked = false;
                linked = probe_until_found(lock);
                timeouts_in_a_row = 0;
            }
            // Again at once: the newest set if one came meanwhile.
            send_now = true;
        } else {
            events_.refused(r);
        }
    }

    // Exit: the last set received goes out unless the controller has it,
    // then zeros if asked, then the port is closed.
    bool need_last = pending_ || (have_current && !current_accepted);
    light_values last = pending_ ? newest_ : current;
    if (!counts_.linked && (need_last || options_.off_at_exit)) {
        lock.unlock();
        qbx3172_result r = calls_.initial(0);
        lock.lock();
        counts_.last_result = r;
        counts_.linked = r == qbx3172_result_ok;
    }
    auto send_once = [&](const light_values& values) {
        qbx3172_result r = send(values, lock);
        if (r == qbx3172_result_not_ready) {
            lock.unlock();
            calls_.reset_timeouts();
            lock.lock();
            r = send(values, lock);
        }
        return r == qbx3172_result_ok;
    };
    bool last_sent = !need_last;
    bool zeros_sent = false;
    if (counts_.linked) {
        if (need_last) last_sent = send_once(last);
        if (options_.off_at_exit) zeros_sent = send_once(light_values{});
    }
    lock.unlock();
    calls_.close();
    lock.lock();
    counts_.linked = false;
    events_.sent_at_exit(last_sent, options_.off_at_exit, zeros_sent);
}

} // namespace qbx3172_ola
