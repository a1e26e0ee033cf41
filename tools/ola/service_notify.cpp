#include "tools/ola/service_notify.h"

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include <systemd/sd-daemon.h>

namespace qbx3172_ola {

namespace {

// libsystemd's sd_notify() sends on a socket that blocks while systemd's
// queue is full, so the datagrams are sent here, on one that does not.
class notify_socket {
public:
    static notify_socket& the()
    {
        static notify_socket socket;
        return socket;
    }

    bool listening() const { return fd_ >= 0; }

    // True when the datagram went; false when it would have had to wait,
    // or cannot go at all. Any thread, at any time: it never blocks.
    bool send(const std::string& text) const
    {
        if (fd_ < 0)
            return false;
        ssize_t sent = sendto(fd_, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&address_), address_length_);
        return sent == ssize_t(text.size());
    }

private:
    // $NOTIFY_SOCKET: a path, or an abstract name after '@'.
    notify_socket()
    {
        const char* name = getenv("NOTIFY_SOCKET");
        size_t length = name ? strlen(name) : 0;
        if (length < 2 || length >= sizeof address_.sun_path || (name[0] != '/' && name[0] != '@'))
            return;
        address_.sun_family = AF_UNIX;
        memcpy(address_.sun_path, name, length);
        if (name[0] == '@')
            address_.sun_path[0] = '\0';
        address_length_ =
            socklen_t(offsetof(sockaddr_un, sun_path) + length + (name[0] == '/' ? 1 : 0));
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    }
    ~notify_socket()
    {
        if (fd_ >= 0)
            close(fd_);
    }

    int fd_ = -1;
    sockaddr_un address_{};
    socklen_t address_length_ = 0;
};

// READY=1 and the status line: what has not gone yet goes with the next call.
std::mutex state_lock;
bool ready_wanted = false, ready_sent = false;
std::string status_waiting; // "" when the newest status line has gone

void send_state(const std::string& newest_status, bool ready)
{
    notify_socket& out = notify_socket::the();
    if (!out.listening())
        return;
    std::lock_guard<std::mutex> guard(state_lock);
    ready_wanted = ready_wanted || ready;
    if (!newest_status.empty())
        status_waiting = newest_status;
    if (status_waiting.empty() && !(ready_wanted && !ready_sent))
        return;
    std::string text = (ready_wanted && !ready_sent ? "READY=1\n" : "") + status_waiting;
    if (!out.send(text))
        return;
    ready_sent = ready_sent || ready_wanted;
    status_waiting.clear();
}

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
        if (c == '\n')
            c = ' ';
    return text;
}

} // namespace

void service_ready(const std::string& status_line)
{
    send_state("STATUS=" + one_line(status_line), true);
}

void service_status(const std::string& status_line)
{
    send_state("STATUS=" + one_line(status_line), false);
}

void service_alive()
{
    using std::chrono::steady_clock;
    static std::atomic<int64_t> last_ping_us{0}; // 0 before the first
    std::chrono::microseconds period = watchdog_period();
    if (period.count() == 0)
        return;
    int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                      steady_clock::now().time_since_epoch())
                      .count();
    int64_t last = last_ping_us.load();
    if (last != 0 && now - last < period.count() / 4)
        return;
    // A ping that systemd's queue cannot take is dropped, not kept: only the
    // sender's own next pass pings again.
    if (notify_socket::the().send("WATCHDOG=1"))
        last_ping_us = now;
}

} // namespace qbx3172_ola
