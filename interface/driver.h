// Driver state and the light frame behind the exported functions.
#ifndef QBX3172_INTERFACE_DRIVER_H
#define QBX3172_INTERFACE_DRIVER_H

#include <stdint.h>

#include "interface/qbx3172.h"
#include "serial/wire.h"

namespace qbx3172 {

static_assert(light_count == QBX3172_LIGHT_COUNT, "the public header counts the same lights");

// The probe's port range and the write capacity it opens each port with.
constexpr int32_t first_port = 1;
constexpr int32_t last_port = QBX3172_PORT_COUNT;
constexpr uint32_t probe_write_capacity = 512;

// Builds the frame of one set: start byte, values in channel order capped at
// 200, end byte.
void build_light_frame(const uint8_t* values, uint8_t* frame);

// Driver state. The host calls one function at a time, so there is no lock.
extern int32_t link_ready;
extern uint8_t last_values[light_count];
extern uint8_t light_frame[light_frame_size];

} // namespace qbx3172

#endif // QBX3172_INTERFACE_DRIVER_H
