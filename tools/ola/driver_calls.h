// The library's calls as the client makes them: through pointers that the
// loader filled, so the sender can be run against any set of the five.
#ifndef QBX3172_OLA_DRIVER_CALLS_H
#define QBX3172_OLA_DRIVER_CALLS_H

#include <stdint.h>

#include "interface/qbx3172.h"

namespace qbx3172_ola {

struct driver_calls {
    qbx3172_result (*initial)(int32_t) = nullptr;
    qbx3172_result (*set_light)(const uint8_t*) = nullptr;
    qbx3172_result (*reset_timeouts)() = nullptr;
    qbx3172_result (*close)() = nullptr;
};

} // namespace qbx3172_ola

#endif
