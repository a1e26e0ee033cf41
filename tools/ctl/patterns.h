// The patterns that `pattern` plays.
#ifndef QBX3172_TOOLS_CTL_PATTERNS_H
#define QBX3172_TOOLS_CTL_PATTERNS_H

#include <string>

#include "tools/ctl/light_words.h"

namespace qbx3172_ctl {

// chase, fade, wave.
bool is_pattern(const std::string& name);

// Frame i of a pattern at fps frames a second.
void pattern_frame(const std::string& name, long i, long fps, light_set& values);

} // namespace qbx3172_ctl

#endif // QBX3172_TOOLS_CTL_PATTERNS_H
