// qbx3172-sim: plays the light controller at the other end of a serial line.
#include "tools/sim/options.h"
#include "tools/sim/simulator.h"

int main(int argc, char** argv)
{
    sim::options o = sim::parse_options(argc, argv);
    sim::simulator s(o);
    return s.run();
}
