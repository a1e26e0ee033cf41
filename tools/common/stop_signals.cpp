#include "tools/common/stop_signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "platform/uucp/uucp_lock.h"
#include "tools/common/port_holders.h"

namespace qbx3172_tools {

namespace {

// Set by the handler, read by other threads too: atomics, which
// sig_atomic_t is not between threads; lock-free, so safe in a handler.
std::atomic<int> caught{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs a lock-free atomic");
int wake[2] = {-1, -1};
const char* acknowledged = "";

// The lock file a forced exit removes: written into the buffer not in use,
// then made the one in use, so that the handler never reads one half written.
char forced_exit_files[2][qbx3172_uucp::lock_path_size];
std::atomic<int> forced_exit_in_use{-1};
std::mutex forced_exit_writer;

bool forces_exit(int number)
{
    return number == SIGINT || number == SIGQUIT;
}

void on_stop_signal(int number)
{
    int saved = errno;
    int first = 0;
    if (!caught.compare_exchange_strong(first, number)) {
        if (!forces_exit(number)) {
            errno = saved;
            return; // the stop under way is what it asks for
        }
        int in_use = forced_exit_in_use.load();
        if (in_use >= 0)
            qbx3172_uucp::release(forced_exit_files[in_use]);
        _exit(128 + number);
    }
    if (wake[1] >= 0)
        (void)!write(wake[1], "", 1);
    if (*acknowledged)
        (void)!write(STDERR_FILENO, acknowledged, strlen(acknowledged));
    errno = saved;
}

} // namespace

bool catch_stop_signals(const char* acknowledgement)
{
    acknowledged = acknowledgement;
    if (wake[0] < 0 && pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
        wake[0] = wake[1] = -1; // the flag alone, then
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&sa.sa_mask, number);
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaction(number, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return wake[0] >= 0;
}

int stop_signal()
{
    return caught.load();
}

int stop_descriptor()
{
    return wake[0];
}

void remove_at_forced_exit(const port_mapping& mapping)
{
    int held = held_com_port(mapping);
    if (!held)
        return;
    qbx3172_uucp::own_lock_report report =
        qbx3172_uucp::own_lock(mapping.paths[size_t(held - 1)].c_str());
    int ours = report.ours();
    std::lock_guard<std::mutex> one_writer(forced_exit_writer);
    int next = forced_exit_in_use.load() == 0 ? 1 : 0;
    snprintf(forced_exit_files[next], sizeof forced_exit_files[next], "%s",
             ours >= 0 ? report.folders[ours].file : "");
    forced_exit_in_use.store(next);
}

} // namespace qbx3172_tools
