// The client's side of olad: connect to its RPC port, register for one
// universe, fetch the universe's current frame, then hand the 43 channels of
// each DMX frame to the sender. When olad is absent or goes away, connect
// again with a growing pause up to 5 s. When no frame has come for a while,
// the source counts as lost, and the loss policy says what the sender gets.
#ifndef QBX3172_TOOLS_OLA_OLA_LINK_H
#define QBX3172_TOOLS_OLA_OLA_LINK_H

#include <stdint.h>

#include "tools/ola/lights.h"
#include "tools/ola/sender.h"
#include "tools/ola/source_watch.h"
#include "tools/ola/status.h"

namespace qbx3172_ola {

struct universe_options {
    unsigned universe = 1;
    unsigned start = 1;       // the DMX address of light 0
    uint16_t rpc_port = 9010; // olad's own default
    level_mode levels = level_mode::scale;
    loss_options loss;
};

// Runs OLA's event loop on the calling thread until a stop signal comes
// (tools/common/stop_signals.h), whose descriptor wakes it at once.
void run_ola_link(const universe_options& options, sender& out, status& shown);

} // namespace qbx3172_ola

#endif // QBX3172_TOOLS_OLA_OLA_LINK_H
