// The client's side of olad: connect to its RPC port, register for one
// universe, hand the 43 channels of each DMX frame to the sender. When olad
// is absent or goes away, connect again with a growing pause up to 5 s.
#ifndef QBX3172_OLA_OLA_LINK_H
#define QBX3172_OLA_OLA_LINK_H

#include <signal.h>
#include <stdint.h>

#include <ola/DmxBuffer.h>
#include <ola/client/ClientTypes.h>

#include "tools/ola/sender.h"
#include "tools/ola/status.h"

namespace qbx3172_ola {

struct universe_options {
    unsigned universe = 1;
    unsigned start = 1;        // the DMX address of light 0
    uint16_t rpc_port = 9010;  // olad's own default
};

// Lights 0 to 42 from channels start to start + 42; channels past the end of
// a short frame are 0.
light_set lights_of(const ola::DmxBuffer& frame, unsigned start);

// What stops the client: a flag, and a descriptor that turns readable when
// it is set (the signal handler writes to a pipe), so that the event loop
// waits on descriptors alone and wakes for nothing else.
struct stop_request {
    const volatile sig_atomic_t* flag;
    int readable_fd;
};

// Runs OLA's event loop on the calling thread until a stop is requested.
void run_ola_link(const universe_options& options, sender& out, status& shown, stop_request stop);

} // namespace qbx3172_ola

#endif
