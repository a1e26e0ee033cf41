// qbx3172-sim: plays the light controller at the other end of a serial line.
#include "tools/common/standard_fds.h"
#include "tools/sim/options.h"
#include "tools/sim/simulator.h"

int main(int argc, char** argv)
{
    // Before the pty is opened: it may not land on descriptor 0, 1 or 2.
    qbx3172_tools::open_standard_fds();
    qbx3172_sim::options o = qbx3172_sim::parse_options(argc, argv);
    qbx3172_sim::simulator s(o);
    return s.run();
}
