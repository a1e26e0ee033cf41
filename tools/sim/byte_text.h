// Bytes as the simulator's options and reports write them.
#ifndef QBX3172_TOOLS_SIM_BYTE_TEXT_H
#define QBX3172_TOOLS_SIM_BYTE_TEXT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace qbx3172_sim {

using bytes = std::vector<uint8_t>;

// Two lower-case hex digits a byte, no separator.
std::string hex_of(const uint8_t* p, size_t n);

// "x41x52" or "4152"; false when the text is not hex bytes.
bool parse_hex(const std::string& text, bytes& out);

// One reply item: "." for silence (no bytes); otherwise its characters as they
// stand, where xHH stands for the byte HH. False for an empty item or a
// character that is not printable.
bool parse_reply_item(const std::string& item, bytes& out);

// An answer as the panel and the trace show it: printable bytes as they
// stand, others as x and hex; cut to 24 characters.
std::string shown_answer(const bytes& data);

} // namespace qbx3172_sim

#endif // QBX3172_TOOLS_SIM_BYTE_TEXT_H
