#include "tools/ctl/ports_command.h"

#include <stdio.h>

#include <map>
#include <utility>

#include "tools/common/serial_devices.h"

namespace qbx3172_ctl {

namespace {

using qbx3172_tools::serial_device;

bool starts_with(const std::string& s, const char* prefix)
{
    return s.rfind(prefix, 0) == 0;
}

std::string about_device(const serial_device& d)
{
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
    if (d.latency_timer_ms > 1)
        about += "latency timer " + std::to_string(d.latency_timer_ms) +
                 " ms (the library asks for 1 ms while it holds the port); ";
    else if (d.latency_timer_ms >= 0)
        about += "latency timer " + std::to_string(d.latency_timer_ms) + " ms; ";
    if (d.may_read_write)
        about += "you may read and write it";
    else
        about += "you may not read and write it (group " + d.group + ": " +
                 qbx3172_tools::add_to_group_command(d.group) + ")";
    std::string holders = qbx3172_tools::holders_text(d.holders);
    about += holders.empty() ? "; free" : "; " + holders;
    if (d.holders.olad)
        about += "; " + qbx3172_tools::holder_advice(d.holders);
    return about;
}

// Adapters of one make that share a serial number: their by-id links
// collide (one of them has none), so each is named by its socket.
void print_shared_serials(const std::vector<serial_device>& devices)
{
    std::map<std::pair<std::string, std::string>, std::vector<const serial_device*>> adapters;
    for (const serial_device& d : devices)
        if (d.target.empty() && !d.usb_id.empty() && !d.serial.empty())
            adapters[{d.usb_id, d.serial}].push_back(&d);
    for (const auto& [key, ttys] : adapters) {
        if (ttys.size() < 2)
            continue;
        printf("%zu adapters (USB %s) share the serial number %s, so /dev/serial/by-id/ names at "
               "most one of them; name each by the socket it is plugged into:\n",
               ttys.size(), key.first.c_str(), key.second.c_str());
        for (const serial_device* tty : ttys) {
            std::string by_path;
            for (const serial_device& d : devices)
                if (d.target == tty->path && starts_with(d.path, "/dev/serial/by-path/"))
                    by_path = d.path;
            printf("  %s: %s\n", tty->path.c_str(),
                   by_path.empty() ? "no /dev/serial/by-path/ link" : by_path.c_str());
        }
    }
}

} // namespace

int list_ports()
{
    std::vector<serial_device> devices = qbx3172_tools::list_serial_devices();
    if (devices.empty()) {
        printf("no serial devices: no /dev/serial/by-id link, no ttyUSB or ttyACM device, "
               "no ttyS port that is a real UART\n");
        return 0;
    }
    bool by_id = false, slow_timer = false;
    for (const serial_device& d : devices) {
        by_id |= starts_with(d.path, "/dev/serial/by-id/");
        slow_timer |= d.latency_timer_ms > 1;
        printf("%s%s%s\n", d.path.c_str(), d.target.empty() ? "" : " -> ", d.target.c_str());
        printf("    %s\n", about_device(d).c_str());
    }
    print_shared_serials(devices);
    if (by_id)
        printf("Name a port by its /dev/serial/by-id/ path (--port PATH or QBX3172_COM1=PATH): "
               "it stays the same when the adapter moves to another socket.\n");
    else
        printf("Name a port with --port PATH or QBX3172_COM1=PATH; a USB adapter also has a "
               "/dev/serial/by-id/ path, which stays the same in any socket.\n");
    if (slow_timer)
        printf("A latency timer above 1 ms holds each answer back that long. To keep it at 1 ms "
               "also when the library does not hold the port, add a udev rule (docs/tools.md):\n"
               "  ACTION==\"add\", SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", "
               "ATTR{latency_timer}=\"1\"\n");
    return 0;
}

} // namespace qbx3172_ctl
