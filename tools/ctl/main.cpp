// qbx3172-ctl: drives the light controller through the driver library, which
// it loads at run time by name, as a host application does.
#include <stdio.h>

#include <string>

#include "tools/common/driver_library.h"
#include "tools/common/exit_codes.h"
#include "tools/common/port_naming.h"
#include "tools/common/standard_fds.h"
#include "tools/ctl/interrupt.h"
#include "tools/ctl/options.h"
#include "tools/ctl/play.h"
#include "tools/ctl/ports_command.h"
#include "tools/ctl/session.h"

namespace {

using namespace qbx3172_ctl;

const char tool[] = "qbx3172-ctl";

} // namespace

int main(int argc, char** argv)
{
    // Before anything opens a port: none may land on descriptor 0, 1 or 2.
    qbx3172_tools::open_standard_fds();
    options o = parse_options(argc, argv);
    if (o.command == "ports")
        return list_ports();

    session s;
    if (!qbx3172_tools::apply_port_naming(tool, o.ports, s.ports)) {
        qbx3172_tools::print_port_refusal(stderr, tool, "COMMAND");
        return qbx3172_tools::exit_usage;
    }
    std::string error;
    if (!qbx3172_tools::load_driver_library(o.library, s.lib, error)) {
        fprintf(stderr, "%s: %s\n", tool, error.c_str());
        return qbx3172_tools::exit_library;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    catch_interrupts();

    qbx3172_result r = probe(s);
    bool nothing_sent = false;
    if (r != qbx3172_result_ok) {
        s.lib.close();
    } else {
        if (o.command == "set" || o.command == "off") {
            r = send_set(s, o.values);
            printf("%s: result %d, %s\n", o.command.c_str(), r, set_result_words(r).c_str());
        } else if (o.command == "pattern" || o.command == "stream") {
            play_outcome played = o.command == "pattern" ? play_pattern(s, o.pattern, o.play)
                                                         : play_stream(s, o.play);
            r = played.last;
            nothing_sent = played.nothing_sent;
        }
        close_and_explain(s, r != qbx3172_result_ok && !stop_requested());
    }
    qbx3172_tools::unload_driver_library(s.lib);
    if (stop_requested())
        return interrupted_exit_status();
    if (nothing_sent)
        return qbx3172_tools::exit_nothing_sent;
    return exit_status_of(r);
}
