// The signals that stop a tool that runs until it is stopped (pattern,
// stream, qbx3172-ola): SIGINT (Ctrl-C), SIGTERM, SIGHUP (the terminal or
// the ssh session has gone) and SIGQUIT. Each asks for a stop: the tool
// finishes the set on the wire, sends what is left (the zeros of
// --off-at-exit), gives the port back and exits. A second SIGINT or SIGQUIT
// ends the process at once, removing only the lock file of the port it
// holds; a repeated SIGTERM or SIGHUP (a closed terminal sends SIGHUP twice)
// asks for the same stop again. SIGPIPE is ignored: a write to a pipe
// without a reader fails with EPIPE instead of killing the tool.
#ifndef QBX3172_TOOLS_COMMON_STOP_SIGNALS_H
#define QBX3172_TOOLS_COMMON_STOP_SIGNALS_H

#include "tools/common/port_naming.h"

namespace qbx3172_tools {

// Installs the handlers. acknowledgement, when not empty, is written to
// standard error at the first signal ("stopping after the current set").
// False when the descriptor of stop_descriptor() could not be made (the
// handlers are installed all the same).
bool catch_stop_signals(const char* acknowledgement);

// The signal that asked for the stop, 0 while none has.
int stop_signal();

// Readable once a stop has been asked for: for poll and event loops, which
// then wake at once.
int stop_descriptor();

// After a probe that found the controller: a forced exit removes the lock
// file that names this process for the named port it holds.
void remove_at_forced_exit(const port_mapping& mapping);

} // namespace qbx3172_tools

#endif // QBX3172_TOOLS_COMMON_STOP_SIGNALS_H
