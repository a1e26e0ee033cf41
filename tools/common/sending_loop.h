// The loop of a tool that streams sets to the controller, written once for
// qbx3172-ctl's pattern and stream and for qbx3172-ola. It sends the newest
// set from a newest-set slot; a time-out re-arms the link and sends again;
// after three in a row it probes again with a growing pause, and once the
// controller is found it sends the current set again. Each tool reports the
// loop's events in its own way.
#ifndef QBX3172_TOOLS_COMMON_SENDING_LOOP_H
#define QBX3172_TOOLS_COMMON_SENDING_LOOP_H

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "interface/qbx3172.h"
#include "serial/wire.h"
#include "tools/common/driver_library.h"
#include "tools/common/newest_set.h"
#include "tools/common/stop_check.h"

namespace qbx3172_tools {

using qbx3172::light_set;

// A set and the number its producer gave it (a line, a frame). Sets compare
// by their values alone, so an unchanged set is skipped whatever its number.
struct numbered_set {
    light_set values{};
    long number = 0;
    bool operator==(const numbered_set& other) const { return values == other.values; }
};
// The number of the zeros that send_zeros sends.
constexpr long zeros_number = -1;

using set_slot = newest_set<numbered_set>;

enum class loop_call { probe, send };

// What the loop tells its tool; called on the loop's thread, never during a
// library call. Each has a default that does nothing.
class sending_events {
public:
    virtual ~sending_events() = default;
    // Each pass of the loop: between calls, and at least every idle_pass
    // while it waits for a set or pauses between probes.
    virtual void each_pass() {}
    // True: the loop ends after the call under way (Ctrl-C).
    virtual bool stop_wanted() { return false; }
    // A library call starts; call_ended follows with its result (s is the set
    // sent, none for a probe).
    virtual void call_starts(loop_call) {}
    virtual void call_ended(loop_call, const numbered_set* /*s*/, qbx3172_result /*r*/) {}
    // A set had no answer; the link is re-armed and it goes again.
    virtual void timed_out(const numbered_set& /*s*/, int /*in_a_row*/) {}
    // No answer timeouts_before_probe times in a row: the loop probes again.
    virtual void lost(const numbered_set& /*s*/, int /*in_a_row*/) {}
    // A probe found no controller (r); the next one after pause.
    virtual void probing(qbx3172_result /*r*/, std::chrono::milliseconds /*pause*/) {}
    // A probe found the controller; the current set goes again.
    virtual void found() {}
    // The controller refused a set (2, 3 or 4); it is not sent again.
    virtual void refused(const numbered_set& /*s*/, qbx3172_result /*r*/) {}
    // The give-up time after the close passed before the last set was out.
    virtual void gave_up(std::chrono::milliseconds /*after*/) {}
    // Asked while the loop waits with the controller found and nothing to
    // send: true when the port that the library holds has hung up (the
    // device unplugged), which no call would show until the next set. Also
    // asked right after each probe that finds the controller, so that a
    // watch learns the port while its device is surely there (a hang-up
    // seen then is seen again at the next wait).
    virtual bool hung_up() { return false; }
    // It had: the loop probes again, and sends the current set once found.
    virtual void gone() {}
};

struct loop_options {
    static constexpr std::chrono::milliseconds never = std::chrono::milliseconds::max();
    // The current set goes again after this long without a send.
    std::chrono::milliseconds refresh = never;
    // The longest the loop waits between two passes.
    std::chrono::milliseconds idle_pass = stop_check;
    // Once the slot is closed, the loop goes on until the last set is out or
    // this has passed; then it ends instead of pausing between probes.
    static constexpr std::chrono::milliseconds default_give_up{10000};
    std::chrono::milliseconds give_up_after = default_give_up;
    // The loop starts with a probe; otherwise the tool has probed already.
    bool probe_first = false;
};

struct loop_outcome {
    qbx3172_result last = qbx3172_result_ok; // of the last library call
    bool last_set_out = true;                // the newest set was accepted (true when none came)
    bool gave_up = false;
};

class sending_loop {
public:
    sending_loop(const driver_library& calls, set_slot& sets, loop_options options,
                 sending_events& events);
    sending_loop(const sending_loop&) = delete;
    sending_loop& operator=(const sending_loop&) = delete;

    // Runs on the calling thread until the slot is closed and its last set is
    // out (or given up), or until the tool wants it to stop.
    loop_outcome run();
    // After run: all zeros, re-armed and sent again once after a time-out;
    // first a probe when the controller is not found, unless a probe since
    // the close found none. The result of the last call.
    qbx3172_result send_zeros();
    // A probe found the controller, and it has not been lost since (any
    // thread may ask).
    bool controller_found() const { return found_.load(); }

private:
    qbx3172_result probe();
    qbx3172_result send(const numbered_set& s);
    bool probe_until_found();
    bool pause_for(std::chrono::milliseconds pause);
    bool closed_seen();
    bool give_up_due();

    const driver_library& calls_;
    set_slot& sets_;
    const loop_options options_;
    sending_events& events_;
    std::atomic<bool> found_;
    bool gave_up_ = false;
    bool probe_failed_since_close_ = false;
    qbx3172_result last_ = qbx3172_result_ok;
    std::optional<set_slot::clock::time_point> closed_at_;
};

} // namespace qbx3172_tools

#endif // QBX3172_TOOLS_COMMON_SENDING_LOOP_H
