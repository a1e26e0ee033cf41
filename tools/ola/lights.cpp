#include "tools/ola/lights.h"

#include "serial/wire.h"

namespace qbx3172_ola {

uint8_t controller_level(uint8_t dmx, level_mode mode)
{
    constexpr unsigned top = qbx3172::max_light_value, dmx_top = 255;
    if (mode == level_mode::cap)
        return uint8_t(dmx < top ? dmx : top);
    // dmx x 200 / 255 never ends in exactly one half, so this rounds it.
    return uint8_t((dmx * top + dmx_top / 2) / dmx_top);
}

light_set lights_of(const ola::DmxBuffer& frame, unsigned start, level_mode mode)
{
    light_set values{};
    for (unsigned i = 0; i < values.size(); ++i)
        values[i] = controller_level(frame.Get(start - 1 + i), mode);
    return values;
}

} // namespace qbx3172_ola
