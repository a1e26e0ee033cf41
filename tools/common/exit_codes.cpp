#include "tools/common/exit_codes.h"

#include <csignal>
#include <vector>

#include "tools/common/help_format.h"
#include "tools/common/result_words.h"

namespace qbx3172_tools {

namespace {

struct exit_code_row {
    std::vector<tool_kind> tools;
    std::string status;
    std::string meaning;
};

std::string signal_status(int signal_number)
{
    return std::to_string(exit_after_signal + signal_number);
}

std::vector<exit_code_row> rows()
{
    using k = tool_kind;
    return {
        {{k::ctl},
         "0 to 4, 9, 10",
         "the library's result code of the last call (" + result_code_list() + ")"},
        {{k::ola}, "0", "stopped by SIGINT, SIGTERM, SIGHUP or SIGQUIT, after the last set"},
        {{k::sim},
         "0",
         "stopped by SIGINT, SIGTERM or SIGHUP, or the device gone, or after the answers that "
         "--exit-after asks for"},
        {{k::sim}, std::to_string(exit_setup_failed), "the line or a file cannot be set up"},
        {{k::ctl, k::ola},
         std::to_string(exit_usage),
         "a bad argument, or no port named; nothing is opened"},
        {{k::sim}, std::to_string(exit_usage), "a bad argument"},
        {{k::ctl}, std::to_string(exit_nothing_sent), "stream sent nothing: no line held a set"},
        {{k::ctl, k::ola}, std::to_string(exit_library), "the driver library cannot be loaded"},
        {{k::ola}, std::to_string(exit_os_error), "a system call that it cannot do without failed"},
        {{k::ctl},
         signal_status(SIGINT) + ", " + signal_status(SIGHUP) + ", " + signal_status(SIGQUIT) +
             ", " + signal_status(SIGTERM),
         "stopped by Ctrl-C, SIGHUP, SIGQUIT, SIGTERM"},
        {{k::ctl}, signal_status(SIGPIPE), "stopped because its output had no reader (| head)"},
    };
}

} // namespace

std::string exit_status_help(tool_kind tool)
{
    std::vector<help_row> mine;
    for (const exit_code_row& row : rows())
        for (tool_kind t : row.tools)
            if (t == tool)
                mine.push_back({row.status, row.meaning});
    return help_block("Exit status", mine);
}

} // namespace qbx3172_tools
