// The tools' words for the library's result codes, from one table, so that
// every tool says the same of each code.
#ifndef QBX3172_TOOLS_COMMON_RESULT_WORDS_H
#define QBX3172_TOOLS_COMMON_RESULT_WORDS_H

#include <string>

#include "interface/qbx3172.h"

namespace qbx3172_tools {

// The call whose result it is: the probe (qbx3172_initial) or a set.
enum class result_of { probe, set };

// Short, for a status line or a list: "ok", "answered O", "no port", ...;
// "unexpected" for a code the library does not return.
const char* result_name(qbx3172_result r);

// The name and what it means after that call: "ok: the controller accepted
// the probe".
std::string result_words(qbx3172_result r, result_of call);

// Every code with its name: "0 ok, 1 not ready or timed out, ..., 10 no port".
std::string result_code_list();

} // namespace qbx3172_tools

#endif // QBX3172_TOOLS_COMMON_RESULT_WORDS_H
