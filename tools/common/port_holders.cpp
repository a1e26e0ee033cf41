#include "tools/common/port_holders.h"

#include <dirent.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "platform/posix/uucp_lock.h"

namespace qbx3172_tools {

namespace {

std::vector<std::string> pids()
{
    std::vector<std::string> found;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] && strspn(e->d_name, "0123456789") == strlen(e->d_name))
                found.push_back(e->d_name);
        closedir(d);
    }
    return found;
}

// Debian's olad runs as the user of its name, and OLA names its process so.
const char olad[] = "olad";

// The process's name, "" where it cannot be seen.
std::string comm_of(const std::string& pid)
{
    std::ifstream in("/proc/" + pid + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

std::string process_name(const std::string& pid, const std::string& comm)
{
    return "pid " + pid + " (" + (comm.empty() ? "?" : comm) + ")";
}

bool owned_by_olad(const char* file)
{
    struct stat st;
    if (stat(file, &st) != 0) return false;
    const passwd* owner = getpwuid(st.st_uid);
    return owner && strcmp(owner->pw_name, olad) == 0;
}

// The pid that /proc/locks shows holding an flock on the file (the node's
// file system and inode), "" for none. Only flock counts, as for the
// library: an fcntl lock does not keep its flock out. Waiters ("->") hold
// nothing.
std::string lock_owner(const struct stat& node)
{
    char wanted[64];
    snprintf(wanted, sizeof wanted, "%02x:%02x:%lu", major(node.st_dev), minor(node.st_dev),
             (unsigned long)node.st_ino);
    std::ifstream in("/proc/locks");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, kind, mode, access, pid, file;
        fields >> id >> kind;
        if (kind != "FLOCK")
            continue;
        fields >> mode >> access >> pid >> file;
        if (file == wanted && pid.find_first_not_of("0123456789") == std::string::npos && !pid.empty())
            return pid;
    }
    return "";
}

bool same_file(const struct stat& a, const struct stat& b)
{
    if (S_ISCHR(a.st_mode))
        return S_ISCHR(b.st_mode) && a.st_rdev == b.st_rdev;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool has_open(const std::string& pid, const struct stat& wanted)
{
    std::string fd_dir = "/proc/" + pid + "/fd";
    DIR* d = opendir(fd_dir.c_str());
    if (!d)
        return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        // stat follows the link to the file without opening it.
        struct stat st;
        if (e->d_name[0] != '.' && stat((fd_dir + "/" + e->d_name).c_str(), &st) == 0 &&
            same_file(wanted, st)) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

} // namespace

port_holders holders_of(const std::string& path)
{
    port_holders holders;
    struct stat wanted;
    if (stat(path.c_str(), &wanted) != 0)
        return holders;
    const std::string self = std::to_string(getpid());
    std::string holder = lock_owner(wanted);
    if (!holder.empty() && holder != self) {
        holders.lock_kind = "its lock";
    } else {
        holder.clear();
        char file[qbx3172_uucp::lock_path_size];
        if (pid_t pid = qbx3172_uucp::live_holder(path.c_str(), false, file, sizeof file)) {
            holder = std::to_string(pid);
            holders.lock_kind = std::string("its lock file ") + file;
            holders.olad = owned_by_olad(file);
        }
    }
    if (!holder.empty()) {
        std::string comm = comm_of(holder);
        holders.lock_holder = process_name(holder, comm);
        holders.olad |= comm == olad;
    }
    for (const std::string& pid : pids())
        if (pid != self && pid != holder && has_open(pid, wanted)) {
            std::string comm = comm_of(pid);
            holders.openers.push_back(process_name(pid, comm));
            holders.olad |= comm == olad;
        }
    return holders;
}

std::string holders_text(const port_holders& holders)
{
    std::string openers;
    for (const std::string& opener : holders.openers)
        openers += (openers.empty() ? "" : ", ") + opener;
    if (!holders.lock_holder.empty())
        return "held by " + holders.lock_holder + ", which holds " + holders.lock_kind +
               (openers.empty() ? "" : "; also open in " + openers);
    if (!openers.empty())
        return "open in " + openers + (holders.openers.size() > 1 ? ", which hold" : ", which holds") +
               " no lock";
    return "";
}

// Where the fix is told.
const char olad_fix[] = "set enabled = false in /etc/ola/ola-usbserial.conf and "
                        "/etc/ola/ola-stageprofi.conf, then restart olad (qbx3172-ola(1), OLAD'S "
                        "SERIAL PLUGINS)";

std::string holder_advice(const port_holders& holders)
{
    if (holders.olad) return std::string("olad's serial plugins take USB serial adapters: ") + olad_fix;
    return "stop it, or name another port";
}

std::string olad_plugins_note(const std::string& device, const std::string& config_dir)
{
    if (device.rfind("/dev/ttyUSB", 0) != 0) return "";
    std::string on;
    for (const char* plugin : {"ola-usbserial.conf", "ola-stageprofi.conf"}) {
        std::string file = config_dir + "/" + plugin;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            // "enabled = true", as olad writes it; spaces as a user may.
            line.erase(std::remove_if(line.begin(), line.end(),
                                      [](unsigned char c) { return std::isspace(c) != 0; }),
                       line.end());
            if (line == "enabled=true") {
                on += (on.empty() ? "" : " and ") + file;
                break;
            }
        }
    }
    if (on.empty()) return "";
    return "olad's serial plugins are on in " + on +
           " and open USB serial adapters as olad comes: " + olad_fix;
}

std::string resolved_device(const std::string& path)
{
    char real[PATH_MAX];
    return !path.empty() && path.size() < PATH_MAX && realpath(path.c_str(), real) ? std::string(real)
                                                                                  : std::string();
}

int held_com_port(const port_mapping& mapping)
{
    struct stat named[com_ports];
    bool have[com_ports];
    for (int n = 0; n < com_ports; ++n)
        have[n] = !mapping.paths[n].empty() && stat(mapping.paths[n].c_str(), &named[n]) == 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d)
        return 0;
    int found = 0;
    while (dirent* e = readdir(d)) {
        struct stat st;
        if (e->d_name[0] == '.' || stat((std::string("/proc/self/fd/") + e->d_name).c_str(), &st) != 0)
            continue;
        for (int n = 0; n < com_ports && !found; ++n)
            if (have[n] && same_file(named[n], st))
                found = n + 1;
    }
    closedir(d);
    return found;
}

} // namespace qbx3172_tools
