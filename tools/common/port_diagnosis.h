// Why a COM port gave no controller, found without sending anything: the
// device's presence, type, mode and lock, and the holder that /proc or its
// lock file names.
#ifndef QBX3172_TOOLS_COMMON_PORT_DIAGNOSIS_H
#define QBX3172_TOOLS_COMMON_PORT_DIAGNOSIS_H

#include <stdio.h>

#include <string>
#include <vector>

#include "tools/common/port_naming.h"

namespace qbx3172_tools {

enum class port_cause {
    absent,     // no device named
    missing,    // nothing at the path, or the device has gone
    permission, // this user may not open it
    held,       // another process holds it
    not_serial, // not a terminal device
    silent,     // it opens: no controller answered there
    other,      // it fails to open for another reason
};

struct port_reason {
    port_cause cause;
    std::string text; // the cause and what to do about it, one line
};

// Looks at the device without writing to it. It may open it and take its
// lock for a moment (as the library does), never while the library holds it.
port_reason diagnose_port(const std::string& path);

// One line for each of COM1 to COM4: "COMn (path): text", no newline.
std::vector<std::string> port_reason_lines(const port_mapping& mapping);

// Those lines, each indented by two spaces.
void print_port_reasons(FILE* out, const port_mapping& mapping);

} // namespace qbx3172_tools

#endif // QBX3172_TOOLS_COMMON_PORT_DIAGNOSIS_H
