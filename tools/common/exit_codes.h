// The tools' exit statuses, in one table. qbx3172-ctl passes the library's
// result code on (0 to 4, 9, 10); the tools' own faults take sysexits'
// codes; a signal that stops a tool gives 128 + its number. Each tool's
// --help lists the rows that are its own.
#ifndef QBX3172_TOOLS_COMMON_EXIT_CODES_H
#define QBX3172_TOOLS_COMMON_EXIT_CODES_H

#include <string>

namespace qbx3172_tools {

// qbx3172-sim: the line or a file cannot be set up.
constexpr int exit_setup_failed = 1;
// Bad arguments, or no port named (sysexits' EX_USAGE).
constexpr int exit_usage = 64;
// qbx3172-ctl stream sent nothing: no line held a set (EX_DATAERR).
constexpr int exit_nothing_sent = 65;
// The driver library cannot be loaded (EX_SOFTWARE).
constexpr int exit_library = 70;
// A system call that the tool cannot do without failed (EX_OSERR).
constexpr int exit_os_error = 71;
// Stopped by signal N: 128 + N.
constexpr int exit_after_signal = 128;

enum class tool_kind { ctl, ola, sim };

// The "Exit status:" block of the tool's --help: one row a status, in the
// words the tool's user needs.
std::string exit_status_help(tool_kind tool);

} // namespace qbx3172_tools

#endif // QBX3172_TOOLS_COMMON_EXIT_CODES_H
