// Which answer each valid frame gets: the scripted replies first, then what
// follows them, or one answer for every frame.
#ifndef QBX3172_TOOLS_SIM_ANSWER_SCRIPT_H
#define QBX3172_TOOLS_SIM_ANSWER_SCRIPT_H

#include <stdint.h>

#include "tools/sim/options.h"

namespace qbx3172_sim {

class answer_script {
public:
    explicit answer_script(const options& o) : opt(o) {}
    // The answer to the valid frame with this index (0 for the first);
    // false for silence.
    bool answer_for(uint64_t index, bytes& data) const;

private:
    const options& opt;
};

} // namespace qbx3172_sim

#endif // QBX3172_TOOLS_SIM_ANSWER_SCRIPT_H
