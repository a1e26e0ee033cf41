#include "tools/sim/options.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

namespace sim {

namespace {

const char usage_text[] =
    "usage: qbx3172-sim [options]\n"
    "Plays the QBX3172 light controller on a new pty (its path is printed as\n"
    "'pty: PATH') or on a serial device, and answers every valid frame.\n"
    "\n"
    "  --device PATH        use this serial device instead of a new pty\n"
    "                       (raw, 38400 8N1 unless --baud)\n"
    "  --link PATH          make PATH a symlink to the pty (removed at exit)\n"
    "  --replies LIST       answers for the first frames, comma-separated: letters\n"
    "                       as they stand (R, E, O, T, ER), '.' for silence; xHH is\n"
    "                       the byte HH (x41x52, x3fR); then --then\n"
    "  --then accept|silent what follows the replies (default: the usual answer)\n"
    "  --silent             never answer\n"
    "  --answer BYTES       answer every frame with these bytes (414243, x41x42, x3fR)\n"
    "  --delay MS           wait this long before each answer\n"
    "  --baud N             pace answers to the wire time of the frame and the\n"
    "                       answer at N baud, 10 bits a byte (on a device: line speed)\n"
    "  --trace              every frame and answer with a timestamp on stderr\n"
    "  --record FILE        append each frame received as a hex line\n"
    "  --panel | --no-panel live panel, or plain lines (default: live on a terminal)\n"
    "  --quiet              no panel at all\n"
    "  --exit-after N       exit after N answers\n"
    "  --help               this text\n"
    "\n"
    "Exits 0 on SIGINT, SIGTERM or SIGHUP, when the device goes away, or after\n"
    "--exit-after answers, printing 'frames: N answers: M bad: K' on stderr.\n";

[[noreturn]] void usage_error(const char* fmt, const char* arg)
{
    fprintf(stderr, "qbx3172-sim: ");
    fprintf(stderr, fmt, arg);
    fprintf(stderr, "\n(qbx3172-sim --help for usage)\n");
    exit(2);
}

long parse_count(const char* opt, const char* text, long lo, long hi)
{
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno || end == text || *end || v < lo || v > hi) {
        fprintf(stderr, "qbx3172-sim: %s wants a whole number from %ld to %ld, not '%s'\n",
                opt, lo, hi, text);
        exit(2);
    }
    return v;
}

} // namespace

options parse_options(int argc, char** argv)
{
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) usage_error("%s needs a value", argv[i]);
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            fputs(usage_text, stdout);
            exit(0);
        } else if (a == "--device") {
            o.device = value();
        } else if (a == "--link") {
            o.link = value();
        } else if (a == "--replies") {
            std::string list = value();
            size_t start = 0;
            for (;;) {
                size_t comma = list.find(',', start);
                std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
                bytes b;
                if (!parse_reply_item(item, b)) usage_error("bad item in --replies: '%s'", item.c_str());
                o.replies.push_back(b);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        } else if (a == "--then") {
            std::string m = value();
            if (m == "accept") o.then = options::then_mode::accept;
            else if (m == "silent") o.then = options::then_mode::silent;
            else usage_error("--then takes accept or silent, not '%s'", m.c_str());
        } else if (a == "--silent") {
            o.silent = true;
        } else if (a == "--answer") {
            const char* h = value();
            // Plain hex digits, or the form of a reply item.
            if (!parse_hex(h, o.answer) && (!parse_reply_item(h, o.answer) || o.answer.empty()))
                usage_error("--answer wants bytes (414243, x41x42 or letters), not '%s'", h);
            o.have_answer = true;
        } else if (a == "--delay") {
            o.delay_ms = parse_count("--delay", value(), 0, 3600 * 1000);
        } else if (a == "--baud") {
            o.baud = parse_count("--baud", value(), 50, 4000000);
        } else if (a == "--trace") {
            o.trace = true;
        } else if (a == "--record") {
            o.record = value();
        } else if (a == "--panel") {
            o.panel = options::panel_mode::live;
        } else if (a == "--no-panel") {
            o.panel = options::panel_mode::plain;
        } else if (a == "--quiet") {
            o.panel = options::panel_mode::none;
        } else if (a == "--exit-after") {
            o.exit_after = parse_count("--exit-after", value(), 1, 1L << 40);
        } else {
            usage_error("unknown argument '%s'", a.c_str());
        }
    }
    return o;
}

} // namespace sim
