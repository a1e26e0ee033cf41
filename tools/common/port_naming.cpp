#include "tools/common/port_naming.h"

#include <stdlib.h>

#include "tools/common/command_line.h"
#include "tools/common/serial_devices.h"

namespace qbx3172_tools {

namespace {

std::string variable(int number)
{
    return "QBX3172_COM" + std::to_string(number);
}

} // namespace

void add_port_options(CLI::App& app, port_options& options)
{
    app.add_option("--port", options.ports,
                   "the device of COM1; given again, of COM2 and on (up to four); "
                   "the COM ports not named are none")
        ->type_name("PATH")
        ->allow_extra_args(false)
        ->take_all();
    app.add_flag("--default-ports", options.default_ports,
                 "COMn is $QBX3172_COMn where set, else /dev/ttyS<n-1> (probes the "
                 "machine's own serial ports, one of which may be its console)");
}

bool apply_port_naming(const std::string& tool, const port_options& options, port_mapping& mapping)
{
    if (options.ports.size() > size_t(com_ports))
        usage_error(tool, "--port names COM1 to COM4: at most four, not " +
                              std::to_string(options.ports.size()));
    if (!options.ports.empty() && options.default_ports)
        usage_error(tool, "--port and --default-ports name the ports in two ways: give one");

    if (!options.ports.empty()) {
        for (int n = 1; n <= com_ports; ++n) {
            const std::string path = size_t(n) <= options.ports.size() ? options.ports[n - 1] : "";
            mapping.paths[n - 1] = path;
            setenv(variable(n).c_str(), path.c_str(), 1);
        }
        return true;
    }
    bool any_set = false;
    for (int n = 1; n <= com_ports; ++n)
        any_set |= getenv(variable(n).c_str()) != nullptr;
    if (!any_set && !options.default_ports)
        return false;
    for (int n = 1; n <= com_ports; ++n) {
        const char* set = getenv(variable(n).c_str());
        if (set) {
            mapping.paths[n - 1] = set;
        } else if (options.default_ports) {
            mapping.paths[n - 1] = "/dev/ttyS" + std::to_string(n - 1);
        } else {
            // An empty value is no port to the library: it opens nothing else.
            mapping.paths[n - 1] = "";
            setenv(variable(n).c_str(), "", 1);
        }
    }
    return true;
}

void print_port_refusal(FILE* out, const std::string& tool, const std::string& arguments)
{
    fprintf(out, "%s: no port is named, so none is probed.\n", tool.c_str());
    std::vector<serial_device> devices = list_serial_devices();
    if (devices.empty()) {
        fprintf(out, "No serial device is plugged in (no /dev/serial/by-id, ttyUSB or ttyACM "
                     "device, no real ttyS UART).\n");
    } else {
        fprintf(out, "Serial devices of this machine (qbx3172-ctl ports tells more):\n");
        for (const serial_device& d : devices)
            fprintf(out, "  %s%s%s\n", d.path.c_str(), d.target.empty() ? "" : " -> ",
                    d.target.c_str());
    }
    fprintf(out,
            "Name the controller's port in one of two ways (a /dev/serial/by-id/ path stays\n"
            "the same when the adapter moves to another socket):\n"
            "  %s --port /dev/serial/by-id/... %s      (COM1; again for COM2 to COM4)\n"
            "  QBX3172_COM1=/dev/serial/by-id/... %s %s  (to QBX3172_COM4)\n"
            "or probe /dev/ttyS0 to /dev/ttyS3 as COM1 to COM4 with --default-ports.\n",
            tool.c_str(), arguments.c_str(), tool.c_str(), arguments.c_str());
}

} // namespace qbx3172_tools
