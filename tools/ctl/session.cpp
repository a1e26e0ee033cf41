#include "tools/ctl/session.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "tools/common/port_diagnosis.h"
#include "tools/common/port_holders.h"
#include "tools/common/stop_signals.h"

namespace qbx3172_ctl {

using qbx3172_tools::com_ports;
using qbx3172_tools::resolved_device;

int exit_status_of(qbx3172_result r)
{
    return (r >= 0 && r <= 125) ? int(r) : 125;
}

qbx3172_result probe(session& s)
{
    int named = 0;
    printf("probing");
    for (int n = 1; n <= com_ports; ++n) {
        const std::string& path = s.ports.paths[n - 1];
        // The name the user gave (a link stays a link), not the device behind it.
        printf("%s COM%d (%s)", n > 1 ? "," : "", n, !path.empty() ? path.c_str() : "absent");
        named += !resolved_device(path).empty();
    }
    printf(" ...\n");
    fflush(stdout);

    s.meter.begin("probing:", named * silent_port_seconds);
    qbx3172_result r = s.lib.initial(0);
    s.meter.end();
    int n = r == qbx3172_result_ok ? qbx3172_tools::held_com_port(s.ports) : 0;
    if (n)
        printf("probe: result %d, %s, on COM%d (%s)\n", r,
               qbx3172_tools::result_words(r, qbx3172_tools::result_of::probe).c_str(), n,
               s.ports.paths[n - 1].c_str());
    else
        printf("probe: result %d, %s\n", r,
               qbx3172_tools::result_words(r, qbx3172_tools::result_of::probe).c_str());
    if (r == qbx3172_result_ok)
        qbx3172_tools::remove_at_forced_exit(s.ports);
    // The library keeps no port open after a failed probe.
    if (r != qbx3172_result_ok)
        qbx3172_tools::print_port_reasons(stdout, s.ports);
    fflush(stdout);
    return r;
}

qbx3172_result send_set(session& s, const light_set& values)
{
    s.meter.begin("waiting for the controller:", silent_set_seconds);
    qbx3172_result r = s.lib.set_light(values.data());
    s.meter.end();
    return r;
}

void close_and_explain(session& s, bool explain)
{
    s.lib.close();
    if (explain) {
        printf("the ports now:\n");
        qbx3172_tools::print_port_reasons(stdout, s.ports);
        fflush(stdout);
    }
}

} // namespace qbx3172_ctl
