#include "tools/common/serial_devices.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "tools/common/escaped_text.h"

namespace qbx3172_tools {

namespace {

std::vector<std::string> entries(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

bool starts_with(const std::string& s, const char* prefix)
{
    return s.compare(0, strlen(prefix), prefix) == 0;
}

// ttyUSB2 before ttyUSB10.
bool natural_less(const std::string& a, const std::string& b)
{
    size_t ia = a.find_first_of("0123456789"), ib = b.find_first_of("0123456789");
    if (ia != std::string::npos && ib != std::string::npos && a.compare(0, ia, b, 0, ib) == 0)
        return atol(a.c_str() + ia) < atol(b.c_str() + ib);
    return a < b;
}

std::string first_line(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string real_path(const std::string& path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// The system's name of a path under the root.
std::string shown(const std::string& root, const std::string& path)
{
    return !root.empty() && starts_with(path, root.c_str()) ? path.substr(root.size()) : path;
}

// A ttyS* port that the 8250 driver only reserved has UART type 0.
bool is_real_uart(const std::string& root, const std::string& name)
{
    std::string sys = root + "/sys/class/tty/" + name;
    if (!exists(sys + "/device"))
        return false;
    std::string type = first_line(sys + "/type");
    return !type.empty() && type != "0";
}

// The USB device above a tty in sysfs (the first parent with idVendor), and
// the latency timer of its driver (ftdi_sio has one).
void read_usb_attributes(const std::string& root, const std::string& name, serial_device& device)
{
    std::string dir = real_path(root + "/sys/class/tty/" + name + "/device");
    std::string top = real_path(root + "/sys");
    while (!dir.empty() && !top.empty() && dir.size() > top.size() &&
           starts_with(dir, top.c_str())) {
        if (exists(dir + "/idVendor")) {
            // The device's own descriptor strings: anything the adapter says,
            // escape sequences too, so never shown raw.
            device.usb_id = escaped_text(first_line(dir + "/idVendor")) + ":" +
                            escaped_text(first_line(dir + "/idProduct"));
            device.manufacturer = escaped_text(first_line(dir + "/manufacturer"));
            device.product = escaped_text(first_line(dir + "/product"));
            device.serial = escaped_text(first_line(dir + "/serial"));
            break;
        }
        dir.erase(dir.rfind('/'));
    }
    std::string timer = first_line(root + "/sys/class/tty/" + name + "/device/latency_timer");
    if (!timer.empty() && timer.find_first_not_of("0123456789") == std::string::npos)
        device.latency_timer_ms = atoi(timer.c_str());
}

serial_device describe(const std::string& root, const std::string& path,
                       const std::string& tty_name)
{
    serial_device device;
    device.path = shown(root, path);
    read_usb_attributes(root, tty_name, device);
    device.may_read_write = faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0;
    device.group = owning_group(path);
    device.holders = holders_of(path);
    return device;
}

} // namespace

std::string system_root()
{
    const char* root = getenv("QBX3172_SYSTEM_ROOT");
    return root ? root : "";
}

std::vector<serial_device> list_serial_devices()
{
    const std::string root = system_root();
    std::vector<serial_device> devices;

    for (const char* folder : {"/dev/serial/by-id", "/dev/serial/by-path"}) {
        std::vector<std::string> links = entries(root + folder);
        std::sort(links.begin(), links.end());
        for (const std::string& link : links) {
            std::string path = root + folder + "/" + link;
            std::string target = real_path(path);
            if (target.empty())
                continue; // a link left behind by a device that has gone
            std::string name = target.substr(target.rfind('/') + 1);
            serial_device device = describe(root, path, name);
            device.target = shown(root, target);
            devices.push_back(device);
        }
    }

    std::vector<std::string> names = entries(root + "/dev");
    std::sort(names.begin(), names.end(), natural_less);
    for (const char* kind : {"ttyUSB", "ttyACM", "ttyS"})
        for (const std::string& name : names) {
            if (!starts_with(name, kind) || name.size() == strlen(kind) ||
                name.find_first_not_of("0123456789", strlen(kind)) != std::string::npos)
                continue;
            if (strcmp(kind, "ttyS") == 0 && !is_real_uart(root, name))
                continue;
            devices.push_back(describe(root, root + "/dev/" + name, name));
        }
    return devices;
}

std::string owning_group(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "";
    if (const group* g = getgrgid(st.st_gid))
        return g->gr_name;
    return std::to_string(st.st_gid);
}

std::string add_to_group_command(const std::string& group)
{
    const passwd* user = getpwuid(geteuid());
    return "sudo usermod -aG " + group + " " + (user ? user->pw_name : "$USER") +
           " (then log out and in again)";
}

} // namespace qbx3172_tools
