// Descriptors 0, 1 and 2 open before a tool opens anything else. Started
// with one of them closed, the next open(), pipe() or socket() would take
// its number, and a line meant for standard error would go into that file,
// pipe or socket.
#ifndef QBX3172_TOOLS_STANDARD_FDS_H
#define QBX3172_TOOLS_STANDARD_FDS_H

namespace qbx3172_tools {

// Opens /dev/null on each of 0, 1 and 2 that is closed. The first call of
// main: the caller relies on no descriptor of its own being opened before.
void open_standard_fds();

} // namespace qbx3172_tools

#endif
