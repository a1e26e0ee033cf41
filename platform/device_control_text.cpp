#include "platform/device_control_text.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace qbx3172_platform {

namespace {

bool key_is(const char* at, size_t length, const char* key)
{
    return length == strlen(key) && strncasecmp(at, key, length) == 0;
}

} // namespace

bool read_device_control(const char* text, DCB& line_state)
{
    DCB result = line_state;
    const char* at = text;
    for (;;) {
        while (*at == ' ' || *at == '\t')
            ++at;
        if (!*at)
            break;
        const char* equals = strchr(at, '=');
        if (!equals)
            return false;
        size_t key_length = (size_t)(equals - at);
        const char* value = equals + 1;
        size_t value_length = strcspn(value, " \t");
        char item[16] = {};
        if (value_length == 0 || value_length >= sizeof item)
            return false;
        memcpy(item, value, value_length);
        char* end = nullptr;
        bool ok = true;
        if (key_is(at, key_length, "baud")) {
            unsigned long baud = strtoul(item, &end, 10);
            ok = *end == '\0' && baud > 0 && baud <= 0xFFFFFFFFul;
            result.BaudRate = (DWORD)baud;
        } else if (key_is(at, key_length, "parity")) {
            static const char letters[] = "noems";
            const char* found =
                value_length == 1 ? strchr(letters, tolower((unsigned char)item[0])) : nullptr;
            ok = found && *found;
            if (ok) {
                constexpr BYTE parities[] = {NOPARITY, ODDPARITY, EVENPARITY, MARKPARITY,
                                             SPACEPARITY};
                result.Parity = parities[found - letters];
            }
        } else if (key_is(at, key_length, "data")) {
            long bits = strtol(item, &end, 10);
            ok = *end == '\0' && bits >= 5 && bits <= 8;
            result.ByteSize = (BYTE)bits;
        } else if (key_is(at, key_length, "stop")) {
            if (strcmp(item, "1") == 0)
                result.StopBits = ONESTOPBIT;
            else if (strcmp(item, "1.5") == 0)
                result.StopBits = ONE5STOPBITS;
            else if (strcmp(item, "2") == 0)
                result.StopBits = TWOSTOPBITS;
            else
                ok = false;
        } else {
            ok = false;
        }
        if (!ok)
            return false;
        at = value + value_length;
    }
    line_state = result;
    return true;
}

} // namespace qbx3172_platform
