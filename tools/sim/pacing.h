// When each answer leaves: after --delay, and on a pty after the wire time
// of the frame and the answer at --baud.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <deque>

#include "tools/sim/byte_text.h"

namespace sim {

class answer_queue {
public:
    // delay_ms and baud as the options give them (baud 0: no pacing).
    answer_queue(long delay_ms, long baud) : delay_ms(delay_ms), baud(baud) {}
    // Paces to the wire time only on a pty: a device's line has a speed of
    // its own.
    void pace_wire_time(bool on) { paced = on; }

    // Queues the answer to a frame whose last bytes arrived at arrival.
    void add(int64_t arrival, bytes data);
    // When the next answer is due; -1 for none.
    int64_t next_due() const { return due.empty() ? -1 : due.front().at; }
    // The next answer if it is due by now.
    bool take_due(int64_t now, bytes& data);

private:
    struct pending {
        int64_t at;
        bytes data;
    };
    long delay_ms;
    long baud;
    bool paced = false;
    std::deque<pending> due;
};

} // namespace sim
