// `stream`: sets from standard input, one a line, sent as they come. A reader
// (this thread) parses the lines into the newest set; a sender thread sends
// it whenever the last send is done, so a fast writer never queues sets up
// behind a slow wire, and the set of the last line is sent before the end.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "tools/common/newest_set.h"
#include "tools/common/probe_policy.h"
#include "tools/ctl/interrupt.h"
#include "tools/ctl/play.h"

namespace qbx3172_ctl {

namespace {

using qbx3172_tools::timeouts_before_probe;
constexpr auto first_probe_pause = std::chrono::milliseconds(500);
constexpr auto interrupt_check = std::chrono::milliseconds(100);
constexpr size_t longest_line = 65536;

struct line_set {
    light_set values{};
    long line = 0; // the line it came from
};
// Closed at the end of input.
using newest_set = qbx3172_tools::newest_set<line_set>;

// Sleeps up to pause, in steps, until Ctrl-C.
void pause_unless_interrupted(std::chrono::milliseconds pause)
{
    auto until = std::chrono::steady_clock::now() + pause;
    while (!interrupted() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            interrupt_check, until - std::chrono::steady_clock::now()));
}

// Probes until the controller answers, the pause growing to 5 s. False after Ctrl-C.
bool probe_again(session& s)
{
    for (int attempt = 0; !interrupted(); ++attempt) {
        auto pause = qbx3172_tools::probe_pause(first_probe_pause, attempt);
        s.meter.begin("probing again:", silent_port_seconds * qbx3172_tools::com_ports);
        qbx3172_result r = s.lib.initial(0);
        s.meter.end();
        if (r == qbx3172_result_ok) {
            fprintf(stderr, "qbx3172-ctl: stream: the controller answers again\n");
            return true;
        }
        fprintf(stderr, "qbx3172-ctl: stream: probe: result %d, no controller; next probe in %.1f s\n",
                r, std::chrono::duration<double>(pause).count());
        pause_unless_interrupted(pause);
    }
    return false;
}

struct sender_result {
    qbx3172_result last = qbx3172_result_ok;
    long sent = 0, accepted = 0;
};

void send_sets(session& s, newest_set& newest, sender_result& out)
{
    int timeouts = 0;
    for (;;) {
        std::optional<line_set> taken;
        while (!interrupted() && !newest.closed() &&
               !(taken = newest.take_until(std::chrono::steady_clock::now() + interrupt_check))) {
        }
        // After the end of input, the set of the last line if it still waits.
        if (!taken && !interrupted())
            taken = newest.take_waiting();
        if (interrupted() || !taken)
            return;
        long line = taken->line;

        qbx3172_result r = send_set(s, taken->values);
        ++out.sent;
        out.last = r;
        bool again = false;
        if (r == qbx3172_result_ok) {
            ++out.accepted;
            timeouts = 0;
        } else if (r == qbx3172_result_not_ready) {
            again = true;
            if (++timeouts < timeouts_before_probe) {
                fprintf(stderr, "qbx3172-ctl: stream: line %ld: no answer; re-arming the link\n", line);
                s.lib.reset_timeouts();
            } else {
                fprintf(stderr, "qbx3172-ctl: stream: line %ld: no answer %d times in a row; probing again\n",
                        line, timeouts);
                timeouts = 0;
                if (!probe_again(s))
                    return;
            }
        } else {
            fprintf(stderr, "qbx3172-ctl: stream: line %ld: result %d, %s\n", line, r, set_result_words(r).c_str());
        }
        // A set that was not taken goes again, unless a newer one waits.
        if (again)
            newest.put_back(*taken);
    }
}

// Takes one line: ignored when blank or a # comment, else a set or a fault.
void take_line(const std::string& text, long number, light_set& current, newest_set& newest, long& bad)
{
    std::vector<std::string> words = split_words(text);
    if (words.empty() || words[0][0] == '#')
        return;
    std::string fault = apply_light_words(words, current);
    if (!fault.empty()) {
        ++bad;
        fprintf(stderr, "qbx3172-ctl: stream: line %ld: %s; skipped\n", number, fault.c_str());
        return;
    }
    newest.put(line_set{current, number});
}

} // namespace

qbx3172_result play_stream(session& s)
{
    printf("stream: one set a line from standard input (43 values, or CH=V pairs), until EOF\n");
    fflush(stdout);
    newest_set newest;
    sender_result result;
    std::thread sender([&] { send_sets(s, newest, result); });

    light_set current{};
    long number = 0, bad = 0;
    std::string line;
    bool too_long = false;
    char buffer[4096];
    auto end_line = [&] {
        ++number;
        if (too_long) {
            ++bad;
            fprintf(stderr, "qbx3172-ctl: stream: line %ld: longer than %zu characters; skipped\n",
                    number, longest_line);
        } else {
            take_line(line, number, current, newest, bad);
        }
        line.clear();
        too_long = false;
    };
    while (!interrupted()) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        int ready = poll(&in, 1, int(interrupt_check.count()));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            // The last line may lack its newline.
            if (!line.empty() || too_long)
                end_line();
            break;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buffer[i] == '\n')
                end_line();
            else if (line.size() < longest_line)
                line += buffer[i];
            else
                too_long = true;
        }
    }
    newest.close();
    sender.join();
    printf("stream: %ld lines, %ld skipped as malformed, %ld sets sent (%ld accepted), %ld replaced "
           "by a newer one before they were sent%s; result %d, %s\n",
           number, bad, result.sent, result.accepted, long(newest.replaced()),
           interrupted() ? " (interrupted)" : "", result.last, set_result_words(result.last).c_str());
    fflush(stdout);
    return result.last;
}

} // namespace qbx3172_ctl
