// What the simulator is asked to do, from its command line.
#ifndef QBX3172_TOOLS_SIM_OPTIONS_H
#define QBX3172_TOOLS_SIM_OPTIONS_H

#include <string>
#include <vector>

#include "tools/sim/byte_text.h"

namespace qbx3172_sim {

struct options {
    std::string device;
    std::string link;
    std::vector<bytes> replies;
    enum class then_mode { usual, accept, silent } then = then_mode::usual;
    bool silent = false;
    bool have_answer = false;
    bytes answer;
    long delay_ms = 0;
    long baud = 0;
    long latency_timer_ms = 0;
    bool trace = false;
    std::string record;
    enum class panel_mode { automatic, live, plain, none } panel = panel_mode::automatic;
    bool numbers = false;
    long long exit_after = 0;
};

// Exits with the usage text for --help, and with a message for a bad argument.
options parse_options(int argc, char** argv);

} // namespace qbx3172_sim

#endif // QBX3172_TOOLS_SIM_OPTIONS_H
