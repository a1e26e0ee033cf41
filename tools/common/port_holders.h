// Who holds a serial device, found without opening it: the process that
// holds its lock (flock, from /proc/locks, or a UUCP lock file naming a live
// process), and the other processes that have it open (from
// /proc/PID/fd). Also which named COM port this process holds itself.
#ifndef QBX3172_TOOLS_COMMON_PORT_HOLDERS_H
#define QBX3172_TOOLS_COMMON_PORT_HOLDERS_H

#include <string>
#include <vector>

#include "tools/common/port_naming.h"

namespace qbx3172_tools {

struct port_holders {
    // "pid N (name)" of the process holding the device's lock, empty when none.
    std::string lock_holder;
    // How it holds it: "its lock", or "its lock file /run/lock/LCK..ttyUSB0".
    std::string lock_kind;
    // Other processes that have it open, "pid N (name)" each (other users'
    // processes stay hidden to a user who is not root).
    std::vector<std::string> openers;
    // OLA's daemon holds it or has it open: its serial plugins take USB
    // serial adapters. Known by the process's name, or, where the process
    // cannot be seen, by the user that owns its lock file.
    bool olad = false;
};

// Of processes other than this one.
port_holders holders_of(const std::string& path);

// "held by pid N (name), which holds its lock; also open in pid M (name)",
// "open in pid M (name), which holds no lock", or "" when none is seen.
std::string holders_text(const port_holders& holders);

// What to do about it: for olad, where its serial plugins are turned off;
// else stop the holder or name another port.
std::string holder_advice(const port_holders& holders);

// For a USB serial device (/dev/ttyUSBn) that gave no controller: a note when
// olad's configuration (Debian's olad reads /etc/ola) has on the plugins
// that open every such device as olad comes, which take it even between
// the times they hold it; "" otherwise.
std::string olad_plugins_note(const std::string& device,
                              const std::string& config_dir = "/etc/ola");

// Why this process holds the device without a UUCP lock file of its own,
// one line naming each lock folder's cause ("/run/lock: Read-only file
// system"); "" when it has one. Without one, only flock keeps other
// programs off the port, and programs that look at lock files alone do not
// see that it is held.
std::string missing_lock_file(const std::string& device);

// The path with its links followed; "" when it names nothing.
std::string resolved_device(const std::string& path);

// The COM port (1 to 4) of the mapping that this process has open, 0 when
// none: after a good probe, the one the library kept. fd, when given, gets
// the descriptor it is open on.
int held_com_port(const port_mapping& mapping, int* fd = nullptr);

} // namespace qbx3172_tools

#endif // QBX3172_TOOLS_COMMON_PORT_HOLDERS_H
