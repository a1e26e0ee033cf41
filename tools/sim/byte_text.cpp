#include "tools/sim/byte_text.h"

namespace qbx3172_sim {

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool printable(uint8_t c)
{
    return c >= 0x21 && c <= 0x7e;
}

} // namespace

std::string hex_of(const uint8_t* p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

bool parse_hex(const std::string& text, bytes& out)
{
    out.clear();
    std::string digits;
    bool x_form = !text.empty() && text[0] == 'x';
    for (size_t i = 0; i < text.size(); ++i) {
        if (x_form && text[i] == 'x') {
            if (i + 3 <= text.size() && hex_digit(text[i + 1]) >= 0 &&
                hex_digit(text[i + 2]) >= 0) {
                digits += text[i + 1];
                digits += text[i + 2];
                i += 2;
                continue;
            }
            return false;
        }
        if (x_form || hex_digit(text[i]) < 0)
            return false;
        digits += text[i];
    }
    if (digits.empty() || digits.size() % 2)
        return false;
    for (size_t i = 0; i < digits.size(); i += 2)
        out.push_back(uint8_t(hex_digit(digits[i]) * 16 + hex_digit(digits[i + 1])));
    return true;
}

bool parse_reply_item(const std::string& item, bytes& out)
{
    out.clear();
    if (item == ".")
        return true;
    if (item.empty())
        return false;
    for (size_t i = 0; i < item.size(); ++i) {
        char c = item[i];
        if (c == 'x' && i + 2 < item.size() && hex_digit(item[i + 1]) >= 0 &&
            hex_digit(item[i + 2]) >= 0) {
            out.push_back(uint8_t(hex_digit(item[i + 1]) * 16 + hex_digit(item[i + 2])));
            i += 2;
            continue;
        }
        if (!printable(uint8_t(c)))
            return false;
        out.push_back(uint8_t(c));
    }
    return true;
}

std::string shown_answer(const bytes& data)
{
    bool all_printable = true;
    for (uint8_t c : data)
        all_printable = all_printable && printable(c);
    std::string shown = all_printable ? std::string(data.begin(), data.end())
                                      : "x" + hex_of(data.data(), data.size());
    if (shown.size() > 24)
        shown = shown.substr(0, 21) + "...";
    return shown;
}

} // namespace qbx3172_sim
