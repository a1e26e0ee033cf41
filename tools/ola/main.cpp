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

#include "tools/common/command_line.h"
#include "tools/common/driver_library.h"
#include "tools/common/port_holders.h"
#include "tools/common/port_naming.h"
#include "tools/common/standard_fds.h"
#include "tools/common/stop_signals.h"
#include "tools/ola/ola_link.h"
#include "tools/ola/sender.h"
#include "tools/ola/service_notify.h"
#include "tools/ola/status.h"

namespace {

const char tool[] = "qbx3172-ola";
constexpr unsigned last_start = 512 - QBX3172_LIGHT_COUNT + 1;

// The named port that this process holds open: the one the probe kept.
std::string held_port(const qbx3172_tools::port_mapping& mapping)
{
    int n = qbx3172_tools::held_com_port(mapping);
    return n ? "COM" + std::to_string(n) + " (" + mapping.paths[n - 1] + ")" : "unknown";
}

} // namespace

int main(int argc, char** argv)
{
    qbx3172_tools::open_standard_fds();
    CLI::App app{"Puts a QBX3172 light controller on a universe of olad, the Open Lighting\n"
                 "Architecture's daemon: channels N to N+42 become lights 0 to 42.\n"
                 "Faults go to standard error; the status line, to standard output."};
    qbx3172_tools::keep_conventions(app, tool);
    app.footer(qbx3172_tools::wrapped(
        "Ctrl-C, SIGTERM, SIGHUP and SIGQUIT: it finishes the set on the wire, sends the last one (and "
        "zeros with --off-at-exit), closes the port and exits 0. A second Ctrl-C ends it at once: its "
        "lock file is removed, but the lights stay as they are and a USB adapter's low-latency mode "
        "stays on."));
    qbx3172_ola::universe_options uni;
    double refresh_s = 1.0;
    bool off_at_exit = false, quiet = false;
    std::string library_path;
    qbx3172_tools::port_options ports;
    std::string levels = "scale", on_loss = "hold";
    double loss_after_s = 10.0;
    using qbx3172_tools::number_range;
    app.add_option("--universe", uni.universe, "the OLA universe (default 1)")
        ->check(number_range(0u, 4294967295u));
    app.add_option("--start", uni.start, "the DMX address of light 0, 1 to 470 (default 1)")
        ->check(number_range(1u, last_start));
    app.add_option("--rpc-port", uni.rpc_port, "olad's RPC port (default 9010)")
        ->check(number_range(1, 65535));
    app.add_option("--levels", levels,
                   "DMX 0-255 to the controller's 0-200: scale (the default) maps\n"
                   "v to round(v x 200 / 255), so the whole fader travel counts;\n"
                   "cap passes 0-200 as they are and sends 200 above")
        ->type_name("MODE")
        ->check(CLI::IsMember({"scale", "cap"}));
    app.add_option("--refresh", refresh_s,
                   "send an unchanged set again every S seconds, 0.05 to 3600 (default 1)")
        ->type_name("S")
        ->check(number_range(0.05, 3600.0));
    app.add_option("--loss-after", loss_after_s,
                   "the source counts as lost when no frame has come for S seconds\n"
                   "(olad gone as long counts too; default 10)")
        ->type_name("S")
        ->check(number_range(0.1, 86400.0));
    app.add_option("--on-loss", on_loss,
                   "a lost source: hold (the default) keeps the last scene and its\n"
                   "refresh; off sends all lights 0 and refreshes those; the next\n"
                   "frame goes out at once")
        ->type_name("POLICY")
        ->check(CLI::IsMember({"hold", "off"}));
    app.add_flag("--off-at-exit", off_at_exit, "send all lights 0 after the last set at exit");
    app.add_flag("--quiet", quiet, "show only faults");
    app.add_option("--library", library_path,
                   "the driver library (default $QBX3172_LIBRARY, else libqbx3172 by its name)")
        ->type_name("PATH");
    qbx3172_tools::add_port_options(app, ports);
    qbx3172_tools::parse(app, argc, argv);
    uni.levels = levels == "cap" ? qbx3172_ola::level_mode::cap : qbx3172_ola::level_mode::scale;
    uni.loss.after = std::chrono::milliseconds(long(loss_after_s * 1000.0 + 0.5));
    uni.loss.policy = on_loss == "off" ? qbx3172_ola::loss_policy::off : qbx3172_ola::loss_policy::hold;

    qbx3172_tools::port_mapping mapping;
    if (!qbx3172_tools::apply_port_naming(tool, ports, mapping)) {
        qbx3172_tools::print_port_refusal(stderr, tool, "[OPTIONS]");
        return qbx3172_tools::exit_usage;
    }
    qbx3172_tools::driver_library lib;
    std::string error;
    if (!qbx3172_tools::load_driver_library(library_path, lib, error)) {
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

    qbx3172_ola::status::mode mode = quiet ? qbx3172_ola::status::mode::quiet
                                     : isatty(STDOUT_FILENO) ? qbx3172_ola::status::mode::live
                                                             : qbx3172_ola::status::mode::plain;
    auto port_name = [&mapping] { return held_port(mapping); };
    qbx3172_ola::status shown(mode, port_name, mapping);
    // The driver library writes its warnings to standard error from the
    // sender thread: a held terminal must not hold them either.
    std::string relay_error = shown.relay_standard_error();
    if (!relay_error.empty()) shown.fault("output", "standard error goes unrelayed: " + relay_error);
    qbx3172_ola::sender_options options;
    options.refresh = std::chrono::milliseconds(long(refresh_s * 1000.0 + 0.5));
    options.off_at_exit = off_at_exit;
    options.each_pass = qbx3172_ola::service_alive;
    qbx3172_ola::sender out(lib, options, shown);
    shown.start(out.counts());
    out.start();
    qbx3172_ola::run_ola_link(uni, out, shown);
    out.stop();
    // Unloaded while standard error is still relayed: the library may write
    // a last warning as it goes.
    qbx3172_tools::unload_driver_library(lib);
    shown.stop();
    return 0;
}
