// Text from the user's input, made safe to show on a terminal.
#ifndef QBX3172_TOOLS_COMMON_ESCAPED_TEXT_H
#define QBX3172_TOOLS_COMMON_ESCAPED_TEXT_H

#include <stdio.h>

#include <string>

namespace qbx3172_tools {

// Printable ASCII as it stands; every other byte (an escape sequence's
// ESC, a NUL that would cut the report short, a byte above 0x7e) as \xHH,
// and a backslash as \\, so that the shown text is never ambiguous.
inline std::string escaped_text(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            out += char(c);
        } else {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

} // namespace qbx3172_tools

#endif // QBX3172_TOOLS_COMMON_ESCAPED_TEXT_H
