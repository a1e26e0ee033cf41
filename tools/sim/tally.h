// What the simulator has seen so far, as the panel shows it.
#ifndef QBX3172_TOOLS_SIM_TALLY_H
#define QBX3172_TOOLS_SIM_TALLY_H

#include <stdint.h>

#include <string>

#include "serial/wire.h"

namespace qbx3172_sim {

struct tally {
    uint64_t frames = 0; // every frame and run of stray bytes, good or bad
    uint64_t answers = 0;
    uint64_t bad = 0;
    uint64_t valid = 0;
    // In the host's numbering.
    uint8_t lights[qbx3172::light_count] = {};
    std::string last_answer = "-";
    // Something changed since the panel last drew it.
    bool dirty = true;
};

} // namespace qbx3172_sim

#endif // QBX3172_TOOLS_SIM_TALLY_H
