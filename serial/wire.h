// What passes between the library and the controller: the light frame, the
// controller's channel order, the status letters, the line settings and the
// timings of an exchange. Facts only, with no state and no platform types, so
// that the simulator, the tools, the benchmarks and the tests take them from
// here. It lives in serial/ because the exchange needs the letters and the
// slice, and serial/ may not include interface/.
#ifndef QBX3172_SERIAL_WIRE_H
#define QBX3172_SERIAL_WIRE_H

#include <stdint.h>

#include <array>

namespace qbx3172 {

// ---- The light frame ----

// Light values in a set, numbered 0 to 42 in the host's order.
constexpr int light_count = 43;
// A set of light values, in the host's order.
using light_set = std::array<uint8_t, light_count>;
constexpr int light_frame_size = light_count + 2;
constexpr uint8_t frame_start = 0xFD;
constexpr uint8_t frame_end = 0xFE;
// Largest value a frame carries; larger host values go out as this. Below
// frame_start, so the start and end bytes occur only at the frame's ends.
constexpr uint8_t max_light_value = 200;

// The controller's channel order: frame byte k + 1 carries host value
// channel_order[k]. Bytes 1 to 40 run in groups of five, 40-g, 32-g, 24-g,
// 8-g, 16-g for group g, except the last, which carries 33, 25, 17, 9, 1:
// the controller's wiring, not a slip.
constexpr uint8_t channel_order[light_count] = {
    40, 32, 24, 8,  16, 39, 31, 23, 7,  15, 38, 30, 22, 6,  14, 37, 29, 21, 5, 13, 36, 28,
    20, 4,  12, 35, 27, 19, 3,  11, 34, 26, 18, 2,  10, 33, 25, 17, 9,  1,  0, 41, 42,
};

// ---- The controller's answer ----

// The status letters that end an exchange. Only the capitals count.
namespace status_letter {
constexpr uint8_t accepted = 'R';
constexpr uint8_t e = 'E';
constexpr uint8_t o = 'O';
// From the controller, or the first letter of the exchange's own time-out mark.
constexpr uint8_t t = 'T';
} // namespace status_letter

constexpr bool is_status_letter(uint8_t byte)
{
    return byte == status_letter::accepted || byte == status_letter::e ||
           byte == status_letter::o || byte == status_letter::t;
}

// ---- The line ----

constexpr int32_t line_baud_rate = 38400;
constexpr char line_parity = 'N';
constexpr int32_t line_data_bits = 8;
constexpr int32_t line_stop_bits = 1;

// ---- Timings ----

// Exchanges a set makes at most: a reply other than "R" is sent again.
constexpr int max_attempts = 3;
// Reply limits: while probing, once the controller is found, and before any probe.
constexpr uint32_t probe_reply_limit_ms = 100;
constexpr uint32_t link_reply_limit_ms = 1000;
constexpr uint32_t default_reply_limit_ms = 1000;
// Longest single wait of an exchange; the limit is tested after each.
constexpr uint32_t wait_slice_ms = 500;

// On a silent line an exchange ends at the first slice end that finds the
// limit passed: at least one slice, and one slice more when a slice ends just
// on the limit (as a virtual clock always does).
constexpr uint32_t silent_exchange_min_ms(uint32_t limit_ms)
{
    return limit_ms < wait_slice_ms
               ? wait_slice_ms
               : (limit_ms + wait_slice_ms - 1) / wait_slice_ms * wait_slice_ms;
}
constexpr uint32_t silent_exchange_max_ms(uint32_t limit_ms)
{
    return (limit_ms / wait_slice_ms + 1) * wait_slice_ms;
}

// A set on a silent line: all its attempts time out.
constexpr uint32_t silent_set_min_ms = max_attempts * silent_exchange_min_ms(link_reply_limit_ms);
constexpr uint32_t silent_set_max_ms = max_attempts * silent_exchange_max_ms(link_reply_limit_ms);
// A probe on a port that opens but stays silent: the first send's attempts;
// its last "T" disarms the link, so the second send returns without sending.
constexpr uint32_t silent_port_ms = max_attempts * silent_exchange_max_ms(probe_reply_limit_ms);
static_assert(silent_exchange_min_ms(probe_reply_limit_ms) ==
                  silent_exchange_max_ms(probe_reply_limit_ms),
              "a silent probe exchange takes one slice on any clock");

} // namespace qbx3172

#endif // QBX3172_SERIAL_WIRE_H
