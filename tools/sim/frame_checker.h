// Cuts the bytes from the host into frames and checks each one.
#ifndef QBX3172_TOOLS_SIM_FRAME_CHECKER_H
#define QBX3172_TOOLS_SIM_FRAME_CHECKER_H

#include <stddef.h>
#include <stdint.h>

#include "tools/sim/byte_text.h"

namespace qbx3172_sim {

class frame_checker {
public:
    struct listener {
        virtual void valid_frame(const uint8_t* frame) = 0; // light_frame_size bytes
        virtual void bad_frame(const char* why, const uint8_t* p, size_t n) = 0;

    protected:
        ~listener() = default;
    };

    explicit frame_checker(listener& l) : to(l) {}
    // Bytes that arrived together at time now.
    void add(const uint8_t* p, size_t n, int64_t now);
    // When a partial frame or stray bytes are due to be reported; -1 for never.
    int64_t idle_due() const;
    // Reports a partial frame or stray bytes that have waited long enough.
    void check_idle(int64_t now);
    // When the last bytes arrived.
    int64_t last_byte_ns() const { return last_byte; }

private:
    void add_byte(uint8_t b);
    void end_frame();
    void report_stray();

    listener& to;
    // A frame starts at the start byte and holds light_frame_size bytes.
    bytes frame;
    bool in_frame = false;
    bytes stray;
    int64_t last_byte = 0;
};

} // namespace qbx3172_sim

#endif // QBX3172_TOOLS_SIM_FRAME_CHECKER_H
