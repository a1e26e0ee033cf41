#include "tools/sim/simulator.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <utility>

#include "serial/wire.h"
#include "tools/common/exit_codes.h"

namespace qbx3172_sim {

namespace {

using qbx3172::channel_order;
using qbx3172::light_count;
using qbx3172::light_frame_size;

int64_t earliest(int64_t a, int64_t b)
{
    if (a < 0)
        return b;
    if (b < 0)
        return a;
    return a < b ? a : b;
}

} // namespace

void simulator::frame_seen(const uint8_t* p, size_t n)
{
    ++seen.frames;
    record.add(p, n);
}

void simulator::bad_frame(const char* why, const uint8_t* p, size_t n)
{
    frame_seen(p, n);
    ++seen.bad;
    fprintf(stderr, "bad frame: %s: %s\n", why, hex_of(p, n).c_str());
    seen.dirty = true;
}

void simulator::valid_frame(const uint8_t* f)
{
    frame_seen(f, light_frame_size);
    ++seen.valid;
    trace("frame %llu: %s", (unsigned long long)seen.frames, hex_of(f, light_frame_size).c_str());
    // Frame byte k + 1 carries host value channel_order[k].
    for (int k = 0; k < light_count; ++k)
        seen.lights[channel_order[k]] = f[k + 1];
    seen.dirty = true;

    bytes data;
    if (!script.answer_for(seen.valid - 1, data)) {
        trace("no answer");
        seen.last_answer = "(silent)";
        return;
    }
    queue.add(checker.last_byte_ns(), std::move(data));
    send_due(qbx3172_tools::monotonic_ns());
}

void simulator::send_due(int64_t now)
{
    bytes data;
    while (queue.take_due(now, data)) {
        port.write_all(data.data(), data.size());
        ++seen.answers;
        seen.last_answer = shown_answer(data);
        trace("answer: %s", seen.last_answer.c_str());
        seen.dirty = true;
        if (opt.exit_after && seen.answers >= uint64_t(opt.exit_after)) {
            quit = true;
            return;
        }
    }
}

bool simulator::on_readable()
{
    uint8_t buf[4096];
    bool got = false;
    for (;;) {
        ssize_t n = port.read_some(buf, sizeof buf);
        if (n < 0) {
            quit = true;
            return got;
        }
        if (n == 0)
            return got;
        got = true;
        // One arrival time for the whole read: on a pty the host's frame
        // arrives at once.
        checker.add(buf, size_t(n), qbx3172_tools::monotonic_ns());
        if (size_t(n) < sizeof buf)
            return got;
    }
}

int simulator::run()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGWINCH);
    // Job control: a stop gives the terminal back first, and a continue
    // looks whether it is ours again.
    sigaddset(&set, SIGTSTP);
    sigaddset(&set, SIGCONT);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // Paced answers should not be late by the default timer slack.
    if (opt.baud || opt.delay_ms || opt.latency_timer_ms)
        prctl(PR_SET_TIMERSLACK, 1UL);
    int signal_fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);

    if (!record.open(opt.record))
        return qbx3172_tools::exit_setup_failed;
    if (!port.open(opt.device, opt.baud))
        return qbx3172_tools::exit_setup_failed;
    queue.pace_wire_time(port.is_pty());
    if (!port.make_link(opt.link))
        return qbx3172_tools::exit_setup_failed;
    port.announce();
    shown.start(opt.panel, opt.numbers, port.name());
    trace("listening");

    while (!quit) {
        int64_t now = qbx3172_tools::monotonic_ns();
        int64_t wake = earliest(earliest(queue.next_due(), checker.idle_due()), shown.next_due());
        // ppoll waits to the nanosecond, so paced answers leave on time.
        timespec timeout{}, *wait_for = nullptr;
        if (wake >= 0) {
            int64_t left = wake > now ? wake - now : 0;
            timeout.tv_sec = time_t(left / 1000000000LL);
            timeout.tv_nsec = long(left % 1000000000LL);
            wait_for = &timeout;
        }

        pollfd fds[2] = {{port.fd(), POLLIN, 0}, {signal_fd, POLLIN, 0}};
        int r = ppoll(fds, 2, wait_for, nullptr);
        if (r < 0 && errno != EINTR) {
            fprintf(stderr, "qbx3172-sim: poll: %s\n", strerror(errno));
            break;
        }
        if (r > 0 && (fds[1].revents & POLLIN)) {
            signalfd_siginfo si;
            while (read(signal_fd, &si, sizeof si) == ssize_t(sizeof si)) {
                if (si.ssi_signo == SIGWINCH) {
                    shown.resized();
                } else if (si.ssi_signo == SIGTSTP) {
                    shown.suspend();
                    kill(getpid(), SIGSTOP);
                } else if (si.ssi_signo == SIGCONT) {
                    shown.continued();
                } else {
                    quit = true;
                    signalled = true;
                }
            }
        }
        if (quit)
            break;
        if (r > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            if (fds[0].revents & POLLIN)
                on_readable();
            else if (!port.is_pty()) {
                fprintf(stderr, "qbx3172-sim: the device hung up\n");
                quit = true;
            }
        }
        now = qbx3172_tools::monotonic_ns();
        checker.check_idle(now);
        send_due(now);
        shown.draw(now);
    }

    // What the host wrote before the signal is read first, so that every
    // frame it sent is recorded and answered: on a loaded machine the signal
    // may come before the simulator's turn to read them.
    if (signalled) {
        // Until a read finds nothing: a pty's read also waits for bytes
        // still on their way from a host that has closed its side. A host
        // that keeps writing does not hold the exit: a few rounds at most.
        for (int round = 0; round < 64 && on_readable(); ++round) {
        }
        send_due(qbx3172_tools::monotonic_ns());
    }
    shown.finish(qbx3172_tools::monotonic_ns());
    // Below the panel, while the rows below it still scroll on their own.
    fprintf(stderr, "frames: %llu answers: %llu bad: %llu\n", (unsigned long long)seen.frames,
            (unsigned long long)seen.answers, (unsigned long long)seen.bad);
    shown.give_back();
    port.remove_link(opt.link);
    return 0;
}

} // namespace qbx3172_sim
