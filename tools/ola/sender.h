// The sender: one thread that makes every library call, so the library sees
// one call at a time, and the OLA event loop never waits on the serial line.
//
// The OLA side offers each frame's 43 values; the sender always sends the
// newest. A set offered while another is on the wire replaces the one waiting
// (never queued behind it), so sets never go out of order. A set equal to the
// newest one offered is dropped; the current set is sent again every refresh
// period. The tools' sending loop (tools/common/sending_loop.h) re-arms after
// a time-out and probes with a growing pause; the sender counts its events
// and hands them on to its user.
#ifndef QBX3172_TOOLS_OLA_SENDER_H
#define QBX3172_TOOLS_OLA_SENDER_H

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "interface/qbx3172.h"
#include "serial/wire.h"
#include "tools/common/driver_library.h"
#include "tools/common/sending_loop.h"

namespace qbx3172_ola {

using qbx3172::light_set;

// What the sender tells its user, on the sender thread: the sending loop's
// events, and at exit whether the last set and the zeros went out.
class sender_events : public qbx3172_tools::sending_events {
public:
    virtual void sent_at_exit(bool /*last_sent*/, bool /*zeros_wanted*/, bool /*zeros_sent*/) {}
};

struct sender_counts {
    std::atomic<uint64_t> offered{0};   // sets handed to the sender
    std::atomic<uint64_t> unchanged{0}; // frames equal to the newest set
    std::atomic<uint64_t> sent{0};      // sets the controller accepted
    std::atomic<uint64_t> replaced{0};  // sets replaced before they went out
    std::atomic<uint64_t> refused{0};   // results 2, 3 and 4
    std::atomic<uint64_t> timeouts{0};  // results 1
    std::atomic<int> last_result{-1};   // -1 before the first call
    std::atomic<bool> found{false};     // a probe found the controller, not lost since
};

struct sender_options {
    std::chrono::milliseconds refresh{1000};
    bool off_at_exit = false;
    // Called on the sender thread at each pass of its loop: between calls,
    // and at least once a second while it waits.
    std::function<void()> each_pass;
    // Called on the sender thread, at least once a second while it waits
    // with the controller found: true when the held port has hung up.
    std::function<bool()> hung_up;
};

class sender {
public:
    sender(const qbx3172_tools::driver_library& calls, sender_options options,
           sender_events& events);
    ~sender();
    sender(const sender&) = delete;
    sender& operator=(const sender&) = delete;

    void start();
    // Any thread: hand over the newest values. Never blocks on the line.
    void offer(const light_set& values);
    // Finishes the call under way, sends the last set (and zeros with
    // off_at_exit), closes the port and joins the thread.
    void stop();

    const sender_counts& counts() const { return counts_; }

private:
    class loop_events;
    void run();

    const qbx3172_tools::driver_library calls_;
    const sender_options options_;
    sender_events& events_;
    sender_counts counts_;

    qbx3172_tools::set_slot newest_; // closed by stop()
    std::thread thread_;
};

} // namespace qbx3172_ola

#endif // QBX3172_TOOLS_OLA_SENDER_H
