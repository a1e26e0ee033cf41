// The exported functions: probe, sends with retries, and the link flag.
#include "interface/driver.h"

#include <string.h>

#include "serial/serial_port.h"

namespace qbx3172 {

int32_t link_ready = 0;
uint8_t last_values[light_count] = {};
uint8_t light_frame[light_frame_size] = {};

void build_light_frame(const uint8_t* values, uint8_t* frame)
{
    frame[0] = frame_start;
    for (int k = 0; k < light_count; ++k) {
        uint8_t value = values[channel_order[k]];
        frame[k + 1] = value > max_light_value ? max_light_value : value;
    }
    frame[light_frame_size - 1] = frame_end;
}

namespace {

// What the last attempt's first reply byte means to the host. "TIMEOUT"
// begins with "T" and counts as a "T" from the controller.
qbx3172_result last_attempt_result(uint8_t first)
{
    switch (first) {
    case status_letter::e:
        return qbx3172_result_reply_e;
    case status_letter::o:
        return qbx3172_result_reply_o;
    case status_letter::t:
        link_ready = 0;
        return qbx3172_result_not_ready;
    default:
        return qbx3172_result_reply_other;
    }
}

qbx3172_result send_set(const uint8_t* values)
{
    if (!link_ready)
        return qbx3172_result_not_ready;
    build_light_frame(values, light_frame);
    uint8_t first = 0;
    for (int attempt = 1; attempt <= max_attempts; ++attempt) {
        first = the_port.transact(light_frame, light_frame_size)[0];
        if (first == status_letter::accepted) {
            // The probe sends last_values itself: source and target may be one.
            memmove(last_values, values, light_count);
            return qbx3172_result_ok;
        }
    }
    return last_attempt_result(first);
}

qbx3172_result probe()
{
    link_ready = 0;
    the_port.set_reply_limit(probe_reply_limit_ms);
    bool any_opened = false;
    for (int32_t port = first_port; port <= last_port; ++port) {
        if (the_port.open_port(port, line_baud_rate, line_parity, line_data_bits, line_stop_bits,
                               EV_RXCHAR | EV_RXFLAG, probe_write_capacity) != 1)
            continue;
        memset(last_values, 0, sizeof last_values);
        link_ready = 1;
        send_set(last_values);
        // Only the second send counts: the controller must accept one of its frames.
        qbx3172_result second = send_set(last_values);
        link_ready = 0;
        if (second == qbx3172_result_ok) {
            link_ready = 1;
            the_port.set_reply_limit(link_reply_limit_ms);
            return qbx3172_result_ok;
        }
        the_port.close_port();
        any_opened = true;
    }
    return any_opened ? qbx3172_result_no_answer : qbx3172_result_no_port;
}

} // namespace
} // namespace qbx3172

using namespace qbx3172;

extern "C" {

qbx3172_result QBX3172_CALL qbx3172_initial(int32_t)
{
    return probe();
}

qbx3172_result QBX3172_CALL qbx3172_set_light(const uint8_t* values)
{
    return send_set(values);
}

qbx3172_result QBX3172_CALL qbx3172_get_light(int32_t)
{
    return qbx3172_result_ok;
}

qbx3172_result QBX3172_CALL qbx3172_reset_timeouts(void)
{
    link_ready = 1;
    return qbx3172_result_ok;
}

qbx3172_result QBX3172_CALL qbx3172_close(void)
{
    the_port.close_port();
    link_ready = 0;
    return qbx3172_result_ok;
}

} // extern "C"
