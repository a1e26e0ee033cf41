// The serial devices of this machine, found without opening any of them:
// names from /dev and sysfs, USB attributes from sysfs, access from the
// device's mode, holders from /proc and lock files.
#ifndef QBX3172_TOOLS_COMMON_SERIAL_DEVICES_H
#define QBX3172_TOOLS_COMMON_SERIAL_DEVICES_H

#include <string>
#include <vector>

#include "tools/common/port_holders.h"

namespace qbx3172_tools {

struct serial_device {
    std::string path;   // as the system names it: /dev/serial/by-id/..., /dev/ttyUSB0
    std::string target; // for a by-id or by-path link: the device it names
    std::string usb_id; // vendor:product, empty when not on USB
    std::string manufacturer, product, serial;
    // The driver's latency timer in ms (sysfs latency_timer), -1 when it has none.
    int latency_timer_ms = -1;
    bool may_read_write = false;
    std::string group; // the group that owns the device
    port_holders holders;
};

// /dev/serial/by-id/* first (the names that stay when the adapter moves to
// another socket), then /dev/serial/by-path/* (the names of a socket, which
// tell apart adapters with one serial number), then ttyUSB*, ttyACM*, and the
// ttyS* that sysfs shows as real UARTs.
std::vector<serial_device> list_serial_devices();

// The path under which this tool looks for /dev and /sys: "" (the machine's
// own), or $QBX3172_SYSTEM_ROOT, which only the tests set.
std::string system_root();

// The group that owns the file, by name.
std::string owning_group(const std::string& path);

// The command that adds this user to a group.
std::string add_to_group_command(const std::string& group);

} // namespace qbx3172_tools

#endif // QBX3172_TOOLS_COMMON_SERIAL_DEVICES_H
