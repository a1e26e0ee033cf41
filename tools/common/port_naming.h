// Which devices COM1 to COM4 are: the tool probes only ports the user named.
#ifndef QBX3172_TOOLS_COMMON_PORT_NAMING_H
#define QBX3172_TOOLS_COMMON_PORT_NAMING_H

#include <stdio.h>

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "interface/qbx3172.h"

namespace qbx3172_tools {

// COM1 to COM4, the ports the probe tries.
constexpr int com_ports = QBX3172_PORT_COUNT;

struct port_options {
    std::vector<std::string> ports; // --port, COM1 first
    bool default_ports = false;     // --default-ports
};

// --port PATH (up to four times) and --default-ports.
void add_port_options(CLI::App& app, port_options& options);

// COM1 to COM4 as the library will open them; an empty path is no port.
struct port_mapping {
    std::string paths[com_ports];
};

// Sets QBX3172_COM1 to QBX3172_COM4 in this process's environment from the
// options, so that the library opens exactly the named ports:
//   --port given: COM1, COM2, ... are those paths, the rest none;
//   --default-ports: each QBX3172_COMn where set, else /dev/ttyS<n-1>;
//   otherwise the QBX3172_COMn that are set, the unset ones none.
// False, and the environment untouched, when nothing names a port. Throws
// nothing; an option conflict is a usage error (usage_error, exit 64).
bool apply_port_naming(const std::string& tool, const port_options& options, port_mapping& mapping);

// The refusal when nothing names a port: the candidates and how to name one,
// shown as a command line of the tool with these arguments after the port.
void print_port_refusal(FILE* out, const std::string& tool, const std::string& arguments);

} // namespace qbx3172_tools

#endif // QBX3172_TOOLS_COMMON_PORT_NAMING_H
