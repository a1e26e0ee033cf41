#include "tools/ctl/ports_command.h"

#include <stdio.h>

#include "tools/common/serial_devices.h"

namespace qbx3172_ctl {

int list_ports()
{
    std::vector<qbx3172_tools::serial_device> devices = qbx3172_tools::list_serial_devices();
    if (devices.empty()) {
        printf("no serial devices: no /dev/serial/by-id link, no ttyUSB or ttyACM device, "
               "no ttyS port that is a real UART\n");
        return 0;
    }
    bool by_id = false;
    for (const auto& d : devices) {
        by_id |= !d.target.empty();
        printf("%s%s%s\n", d.path.c_str(), d.target.empty() ? "" : " -> ", d.target.c_str());
        std::string about;
        if (!d.usb_id.empty()) {
            about = "USB " + d.usb_id;
            for (const std::string* part : {&d.manufacturer, &d.product})
                if (!part->empty())
                    about += " " + *part;
            if (!d.serial.empty())
                about += ", serial " + d.serial;
            about += "; ";
        }
        if (d.may_read_write)
            about += "you may read and write it";
        else
            about += "you may not read and write it (group " + d.group + ": " +
                     qbx3172_tools::add_to_group_command(d.group) + ")";
        std::string holders = qbx3172_tools::holders_text(d.holders);
        about += holders.empty() ? "; free" : "; " + holders;
        printf("    %s\n", about.c_str());
    }
    if (by_id)
        printf("Name a port by its /dev/serial/by-id/ path (--port PATH or QBX3172_COM1=PATH): "
               "it stays the same when the adapter moves to another socket.\n");
    else
        printf("Name a port with --port PATH or QBX3172_COM1=PATH; a USB adapter also has a "
               "/dev/serial/by-id/ path, which stays the same in any socket.\n");
    return 0;
}

} // namespace qbx3172_ctl
