#include "tools/ctl/light_words.h"

#include <stdlib.h>

namespace qbx3172_ctl {

namespace {

// Strict decimal within [lo, hi].
bool parse_number(const std::string& text, long lo, long hi, long& out)
{
    if (text.empty() || text.size() > 6 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long v = strtol(text.c_str(), nullptr, 10);
    if (v < lo || v > hi)
        return false;
    out = v;
    return true;
}

} // namespace

std::string apply_light_words(const std::vector<std::string>& words, light_set& values)
{
    using qbx3172::light_count;
    const std::string holds =
        "; give 43 values from 0 to 255 (lights 0 to 42 in order), or CH=V pairs "
        "(channel 0 to 42, value 0 to 255)";
    if (words.empty())
        return "no values" + holds;
    light_set next = values;
    if (words[0].find('=') == std::string::npos) {
        for (size_t i = 0; i < words.size(); ++i) {
            long v;
            if (words[i].find('=') != std::string::npos)
                return "plain values and CH=V pairs mixed" + holds;
            if (words[i].find_first_not_of("0123456789") != std::string::npos)
                return "'" + words[i] + "' is neither a value nor CH=V" + holds;
            if (!parse_number(words[i], 0, max_host_value, v))
                return "value " + std::to_string(i) + " is " + words[i] +
                       ", not a number from 0 to 255";
            if (i < next.size())
                next[i] = uint8_t(v);
        }
        if (words.size() != size_t(light_count))
            return std::to_string(words.size()) + (words.size() == 1 ? " value" : " values") +
                   ", not 43" + holds;
        values = next;
        return "";
    }
    std::array<bool, light_count> given{};
    for (const std::string& w : words) {
        size_t eq = w.find('=');
        if (eq == std::string::npos)
            return "'" + w + "' is not CH=V" + holds;
        long ch, v;
        if (!parse_number(w.substr(0, eq), 0, light_count - 1, ch))
            return "channel in '" + w + "' is not a number from 0 to 42";
        if (!parse_number(w.substr(eq + 1), 0, max_host_value, v))
            return "value in '" + w + "' is not a number from 0 to 255";
        if (given[ch])
            return "channel " + std::to_string(ch) + " given twice";
        given[ch] = true;
        next[ch] = uint8_t(v);
    }
    values = next;
    return "";
}

std::vector<std::string> split_words(const std::string& line)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        size_t start = line.find_first_not_of(" \t\r", i);
        if (start == std::string::npos)
            break;
        size_t end = line.find_first_of(" \t\r", start);
        if (end == std::string::npos)
            end = line.size();
        words.push_back(line.substr(start, end - start));
        i = end;
    }
    return words;
}

} // namespace qbx3172_ctl
