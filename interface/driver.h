// Driver state and the light frame behind the exported functions.
#ifndef QBX3172_DRIVER_H
#define QBX3172_DRIVER_H

#include <stdint.h>

#include "interface/qbx3172.h"

namespace qbx3172 {

constexpr int light_count = QBX3172_LIGHT_COUNT;
constexpr int light_frame_size = light_count + 2;
constexpr uint8_t frame_start = 0xFD;
constexpr uint8_t frame_end = 0xFE;
constexpr uint8_t max_light_value = 200;
constexpr int max_attempts = 3;

// The controller's channel order: frame byte k + 1 carries host value
// channel_order[k]. Bytes 1 to 40 run in groups of five, 40-g, 32-g, 24-g,
// 8-g, 16-g for group g, except the last, which carries 33, 25, 17, 9, 1:
// the controller's wiring, not a slip.
constexpr uint8_t channel_order[light_count] = {
    40, 32, 24, 8,  16, 39, 31, 23, 7,  15, 38, 30, 22, 6,  14,
    37, 29, 21, 5,  13, 36, 28, 20, 4,  12, 35, 27, 19, 3,  11,
    34, 26, 18, 2,  10, 33, 25, 17, 9,  1,  0,  41, 42,
};

// Probe line settings and port range.
constexpr int32_t first_port = 1;
constexpr int32_t last_port = 4;
constexpr int32_t probe_baud_rate = 38400;
constexpr char probe_parity = 'N';
constexpr int32_t probe_data_bits = 8;
constexpr int32_t probe_stop_bits = 1;
constexpr uint32_t probe_write_capacity = 512;
constexpr uint32_t probe_reply_limit_ms = 100;
constexpr uint32_t link_reply_limit_ms = 1000;

// Builds the frame of one set: start byte, values in channel order capped at
// 200, end byte.
void build_light_frame(const uint8_t* values, uint8_t* frame);

// Driver state. The host calls one function at a time, so there is no lock.
extern int32_t link_ready;
extern uint8_t last_values[light_count];
extern uint8_t light_frame[light_frame_size];

} // namespace qbx3172

#endif // QBX3172_DRIVER_H
