// qbx3172-ola: puts the light controller on a universe of the Open Lighting
// Architecture's daemon olad. Channels N to N + 42 of the universe become
// lights 0 to 42; the driver library is loaded at run time and used through
// its five calls, by one sender thread.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <ola/Logging.h>

#include "tools/common/driver_library.h"
#include "tools/common/exit_codes.h"
#include "tools/common/hang_up_watch.h"
#include "tools/common/port_holders.h"
#include "tools/common/port_naming.h"
#include "tools/common/standard_fds.h"
#include "tools/common/stop_signals.h"
#include "tools/ola/ola_link.h"
#include "tools/ola/options.h"
#include "tools/ola/sender.h"
#include "tools/ola/service_notify.h"
#include "tools/ola/status.h"

namespace {

const char tool[] = "qbx3172-ola";

// The named port that this process holds open: the one the probe kept.
std::string held_port(const qbx3172_tools::port_mapping& mapping)
{
    // Numbers start at 1, and 0 means that no named port is held, shown as "unknown".
    int n = qbx3172_tools::held_com_port(mapping);
    return n ? "COM" + std::to_string(n) + " (" + mapping.paths[n - 1] + ")" : "unknown";
}

} // namespace

int main(int argc, char** argv)
{
    qbx3172_tools::open_standard_fds();
    qbx3172_ola::client_options o = qbx3172_ola::parse_options(argc, argv);

    qbx3172_tools::port_mapping mapping;
    if (!qbx3172_tools::apply_port_naming(tool, o.ports, mapping)) {
        qbx3172_tools::print_port_refusal(stderr, tool, "[OPTIONS]");
        return qbx3172_tools::exit_usage;
    }
    qbx3172_tools::driver_library lib;
    std::string error;
    if (!qbx3172_tools::load_driver_library(o.library, lib, error)) {
        fprintf(stderr, "%s: %s\n", tool, error.c_str());
        return qbx3172_tools::exit_library;
    }

    if (!qbx3172_tools::catch_stop_signals("")) {
        fprintf(stderr, "%s: pipe2(): %s\n", tool, strerror(errno));
        return qbx3172_tools::exit_os_error;
    }
    // OLA's own warnings (a refused connection at each retry) would repeat
    // what the status says once.
    ola::InitLogging(ola::OLA_LOG_FATAL, ola::OLA_LOG_STDERR);

    qbx3172_ola::status::mode mode = o.quiet                 ? qbx3172_ola::status::mode::quiet
                                     : isatty(STDOUT_FILENO) ? qbx3172_ola::status::mode::live
                                                             : qbx3172_ola::status::mode::plain;
    auto port_name = [&mapping] { return held_port(mapping); };
    qbx3172_ola::status shown(mode, port_name, mapping);
    // The driver library writes its warnings to standard error from the
    // sender thread: a held terminal must not hold them either.
    std::string relay_error = shown.relay_standard_error();
    if (!relay_error.empty())
        shown.fault("output", "standard error goes unrelayed: " + relay_error);
    o.sending.each_pass = qbx3172_ola::service_alive;
    // An unplug shows while nothing is sent too (before the first frame).
    qbx3172_tools::hang_up_watch watch(mapping);
    o.sending.hung_up = [&watch] { return watch.hung_up(); };
    qbx3172_ola::sender out(lib, o.sending, shown);
    shown.start(out.counts());
    out.start();
    qbx3172_ola::run_ola_link(o.universe, out, shown);
    out.stop();
    // Unloaded while standard error is still relayed: the library may write
    // a last warning as it goes.
    qbx3172_tools::unload_driver_library(lib);
    shown.stop();
    return 0;
}
