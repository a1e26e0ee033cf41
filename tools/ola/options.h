// What qbx3172-ola is asked to do, from its command line. The defaults are
// those of the option structs; --help shows them.
#ifndef QBX3172_TOOLS_OLA_OPTIONS_H
#define QBX3172_TOOLS_OLA_OPTIONS_H

#include <string>

#include "tools/common/port_naming.h"
#include "tools/ola/ola_link.h"
#include "tools/ola/sender.h"

namespace qbx3172_ola {

struct client_options {
    universe_options universe;
    sender_options sending;
    bool quiet = false;
    std::string library;
    qbx3172_tools::port_options ports;
};

// Exits 0 after --help or --version, 64 with the fault for a bad argument.
client_options parse_options(int argc, char** argv);

} // namespace qbx3172_ola

#endif // QBX3172_TOOLS_OLA_OPTIONS_H
