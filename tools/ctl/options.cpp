#include "tools/ctl/options.h"

#include <vector>

#include "tools/common/command_line.h"
#include "tools/common/driver_library.h"
#include "tools/ctl/patterns.h"

namespace qbx3172_ctl {

namespace {

using qbx3172_tools::number_range;
using qbx3172_tools::usage_error;

const char tool[] = "qbx3172-ctl";

const char description[] =
    "Drives a QBX3172 light controller through the driver library.\n"
    "\n"
    "It probes only the ports you name: --port PATH (COM1, then COM2 to COM4 when given again; a "
    "/dev/serial/by-id/ path stays the same in any socket), or the variables QBX3172_COM1 to "
    "QBX3172_COM4 (a COM port not named is none), or --default-ports for /dev/ttyS0 to "
    "/dev/ttyS3. 'qbx3172-ctl ports' lists the serial devices of this machine.";

const char one_shot_note[] =
    "set, off and pattern probe first, which sends two all-zero sets, so the lights go dark for "
    "a moment on each call. For scripts, use stream: it probes once and sends each line's set as "
    "it comes, without a flicker.";

const char stop_note[] =
    "Ctrl-C, SIGHUP, SIGQUIT and SIGTERM stop pattern and stream after the current set, with "
    "--off-at-exit's zeros, and give the port back. A second Ctrl-C ends it at once: its lock "
    "file is removed, but the lights stay as they are and a USB adapter's low-latency mode stays "
    "on.";

std::string footer()
{
    return qbx3172_tools::help_paragraph(one_shot_note) + "\n" +
           qbx3172_tools::help_paragraph(stop_note) + "\n" +
           qbx3172_tools::exit_status_help(qbx3172_tools::tool_kind::ctl) + "\n" +
           qbx3172_tools::environment_help();
}

double seconds(std::chrono::milliseconds ms)
{
    return std::chrono::duration<double>(ms).count();
}

} // namespace

options parse_options(int argc, char** argv)
{
    options o;
    std::vector<std::string> set_words;
    double give_up_seconds = seconds(o.play.give_up_after);

    CLI::App app(description);
    qbx3172_tools::keep_conventions(app, tool);
    app.fallthrough();
    app.require_subcommand(1);
    app.add_option("--library", o.library,
                   "the driver library to load (default $QBX3172_LIBRARY, else the installed one)")
        ->type_name("PATH");
    qbx3172_tools::add_port_options(app, o.ports);

    app.add_subcommand("probe", "find the controller on the named ports");
    CLI::App* set = app.add_subcommand(
        "set", "probe, then send 43 light values V0 ... V42 (0 to 255; above 200 go out as 200), "
               "or CH=V pairs (channels 0 to 42, all others 0)");
    set->add_option("values", set_words, "43 values, or CH=V pairs")->required();
    CLI::App* off = app.add_subcommand("off", "probe, then send all lights 0");
    for (CLI::App* one_shot : {set, off})
        one_shot->footer(qbx3172_tools::help_paragraph(
            "It probes first, which sends two all-zero sets, so the lights go dark for a moment. "
            "For scripts, 'qbx3172-ctl stream' probes once and sends each line's set without a "
            "flicker."));
    CLI::App* pattern = app.add_subcommand(
        "pattern", "probe, then play a pattern for --count frames, or until Ctrl-C");
    pattern->add_option("name", o.pattern.name, "chase, fade or wave")->required();
    pattern
        ->add_option("--fps", o.pattern.fps,
                     "frames a second, " + qbx3172_tools::range_text(1L, 1000L))
        ->type_name("N")
        ->check(number_range(1L, 1000L))
        ->capture_default_str();
    pattern->add_option("--count", o.pattern.count, "frames to play (default: until Ctrl-C)")
        ->type_name("N")
        ->check(number_range(1L, 1000000000L));
    pattern->add_flag("--off-at-exit", o.play.off_at_exit, "send all zeros before the end");
    // The same bound, in seconds, for both commands that end on a last set.
    auto add_give_up = [&give_up_seconds](CLI::App* command, const std::string& after,
                                          const std::string& what) {
        command
            ->add_option("--give-up-after", give_up_seconds,
                         after + ", stop trying to send " + what +
                             " to a controller that is gone after S seconds, and exit with the "
                             "last result")
            ->type_name("S")
            ->check(number_range(0.0, 86400.0))
            ->capture_default_str();
    };
    add_give_up(pattern, "after the last frame of --count", "it");
    CLI::App* stream = app.add_subcommand(
        "stream", "probe once, then send one set a line from standard input: 43 values, or CH=V "
                  "pairs that change only those channels; the newest set waiting wins, the "
                  "last line's set is always sent");
    stream->add_flag("--off-at-exit", o.play.off_at_exit, "send all zeros at EOF or Ctrl-C");
    add_give_up(stream, "after EOF", "the last set");
    app.add_subcommand("ports", "list the serial devices of this machine, opening none");
    // After the commands: they would take it as their own.
    app.footer(footer());

    qbx3172_tools::parse(app, argc, argv);
    o.command = app.get_subcommands().front()->get_name();
    o.play.give_up_after = std::chrono::milliseconds(long(give_up_seconds * 1000.0 + 0.5));

    if (o.command == "set") {
        std::string fault = apply_light_words(set_words, o.values);
        if (!fault.empty())
            usage_error(tool, "set: " + fault);
    } else if (o.command == "pattern" && !is_pattern(o.pattern.name)) {
        usage_error(tool,
                    "pattern: unknown pattern '" + o.pattern.name + "' (chase, fade or wave)");
    }
    return o;
}

} // namespace qbx3172_ctl
