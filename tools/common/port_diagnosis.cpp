#include "tools/common/port_diagnosis.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <vector>

#include "platform/uucp/uucp_lock.h"
#include "tools/common/port_holders.h"
#include "tools/common/serial_devices.h"

namespace qbx3172_tools {

namespace {

std::string file_kind(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISREG(mode))
        return "a regular file";
    if (S_ISFIFO(mode))
        return "a pipe";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISBLK(mode))
        return "a block device";
    return "a character device but not a terminal";
}

// Held: by the process that holds its lock (or lock file) first; without
// a lock, by one of the processes it is open in that set it exclusive.
port_reason held_by(const std::string& path, bool exclusive)
{
    port_holders holders = holders_of(path);
    std::string advice = "; " + holder_advice(holders);
    if (!holders.lock_holder.empty())
        return {port_cause::held, holders_text(holders) + advice};
    if (exclusive && !holders.openers.empty()) {
        std::string openers;
        for (const std::string& opener : holders.openers)
            openers += (openers.empty() ? "" : ", ") + opener;
        return {port_cause::held, "held for exclusive use (TIOCEXCL) by a process it is open in: " +
                                      openers + advice};
    }
    return {port_cause::held, "held by another process (one this user cannot see: sudo fuser -v " +
                                  path + " names it)" + advice};
}

port_reason denied(const std::string& path)
{
    struct stat st;
    std::string group = owning_group(path);
    bool group_may =
        stat(path.c_str(), &st) == 0 && (st.st_mode & S_IRGRP) && (st.st_mode & S_IWGRP);
    if (group_may)
        return {port_cause::permission,
                "permission denied: the device belongs to group " + group +
                    "; add yourself to it with: " + add_to_group_command(group)};
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    const passwd* owner = getpwuid(st.st_uid);
    std::string owner_name = owner ? owner->pw_name : std::to_string(st.st_uid);
    return {port_cause::permission,
            "permission denied: only its owner " + owner_name + " may read and write it (group " +
                group + ", mode " + mode + "); run as " + owner_name +
                ", or have a udev rule give a group of yours read and write"};
}

bool in_group(gid_t gid)
{
    if (getegid() == gid)
        return true;
    int n = getgroups(0, nullptr);
    std::vector<gid_t> groups(n > 0 ? size_t(n) : 0);
    n = getgroups(int(groups.size()), groups.data());
    for (int i = 0; i < n; ++i)
        if (groups[size_t(i)] == gid)
            return true;
    return false;
}

// Whether the device's owner, group and mode let this user read and write it.
bool mode_lets_in(const struct stat& st)
{
    if (geteuid() == 0)
        return true;
    mode_t need = st.st_uid == geteuid() ? S_IRUSR | S_IWUSR
                  : in_group(st.st_gid)  ? S_IRGRP | S_IWGRP
                                         : S_IROTH | S_IWOTH;
    return (st.st_mode & need) == need;
}

// EPERM from a device that its mode lets this user open: the device rules of
// the cgroup it runs in refused it (a device filter checks after the mode).
port_reason refused_by_device_filter(const struct stat& st)
{
    return {
        port_cause::permission,
        "refused by a device filter: this user may open it, but the device rules of the cgroup "
        "it runs in do not allow it (a service's DevicePolicy= and DeviceAllow=, a container's "
        "device list); for a service, allow it in a drop-in (systemctl edit): DeviceAllow=char-" +
            std::to_string(major(st.st_rdev)) + " rw"};
}

} // namespace

namespace {

port_reason look_at(const std::string& path)
{
    if (path.empty())
        return {port_cause::absent, "absent: no device named"};
    if (path.size() >= PATH_MAX)
        return {port_cause::missing, "missing: the name is longer than a path may be"};
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno == EACCES)
            return denied(path);
        return {port_cause::missing,
                "missing: nothing is there; plug the adapter in, or see qbx3172-ctl ports for "
                "the serial devices of this machine"};
    }
    if (!S_ISCHR(st.st_mode))
        return {port_cause::not_serial, "not a serial device: it is " + file_kind(st.st_mode) +
                                            "; name the controller's tty"};

    // A lock file of a live process holds the port as the library sees it:
    // it is not opened at all.
    char lock_file[qbx3172_uucp::lock_path_size];
    if (qbx3172_uucp::live_holder(path.c_str(), lock_file, sizeof lock_file))
        return held_by(path, false);

    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        switch (error) {
        case EPERM:
            if (S_ISCHR(st.st_mode) && mode_lets_in(st))
                return refused_by_device_filter(st);
            return denied(path);
        case EACCES:
            return denied(path);
        case EBUSY:
            return held_by(path, true); // another opener set TIOCEXCL
        case ENOENT:
        case ENXIO:
        case ENODEV:
            return {port_cause::missing,
                    "missing: the device node is there, but no device answers to it "
                    "(unplugged?); plug it in again"};
        default:
            return {port_cause::other, std::string("cannot open: ") + strerror(error)};
        }
    }
    port_reason reason{
        port_cause::silent,
        "no controller answered: the port opens, but nothing accepted the probe; "
        "check that the controller is powered, the cable, and that this is its port"};
    if (!isatty(fd)) {
        reason = {port_cause::not_serial, "not a serial device: it is " + file_kind(st.st_mode) +
                                              "; name the controller's tty"};
    } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        reason = errno == EWOULDBLOCK ? held_by(path, false)
                                      : port_reason{port_cause::other,
                                                    std::string("cannot lock: ") + strerror(errno)};
    }
    close(fd); // also drops the lock
    return reason;
}

} // namespace

port_reason diagnose_port(const std::string& path)
{
    port_reason reason = look_at(path);
    // A port that olad may take, not named as olad's already.
    if ((reason.cause == port_cause::silent || reason.cause == port_cause::held) &&
        reason.text.find("olad's serial plugins") == std::string::npos) {
        std::string note = olad_plugins_note(resolved_device(path));
        if (!note.empty())
            reason.text += "; " + note;
    }
    return reason;
}

std::vector<std::string> port_reason_lines(const port_mapping& mapping)
{
    std::vector<std::string> lines;
    for (int n = 1; n <= com_ports; ++n) {
        const std::string& path = mapping.paths[n - 1];
        std::string com = "COM" + std::to_string(n);
        if (!path.empty())
            com += " (" + path + ")";
        lines.push_back(com + ": " + diagnose_port(path).text);
    }
    return lines;
}

void print_port_reasons(FILE* out, const port_mapping& mapping)
{
    for (const std::string& line : port_reason_lines(mapping))
        fprintf(out, "  %s\n", line.c_str());
}

} // namespace qbx3172_tools
