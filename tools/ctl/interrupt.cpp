#include "tools/ctl/interrupt.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "tools/common/exit_codes.h"
#include "tools/common/stop_signals.h"

namespace qbx3172_ctl {

namespace {
std::atomic<bool> gone{false};
} // namespace

void catch_interrupts()
{
    qbx3172_tools::catch_stop_signals("qbx3172-ctl: stopping after the current set\n");
}

bool interrupted()
{
    return qbx3172_tools::stop_signal() != 0;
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
    int number = qbx3172_tools::stop_signal();
    return qbx3172_tools::exit_after_signal + (number ? number : SIGPIPE);
}

} // namespace qbx3172_ctl
