// The poll loop: one thread blocks until bytes, a signal or the due time of
// a delayed answer, and sends each answer with one write.
#ifndef QBX3172_TOOLS_SIM_SIMULATOR_H
#define QBX3172_TOOLS_SIM_SIMULATOR_H

#include <stddef.h>
#include <stdint.h>

#include "tools/common/monotonic_clock.h"
#include "tools/sim/answer_script.h"
#include "tools/sim/frame_checker.h"
#include "tools/sim/line.h"
#include "tools/sim/options.h"
#include "tools/sim/pacing.h"
#include "tools/sim/panel.h"
#include "tools/sim/record.h"
#include "tools/sim/tally.h"

namespace qbx3172_sim {

class simulator : private frame_checker::listener {
public:
    explicit simulator(const options& o)
        : opt(o), script(o), trace(o.trace, start_ns), shown(seen, start_ns)
    {
    }
    // The exit status: 0, or 1 when the line or a file could not be set up.
    int run();

private:
    void valid_frame(const uint8_t* frame) override;
    void bad_frame(const char* why, const uint8_t* p, size_t n) override;
    // Reads what the line holds; true when it read anything.
    bool on_readable();
    void send_due(int64_t now);
    void frame_seen(const uint8_t* p, size_t n);

    const options& opt;
    int64_t start_ns = qbx3172_tools::monotonic_ns();
    line port;
    frame_checker checker{*this};
    answer_script script;
    answer_queue queue{opt.delay_ms, opt.baud, opt.latency_timer_ms};
    frame_record record;
    trace_log trace;
    tally seen;
    panel shown;
    bool quit = false;
    // The run was ended by SIGINT, SIGTERM or SIGHUP.
    bool signalled = false;
};

} // namespace qbx3172_sim

#endif // QBX3172_TOOLS_SIM_SIMULATOR_H
