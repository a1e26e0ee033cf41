// When each answer leaves: after --delay, on a pty after the wire time of
// the frame and the answer at --baud, and then held as a USB adapter with a
// latency timer of --latency-timer would hold it on its way to the host.
#ifndef QBX3172_TOOLS_SIM_PACING_H
#define QBX3172_TOOLS_SIM_PACING_H

#include <stddef.h>
#include <stdint.h>

#include <deque>

#include "tools/sim/byte_text.h"

namespace qbx3172_sim {

class answer_queue {
public:
    // delay_ms and baud as the options give them (baud 0: no pacing).
    answer_queue(long delay_ms, long baud, long latency_timer_ms = 0)
        : delay_ms(delay_ms), baud(baud), latency_ns(latency_timer_ms * 1000000LL)
    {
    }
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
        uint64_t gathering; // the adapter's packet it goes to the host in
    };
    // The adapter gathers the bytes that reach it at at into its packet.
    void gather(int64_t at, bytes data);

    long delay_ms;
    long baud;
    int64_t latency_ns;
    bool paced = false;
    std::deque<pending> due;
    // The adapter's packet being gathered: its number, when its timer runs
    // out, how many bytes it holds.
    uint64_t gathering = 0;
    int64_t gathering_ends = -1;
    size_t gathered = 0;
};

} // namespace qbx3172_sim

#endif // QBX3172_TOOLS_SIM_PACING_H
