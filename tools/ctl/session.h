// The tool's hold on the library: the probe with its plan and reasons, sets
// with their results, and the close.
#ifndef QBX3172_TOOLS_CTL_SESSION_H
#define QBX3172_TOOLS_CTL_SESSION_H

#include <string>

#include "serial/wire.h"
#include "tools/common/driver_library.h"
#include "tools/common/port_naming.h"
#include "tools/common/result_words.h"
#include "tools/ctl/light_words.h"
#include "tools/ctl/progress.h"

namespace qbx3172_ctl {

// The longest the progress meter expects: a probe on a port that opens but
// stays silent, and a set on a silent line.
constexpr double silent_port_seconds = qbx3172::silent_port_ms / 1000.0;
constexpr double silent_set_seconds = qbx3172::silent_set_max_ms / 1000.0;

struct session {
    qbx3172_tools::driver_library lib;
    qbx3172_tools::port_mapping ports;
    progress_meter meter;
};

// What the result of a set means, in the tools' shared words.
inline std::string set_result_words(qbx3172_result r)
{
    return qbx3172_tools::result_words(r, qbx3172_tools::result_of::set);
}

// Probes: the plan, the result, and on 9 or 10 one reason per COM port.
qbx3172_result probe(session& s);

// Sends one set; the progress meter runs while the line is silent.
qbx3172_result send_set(session& s, const light_set& values);

// Closes the port; after a failure, one reason per COM port (the port is free
// by then, so the reasons see it as another program would).
void close_and_explain(session& s, bool explain);

// The exit status for a result code.
int exit_status_of(qbx3172_result r);

} // namespace qbx3172_ctl

#endif // QBX3172_TOOLS_CTL_SESSION_H
