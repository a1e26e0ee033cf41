#include "tools/sim/options.h"

#include <errno.h>
#include <stdlib.h>

#include "tools/common/command_line.h"

namespace qbx3172_sim {

namespace {

const char tool[] = "qbx3172-sim";

const char description[] =
    "Plays the QBX3172 light controller on a new pty (its path is printed as 'pty: PATH') or on "
    "a serial device, and answers every valid frame.";

std::string footer()
{
    return qbx3172_tools::help_paragraph(
               "At exit it prints 'frames: N answers: M bad: K' on standard error.") +
           "\n" + qbx3172_tools::exit_status_help(qbx3172_tools::tool_kind::sim);
}

[[noreturn]] void bad_argument(const std::string& what)
{
    qbx3172_tools::usage_error(tool, what);
}

// 64 bits on every target: a 32-bit long cannot hold --exit-after's bound.
long long count_of(const char* opt, const std::string& text, long long lo, long long hi)
{
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(text.c_str(), &end, 10);
    if (errno || end == text.c_str() || *end || v < lo || v > hi)
        bad_argument(std::string(opt) + " wants a whole number from " + std::to_string(lo) +
                     " to " + std::to_string(hi) + ", not '" + text + "'");
    return v;
}

// Every comma-separated item of one --replies, appended.
void add_replies(const std::string& list, std::vector<bytes>& replies)
{
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        std::string item =
            list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        bytes b;
        if (!parse_reply_item(item, b))
            bad_argument("bad item in --replies: '" + item + "'");
        replies.push_back(b);
        if (comma == std::string::npos)
            return;
        start = comma + 1;
    }
}

} // namespace

options parse_options(int argc, char** argv)
{
    options o;
    // Values are taken as text and checked below, so that each fault names
    // the option and what it wants.
    std::vector<std::string> replies;
    std::string then, answer, delay, baud, latency_timer, exit_after;

    CLI::App app(description);
    qbx3172_tools::keep_conventions(app, tool);
    app.footer(footer());
    app.add_option("--device", o.device,
                   "use this serial device instead of a new pty "
                   "(raw, 38400 8N1 unless --baud)")
        ->type_name("PATH");
    app.add_option("--link", o.link, "make PATH a symlink to the pty (removed at exit)")
        ->type_name("PATH");
    // One list each time it is given; the lists follow one another.
    app.add_option("--replies", replies,
                   "answers for the first frames, comma-separated: letters "
                   "as they stand (R, E, O, T, ER), '.' for silence; xHH is "
                   "the byte HH (x41x52, x3fR); then --then")
        ->type_name("LIST")
        ->allow_extra_args(false);
    app.add_option("--then", then, "what follows the replies (default: the usual answer)")
        ->type_name("accept|silent");
    app.add_flag("--silent", o.silent, "never answer");
    app.add_option("--answer", answer, "answer every frame with these bytes (414243, x41x42, x3fR)")
        ->type_name("BYTES");
    app.add_option("--delay", delay, "wait this long before each answer")->type_name("MS");
    app.add_option("--baud", baud,
                   "pace answers to the wire time of the frame and the "
                   "answer at N baud, 10 bits a byte (on a device: line speed)")
        ->type_name("N");
    app.add_option("--latency-timer", latency_timer,
                   "hold each answer back as a USB adapter with this latency "
                   "timer would (1 to 255): until the timer, started by the "
                   "first byte it gathers, runs out, or 62 bytes are gathered")
        ->type_name("MS");
    app.add_flag("--trace", o.trace, "every frame and answer with a timestamp on stderr");
    app.add_option("--record", o.record, "append each frame received as a hex line")
        ->type_name("FILE");
    CLI::Option* live = app.add_flag("--panel", "live panel (default on a terminal)");
    CLI::Option* plain = app.add_flag("--no-panel", "plain lines (default into a pipe or file)");
    CLI::Option* none = app.add_flag("--quiet", "no panel at all");
    app.add_flag("--numbers", o.numbers,
                 "each light as its value, 0 to 200, instead of a step of the ramp of ten glyphs "
                 "(' .:-=+*#%@', darkest first, a step for each 20 or so)");
    app.add_option("--exit-after", exit_after, "exit after N answers")->type_name("N");
    qbx3172_tools::parse(app, argc, argv);

    for (const std::string& list : replies)
        add_replies(list, o.replies);
    if (!then.empty()) {
        if (then == "accept")
            o.then = options::then_mode::accept;
        else if (then == "silent")
            o.then = options::then_mode::silent;
        else
            bad_argument("--then takes accept or silent, not '" + then + "'");
    }
    if (app.count("--answer")) {
        // Plain hex digits, or the form of a reply item.
        if (!parse_hex(answer, o.answer) &&
            (!parse_reply_item(answer, o.answer) || o.answer.empty()))
            bad_argument("--answer wants bytes (414243, x41x42 or letters), not '" + answer + "'");
        o.have_answer = true;
    }
    if (app.count("--delay"))
        o.delay_ms = count_of("--delay", delay, 0, 3600 * 1000);
    if (app.count("--baud"))
        o.baud = count_of("--baud", baud, 50, 4000000);
    if (app.count("--latency-timer"))
        o.latency_timer_ms = count_of("--latency-timer", latency_timer, 1, 255);
    if (app.count("--exit-after"))
        o.exit_after = count_of("--exit-after", exit_after, 1, 1LL << 40);
    // Of --panel, --no-panel and --quiet the last one given holds.
    for (const CLI::Option* given : app.parse_order()) {
        if (given == live)
            o.panel = options::panel_mode::live;
        else if (given == plain)
            o.panel = options::panel_mode::plain;
        else if (given == none)
            o.panel = options::panel_mode::none;
    }
    return o;
}

} // namespace qbx3172_sim
