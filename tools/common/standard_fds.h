// Descriptors 0, 1 and 2 of a tool that was started with one of them closed.
#ifndef QBX3172_TOOLS_COMMON_STANDARD_FDS_H
#define QBX3172_TOOLS_COMMON_STANDARD_FDS_H

namespace qbx3172_tools {

// Opens each of standard input, output and error that is closed on
// /dev/null, so that no port or file the tool opens later lands on one and
// takes the tool's text, or gives its bytes as input. Call it first in main.
// Exits 71 when /dev/null cannot be opened.
void open_standard_fds();

} // namespace qbx3172_tools

#endif // QBX3172_TOOLS_COMMON_STANDARD_FDS_H
