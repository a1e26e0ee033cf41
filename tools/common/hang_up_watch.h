// Whether the port that the library holds has hung up, seen without a call
// into the library: its descriptor in this process polls a hang-up once the
// device is unplugged (or the far end of a pty has closed). The tools ask
// while they have nothing to send, when no call would show it.
#ifndef QBX3172_TOOLS_COMMON_HANG_UP_WATCH_H
#define QBX3172_TOOLS_COMMON_HANG_UP_WATCH_H

#include <sys/types.h>

#include "tools/common/port_naming.h"

namespace qbx3172_tools {

class hang_up_watch {
public:
    explicit hang_up_watch(const port_mapping& mapping) : mapping_(mapping) {}
    // True when a named port that this process holds has hung up. Call it
    // only between library calls: the library opens and closes its
    // descriptor inside them.
    bool hung_up();

private:
    const port_mapping mapping_;
    // The descriptor found last, and the device it was open on.
    int fd_ = -1;
    dev_t device_ = 0;
};

} // namespace qbx3172_tools

#endif // QBX3172_TOOLS_COMMON_HANG_UP_WATCH_H
