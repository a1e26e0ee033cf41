// What the C++ tests expect on the line and in the warning box, written from
// the controller's and the library's documentation and never read from the
// library's sources: a wrong table or text in the library then fails the
// tests that compare with these. The python3 suites hold the same facts in
// tests/support/python/wire.py; support.wire_oracle checks that the two agree.
#ifndef QBX3172_TESTS_SUPPORT_WIRE_ORACLE_H
#define QBX3172_TESTS_SUPPORT_WIRE_ORACLE_H

#include <stdint.h>

#include <string>

namespace qbx3172_test {

// Frame byte k + 1 carries host value oracle_channel_order[k]. The last group
// of five is 33, 25, 17, 9, 1, not 33, 25, 17, 1, 9 as the rule of the groups
// before it would give.
constexpr uint8_t oracle_channel_order[] = {
    40, 32, 24, 8, 16, // frame bytes 1 to 5
    39, 31, 23, 7, 15, // 6 to 10
    38, 30, 22, 6, 14, // 11 to 15
    37, 29, 21, 5, 13, // 16 to 20
    36, 28, 20, 4, 12, // 21 to 25
    35, 27, 19, 3, 11, // 26 to 30
    34, 26, 18, 2, 10, // 31 to 35
    33, 25, 17, 9, 1,  // 36 to 40
    0,  41, 42,        // 41 to 43
};

constexpr char oracle_warning_caption[] = "Application Error";

// A warning's text up to the system's error text: it names the failed call.
inline std::string warning_head(const std::string& call)
{
    return "WARNING:  " + call + " Failed with the following error: \n";
}

// The whole text of a warning, as the user reads it.
inline std::string warning(const std::string& call, const std::string& system_text, int port)
{
    return warning_head(call) + system_text + "\nPort: " + std::to_string(port) + "\n";
}

// The call that a warning's text names, "" when it names none.
inline std::string named_call(const std::string& text)
{
    const std::string marked = warning_head("\x01");
    const std::string before = marked.substr(0, marked.find('\x01'));
    const std::string after = marked.substr(before.size() + 1);
    size_t end = text.find(after);
    if (text.compare(0, before.size(), before) != 0 || end == std::string::npos)
        return "";
    return text.substr(before.size(), end - before.size());
}

} // namespace qbx3172_test

#endif // QBX3172_TESTS_SUPPORT_WIRE_ORACLE_H
