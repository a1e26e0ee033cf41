// What qbx3172-ctl is asked to do, from its command line: checked in full
// before anything is opened or sent.
#ifndef QBX3172_TOOLS_CTL_OPTIONS_H
#define QBX3172_TOOLS_CTL_OPTIONS_H

#include <string>

#include "tools/common/port_naming.h"
#include "tools/ctl/light_words.h"
#include "tools/ctl/play.h"

namespace qbx3172_ctl {

struct options {
    std::string command; // probe, set, off, pattern, stream or ports
    std::string library;
    qbx3172_tools::port_options ports;
    light_set values{}; // of set
    pattern_options pattern;
    play_options play;
};

// Exits 0 after --help or --version, 64 with the fault for a bad argument.
options parse_options(int argc, char** argv);

} // namespace qbx3172_ctl

#endif // QBX3172_TOOLS_CTL_OPTIONS_H
