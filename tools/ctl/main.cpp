// qbx3172-ctl: drives the light controller through the driver library, which
// it loads at run time by name, as a host application does.
#include <stdio.h>

#include <string>
#include <vector>

#include "tools/common/command_line.h"
#include "tools/common/driver_library.h"
#include "tools/common/port_naming.h"
#include "tools/common/standard_fds.h"
#include "tools/ctl/interrupt.h"
#include "tools/ctl/patterns.h"
#include "tools/ctl/play.h"
#include "tools/ctl/ports_command.h"
#include "tools/ctl/session.h"

namespace {

using namespace qbx3172_ctl;
using qbx3172_tools::usage_error;

const char tool[] = "qbx3172-ctl";

const char description[] =
    "Drives a QBX3172 light controller through the driver library.\n"
    "\n"
    "It probes only the ports you name: --port PATH (COM1, then COM2 to COM4 when\n"
    "given again; a /dev/serial/by-id/ path stays the same in any socket), or the\n"
    "variables QBX3172_COM1 to QBX3172_COM4 (a COM port not named is none), or\n"
    "--default-ports for /dev/ttyS0 to /dev/ttyS3. 'qbx3172-ctl ports' lists the\n"
    "serial devices of this machine.";

const char footer_head[] =
    "set, off and pattern probe first, which sends two all-zero sets, so the lights\n"
    "go dark for a moment on each call. For scripts, use stream: it probes once and\n"
    "sends each line's set as it comes, without a flicker.\n"
    "\n"
    "The library is --library PATH, else $QBX3172_LIBRARY, else the installed one.\n"
    "\n";

std::string footer()
{
    return footer_head +
           qbx3172_tools::wrapped("exit status: the library's result code (" + qbx3172_tools::result_code_list() +
                                  "); 64 bad arguments or no port named; 65 stream sent nothing (no line held "
                                  "a set); 70 the library cannot be loaded; 130 after Ctrl-C (129 after "
                                  "SIGHUP, 131 after SIGQUIT, 143 after SIGTERM); 141 once its output has no "
                                  "reader (| head). Ctrl-C, SIGHUP, SIGQUIT and SIGTERM stop pattern and stream "
                                  "after the current set, with --off-at-exit's zeros, and give the port back. A second Ctrl-C "
                                  "ends it at once: its lock file is removed, but the lights stay as they "
                                  "are and a USB adapter's low-latency mode stays on.");
}

const char one_shot_footer[] =
    "It probes first, which sends two all-zero sets, so the lights go dark for a\n"
    "moment. For scripts, 'qbx3172-ctl stream' probes once and sends each line's set\n"
    "without a flicker.\n";

struct arguments {
    std::string library;
    qbx3172_tools::port_options ports;
    std::vector<std::string> set_words;
    pattern_options pattern;
    play_options play;
    double give_up_seconds = std::chrono::duration<double>(qbx3172_tools::loop_options::default_give_up).count();
};

} // namespace

int main(int argc, char** argv)
{
    // Before anything opens a port: none may land on descriptor 0, 1 or 2.
    qbx3172_tools::open_standard_fds();
    arguments a;
    CLI::App app(description);
    qbx3172_tools::keep_conventions(app, tool);
    app.footer(footer());
    app.fallthrough();
    app.require_subcommand(1);
    app.add_option("--library", a.library, "the driver library to load")->type_name("PATH");
    qbx3172_tools::add_port_options(app, a.ports);

    app.add_subcommand("probe", "find the controller on the named ports");
    CLI::App* set = app.add_subcommand(
        "set", "probe, then send 43 light values V0 ... V42 (0 to 255; above 200 go out as 200), "
               "or CH=V pairs (channels 0 to 42, all others 0)");
    set->add_option("values", a.set_words, "43 values, or CH=V pairs")->required();
    CLI::App* off = app.add_subcommand("off", "probe, then send all lights 0");
    for (CLI::App* one_shot : {set, off})
        one_shot->footer(one_shot_footer);
    CLI::App* pattern = app.add_subcommand(
        "pattern", "probe, then play a pattern for --count frames, or until Ctrl-C");
    pattern->add_option("name", a.pattern.name, "chase, fade or wave")->required();
    pattern->add_option("--fps", a.pattern.fps, "frames a second (default 20)")->check(qbx3172_tools::number_range(1, 1000));
    pattern->add_option("--count", a.pattern.count, "frames to play (default: until Ctrl-C)")
        ->check(qbx3172_tools::number_range(1L, 1000000000L));
    pattern->add_flag("--off-at-exit", a.play.off_at_exit, "send all zeros before the end");
    pattern->add_option("--give-up-after", a.give_up_seconds,
                        "after the last frame of --count, stop trying to send it to a controller "
                        "that is gone after S seconds, and exit with the last result (default 10)")
        ->type_name("S")
        ->check(qbx3172_tools::number_range(0.0, 86400.0));
    CLI::App* stream = app.add_subcommand(
        "stream", "probe once, then send one set a line from standard input: 43 values, or CH=V "
                  "pairs that change only those channels; the newest set waiting wins, the "
                  "last line's set is always sent");
    stream->add_flag("--off-at-exit", a.play.off_at_exit, "send all zeros at EOF or Ctrl-C");
    stream->add_option("--give-up-after", a.give_up_seconds,
                       "after EOF, stop trying to send the last set to a controller that is gone "
                       "after S seconds, and exit with the last result (default 10)")
        ->type_name("S")
        ->check(qbx3172_tools::number_range(0.0, 86400.0));
    app.add_subcommand("ports", "list the serial devices of this machine, opening none");

    qbx3172_tools::parse(app, argc, argv);
    const std::string command = app.get_subcommands().front()->get_name();

    // Arguments are checked in full before anything is opened or sent.
    light_set values{};
    if (command == "set") {
        std::string fault = apply_light_words(a.set_words, values);
        if (!fault.empty())
            usage_error(tool, "set: " + fault);
    } else if (command == "pattern" && !is_pattern(a.pattern.name)) {
        usage_error(tool, "pattern: unknown pattern '" + a.pattern.name + "' (chase, fade or wave)");
    }
    if (command == "ports")
        return list_ports();

    session s;
    if (!qbx3172_tools::apply_port_naming(tool, a.ports, s.ports)) {
        qbx3172_tools::print_port_refusal(stderr, tool, "COMMAND");
        return qbx3172_tools::exit_usage;
    }
    std::string error;
    if (!qbx3172_tools::load_driver_library(a.library, s.lib, error)) {
        fprintf(stderr, "%s: %s\n", tool, error.c_str());
        return qbx3172_tools::exit_library;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    catch_interrupts();

    a.play.give_up_after = std::chrono::milliseconds(long(a.give_up_seconds * 1000.0 + 0.5));
    qbx3172_result r = probe(s);
    bool nothing_sent = false;
    if (r != qbx3172_result_ok) {
        s.lib.close();
    } else {
        if (command == "set" || command == "off") {
            r = send_set(s, values);
            printf("%s: result %d, %s\n", command.c_str(), r, set_result_words(r).c_str());
        } else if (command == "pattern" || command == "stream") {
            play_outcome played = command == "pattern" ? play_pattern(s, a.pattern, a.play) : play_stream(s, a.play);
            r = played.last;
            nothing_sent = played.nothing_sent;
        }
        close_and_explain(s, r != qbx3172_result_ok && !stop_requested());
    }
    qbx3172_tools::unload_driver_library(s.lib);
    if (stop_requested())
        return interrupted_exit_status();
    if (nothing_sent)
        return exit_nothing_sent;
    return exit_status_of(r);
}
