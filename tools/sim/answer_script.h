// Which answer each valid frame gets: the scripted replies first, then what
// follows them, or one answer for every frame.
#pragma once
#include <stdint.h>

#include "tools/sim/options.h"

namespace sim {

class answer_script {
public:
    explicit answer_script(const options& o) : opt(o) {}
    // The answer to the valid frame with this index (0 for the first);
    // false for silence.
    bool answer_for(uint64_t index, bytes& data) const;

private:
    const options& opt;
};

} // namespace sim
