#include "tools/common/port_holders.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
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

#include "platform/uucp/uucp_lock.h"
#include "tools/common/escaped_text.h"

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

// The process's name as it is, "" where /proc hides it.
std::string comm_of(const std::string& pid)
{
    std::ifstream in("/proc/" + pid + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Whether the file belongs to Debian's olad user, a system user of
// /etc/passwd: read there, not through NSS, which may wait on the network
// (this runs on the sender's thread).
bool owned_by_olad(const char* file)
{
    struct stat st;
    if (stat(file, &st) != 0)
        return false;
    std::ifstream passwd("/etc/passwd");
    for (std::string line; std::getline(passwd, line);) {
        // olad:x:UID:...
        if (line.rfind(std::string(olad) + ":", 0) != 0)
            continue;
        size_t uid_at = line.find(':', line.find(':') + 1);
        return uid_at != std::string::npos && atol(line.c_str() + uid_at + 1) == long(st.st_uid);
    }
    return false;
}

// "pid N (name)": the name is the process's own choice (prctl), so it is
// shown escaped. Where /proc hides the process (another user's, under
// hidepid or a service's ProtectProc=invisible), only its pid is known.
std::string process_name(const std::string& pid)
{
    std::ifstream in("/proc/" + pid + "/comm");
    std::string name;
    if (in && std::getline(in, name) && !name.empty())
        return "pid " + pid + " (" + escaped_text(name) + ")";
    pid_t number = pid_t(atol(pid.c_str()));
    bool alive = number > 0 && (kill(number, 0) == 0 || errno == EPERM);
    return "pid " + pid + (alive ? " (a process this user cannot see)" : " (it has just ended)");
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
        if (file == wanted && pid.find_first_not_of("0123456789") == std::string::npos &&
            !pid.empty())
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
        if (pid_t pid = qbx3172_uucp::live_holder(path.c_str(), file, sizeof file)) {
            holder = std::to_string(pid);
            holders.lock_kind = std::string("its lock file ") + file;
            holders.olad = owned_by_olad(file);
        }
    }
    if (!holder.empty()) {
        holders.lock_holder = process_name(holder);
        holders.olad |= comm_of(holder) == olad;
    }
    for (const std::string& pid : pids())
        if (pid != self && pid != holder && has_open(pid, wanted)) {
            holders.openers.push_back(process_name(pid));
            holders.olad |= comm_of(pid) == olad;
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
        return "open in " + openers +
               (holders.openers.size() > 1 ? ", which hold" : ", which holds") + " no lock";
    return "";
}

// Where the fix is told.
const char olad_fix[] = "set enabled = false in /etc/ola/ola-usbserial.conf and "
                        "/etc/ola/ola-stageprofi.conf, then restart olad (qbx3172-ola(1), OLAD'S "
                        "SERIAL PLUGINS)";

std::string holder_advice(const port_holders& holders)
{
    if (holders.olad)
        return std::string("olad's serial plugins take USB serial adapters: ") + olad_fix;
    return "stop it, or name another port";
}

std::string olad_plugins_note(const std::string& device, const std::string& config_dir)
{
    if (device.rfind("/dev/ttyUSB", 0) != 0)
        return "";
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
    if (on.empty())
        return "";
    return "olad's serial plugins are on in " + on +
           " and open USB serial adapters as olad comes: " + olad_fix;
}

namespace {

// By number: a name would be looked up through NSS, which may wait on the
// network, and this is said on the sender's thread.
std::string user_words(uid_t uid)
{
    return "uid " + std::to_string(uid);
}

std::string kind_words(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    return "no regular file";
}

std::string folder_words(const qbx3172_uucp::folder_report& f)
{
    using state = qbx3172_uucp::folder_state;
    const std::string file = escaped_text(f.file), pid = std::to_string(f.pid);
    switch (f.state) {
    case state::ours:
        return "";
    case state::free:
        return file + " is free, but took none";
    case state::missing:
        return file + " does not exist";
    case state::refuses: {
        std::string folder = file.substr(0, file.rfind('/'));
        return folder + " refuses writing (" + strerror(f.error) + ")";
    }
    case state::not_a_file:
        return file + " is " + kind_words(f.mode) + ", not a lock file";
    case state::no_pid:
        return file + " holds no pid";
    case state::not_honoured:
        return file + " of " + user_words(f.owner) + " names pid " + pid +
               ", a process of another user";
    case state::stale:
        return file + " is a stale lock file of " + user_words(f.owner) + " (pid " + pid +
               " has gone) that this user may not remove";
    case state::held:
        return file + " names pid " + pid + ", which took it meanwhile";
    }
    return "";
}

} // namespace

std::string missing_lock_file(const std::string& device)
{
    qbx3172_uucp::own_lock_report report = qbx3172_uucp::own_lock(device.c_str());
    if (!report.wanted)
        return "lock files are off ($QBX3172_LOCK_DIR is set but empty)";
    if (!report.device)
        return device + " is no character device";
    if (report.ours() >= 0)
        return "";
    if (report.count == 0)
        return "no lock folder is named";
    std::string words;
    for (int i = 0; i < report.count; ++i)
        words += (words.empty() ? "" : "; ") + folder_words(report.folders[i]);
    return words;
}

std::string resolved_device(const std::string& path)
{
    char real[PATH_MAX];
    return !path.empty() && path.size() < PATH_MAX && realpath(path.c_str(), real)
               ? std::string(real)
               : std::string();
}

int held_com_port(const port_mapping& mapping, int* fd)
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
        if (e->d_name[0] == '.' ||
            stat((std::string("/proc/self/fd/") + e->d_name).c_str(), &st) != 0)
            continue;
        for (int n = 0; n < com_ports && !found; ++n)
            if (have[n] && same_file(named[n], st)) {
                found = n + 1;
                if (fd)
                    *fd = atoi(e->d_name);
            }
    }
    closedir(d);
    return found;
}

} // namespace qbx3172_tools
