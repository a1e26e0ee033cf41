// The tool's hold on the library: the probe with its plan and reasons, sets
// with their results, and the close.
#ifndef QBX3172_CTL_SESSION_H
#define QBX3172_CTL_SESSION_H

#include <string>

#include "tools/common/driver_library.h"
#include "tools/common/port_naming.h"
#include "tools/ctl/light_values.h"
#include "tools/ctl/progress.h"
#include "interface/driver.h"

namespace qbx3172_ctl {

// The longest a probe waits on a port that opens but stays silent, and the
// longest a set waits on a silent line (three attempts): the progress meter's
// limits.
constexpr double silent_port_seconds = 1.5;
constexpr double silent_set_seconds = qbx3172::max_attempts * qbx3172::link_reply_limit_ms / 1000.0;

struct session {
    qbx3172_tools::driver_library lib;
    qbx3172_tools::port_mapping ports;
    progress_meter meter;
};

// What a result means to the user: of a set, or of a probe.
const char* send_words(qbx3172_result r);
const char* probe_words(qbx3172_result r);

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

#endif
