#include "tools/ola/service_notify.h"

#include <stdint.h>

#include <atomic>
#include <chrono>

#include <systemd/sd-daemon.h>

namespace qbx3172_ola {

namespace {

std::atomic<bool> ready_sent{false};

// The watchdog period asked for, 0 when none; read once.
std::chrono::microseconds watchdog_period()
{
    static const std::chrono::microseconds period = [] {
        uint64_t usec = 0;
        return std::chrono::microseconds(sd_watchdog_enabled(0, &usec) > 0 ? usec : 0);
    }();
    return period;
}

// Status texts are one line; a newline would start another assignment.
std::string one_line(std::string text)
{
    for (char& c : text)
        if (c == '\n') c = ' ';
    return text;
}

} // namespace

void service_ready(const std::string& status_line)
{
    std::string state = "STATUS=" + one_line(status_line);
    if (!ready_sent.exchange(true)) state = "READY=1\n" + state;
    sd_notify(0, state.c_str());
}

void service_status(const std::string& status_line)
{
    sd_notify(0, ("STATUS=" + one_line(status_line)).c_str());
}

void service_alive()
{
    using std::chrono::steady_clock;
    static std::atomic<int64_t> last_ping_us{0}; // 0 before the first
    std::chrono::microseconds period = watchdog_period();
    if (period.count() == 0) return;
    int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                      steady_clock::now().time_since_epoch()).count();
    int64_t last = last_ping_us.load();
    if (last != 0 && now - last < period.count() / 4) return;
    last_ping_us = now;
    sd_notify(0, "WATCHDOG=1");
}

} // namespace qbx3172_ola
