// `stream`: sets from standard input, one a line, sent as they come. A reader
// (this thread) parses the lines into the newest set; the sending loop, on a
// thread of its own, sends it whenever the last send is done, so a fast
// writer never queues sets up behind a slow wire, and the set of the last
// line is sent before the end.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tools/common/escaped_text.h"
#include "tools/common/sending_loop.h"
#include "tools/common/stop_check.h"
#include "tools/ctl/interrupt.h"
#include "tools/ctl/play.h"
#include "tools/ctl/sending.h"

namespace qbx3172_ctl {

namespace {

using qbx3172_tools::escaped_text;
constexpr size_t longest_line = 65536;

// Takes one line: ignored when blank or a # comment, else a set or a fault.
void take_line(const std::string& text, long number, light_set& current,
               qbx3172_tools::set_slot& sets, long& bad, long& taken)
{
    std::vector<std::string> words = split_words(text);
    if (words.empty() || words[0][0] == '#')
        return;
    std::string fault = apply_light_words(words, current);
    if (!fault.empty()) {
        ++bad;
        // The line's bytes are the user's: shown escaped, never raw.
        fprintf(stderr, "qbx3172-ctl: stream: line %ld: %s; skipped\n", number,
                escaped_text(fault).c_str());
        return;
    }
    ++taken;
    sets.put(qbx3172_tools::numbered_set{current, number});
}

} // namespace

play_outcome play_stream(session& s, const play_options& o)
{
    printf("stream: one set a line from standard input (43 values, or CH=V pairs), until EOF\n");
    fflush(stdout);
    command_sender sender(s, o, "stream", "line", "the end of input");
    qbx3172_tools::set_slot& sets = sender.sets;

    light_set current{};
    long number = 0, bad = 0, taken = 0;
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
            take_line(line, number, current, sets, bad, taken);
        }
        line.clear();
        too_long = false;
    };
    while (!stop_requested()) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        int ready = poll(&in, 1, int(qbx3172_tools::stop_check.count()));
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
    command_sender::finished done = sender.finish();
    play_outcome result;
    result.last = done.outcome();
    result.nothing_sent = taken == 0;
    if (result.nothing_sent)
        printf(
            "stream: %ld lines, %ld skipped as malformed: no line held a set, nothing was sent%s\n",
            number, bad, stop_requested() ? " (stopped)" : "");
    else
        printf("stream: %ld lines, %ld skipped as malformed, %ld sets sent (%ld accepted), %ld "
               "replaced "
               "by a newer one before they were sent%s; result %d, %s\n",
               number, bad, sender.events.sent, sender.events.accepted, long(sets.replaced()),
               stop_requested() ? " (stopped)" : "", done.last,
               set_result_words(done.last).c_str());
    fflush(stdout);
    return result;
}

} // namespace qbx3172_ctl
