// The 43 lights of a DMX frame. DMX levels run 0 to 255, the controller's
// 0 to 200: scale spreads the fader's whole travel over the controller's
// range, cap passes 0 to 200 as they are and sends 200 for anything above.
#ifndef QBX3172_TOOLS_OLA_LIGHTS_H
#define QBX3172_TOOLS_OLA_LIGHTS_H

#include <stdint.h>

#include <ola/DmxBuffer.h>

#include "serial/wire.h"

namespace qbx3172_ola {

using qbx3172::light_set;

enum class level_mode { scale, cap };

// scale: round(dmx x 200 / 255), so 1 -> 1, 128 -> 100, 255 -> 200;
// cap: min(dmx, 200).
uint8_t controller_level(uint8_t dmx, level_mode mode);

// Lights 0 to 42 from channels start to start + 42; channels past the end of
// a short frame are 0.
light_set lights_of(const ola::DmxBuffer& frame, unsigned start, level_mode mode);

} // namespace qbx3172_ola

#endif // QBX3172_TOOLS_OLA_LIGHTS_H
