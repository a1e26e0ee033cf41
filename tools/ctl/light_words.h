// A set of 43 light values as the user writes it: 43 plain values, or
// CH=V pairs that change only those channels.
#ifndef QBX3172_TOOLS_CTL_LIGHT_WORDS_H
#define QBX3172_TOOLS_CTL_LIGHT_WORDS_H

#include <stdint.h>

#include <string>
#include <vector>

#include "serial/wire.h"

namespace qbx3172_ctl {

using qbx3172::light_set;

// The largest value the tool takes; the library sends values above 200 as 200.
constexpr long max_host_value = 255;

// Applies the words to values: 43 plain values replace the set, CH=V pairs
// change their channels. Returns "" or what is wrong (values left unchanged).
std::string apply_light_words(const std::vector<std::string>& words, light_set& values);

// The words of a line, split at spaces and tabs.
std::vector<std::string> split_words(const std::string& line);

} // namespace qbx3172_ctl

#endif // QBX3172_TOOLS_CTL_LIGHT_WORDS_H
