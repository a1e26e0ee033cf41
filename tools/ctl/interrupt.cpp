#include "tools/ctl/interrupt.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "tools/common/exit_codes.h"

namespace qbx3172_ctl {

namespace {

// Set by the handler, read by the sending thread too: an atomic, which
// sig_atomic_t is not between threads. Lock-free, so safe in a handler.
std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free atomic");
std::atomic<bool> gone{false};

void on_signal(int number)
{
    if (caught)
        _exit(128 + number);
    caught = number;
    static const char text[] = "qbx3172-ctl: stopping after the current set\n";
    ssize_t ignored = write(STDERR_FILENO, text, sizeof text - 1);
    (void)ignored;
}

} // namespace

void catch_interrupts()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

bool interrupted()
{
    return caught != 0;
}

bool output_gone()
{
    if (gone)
        return true;
    // The writing end of a pipe without a reader polls POLLERR.
    pollfd fds[2] = {{STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
    if (poll(fds, 2, 0) > 0 && ((fds[0].revents | fds[1].revents) & POLLERR))
        gone = true;
    return gone;
}

bool stop_requested()
{
    return interrupted() || output_gone();
}

int interrupted_exit_status()
{
    return qbx3172_tools::exit_after_signal + (caught ? int(caught) : SIGPIPE);
}

} // namespace qbx3172_ctl
