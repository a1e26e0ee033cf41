// What the client tells systemd when it runs as a Type=notify service: ready
// once registered with olad, the status line, and watchdog pings from the
// sender thread. Each call does nothing when systemd is not listening
// ($NOTIFY_SOCKET unset), and none ever waits on systemd: the datagrams go
// out on a socket that does not block, and one that systemd's queue cannot
// take now is kept for the next call (READY=1, the newest STATUS=) or
// dropped (a ping: the sender's next pass sends a new one, so only a sender
// that is alive ever pings).
#ifndef QBX3172_TOOLS_OLA_SERVICE_NOTIFY_H
#define QBX3172_TOOLS_OLA_SERVICE_NOTIFY_H

#include <string>

namespace qbx3172_ola {

// READY=1 the first time, with the status line; later calls only update it.
void service_ready(const std::string& status_line);

// STATUS=, the line that `systemctl status` shows.
void service_status(const std::string& status_line);

// WATCHDOG=1 when systemd asked for pings ($WATCHDOG_USEC), at most four
// times a watchdog period however often it is called. Caller relies on it
// being cheap enough to call on each pass of the sender's loop, and on its
// never waiting.
void service_alive();

} // namespace qbx3172_ola

#endif // QBX3172_TOOLS_OLA_SERVICE_NOTIFY_H
