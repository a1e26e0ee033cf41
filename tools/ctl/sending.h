// What pattern and stream share around the tools' sending loop: its events
// as lines on standard error, the progress meter during its calls, and the
// zeros of --off-at-exit.
#ifndef QBX3172_TOOLS_CTL_SENDING_H
#define QBX3172_TOOLS_CTL_SENDING_H

#include <thread>

#include "tools/common/sending_loop.h"
#include "tools/ctl/play.h"
#include "tools/ctl/session.h"

namespace qbx3172_ctl {

// The loop's events for one command; a set is named as the command's item
// ("line 5", "frame 12").
class reported_loop : public qbx3172_tools::sending_events {
public:
    reported_loop(session& s, const char* command, const char* item, const char* end_of_sets)
        : s_(s), command_(command), item_(item), end_of_sets_(end_of_sets)
    {
    }

    bool stop_wanted() override;
    void call_starts(qbx3172_tools::loop_call call) override;
    void call_ended(qbx3172_tools::loop_call call, const qbx3172_tools::numbered_set* set,
                    qbx3172_result r) override;
    void timed_out(const qbx3172_tools::numbered_set& set, int in_a_row) override;
    void lost(const qbx3172_tools::numbered_set& set, int in_a_row) override;
    void probing(qbx3172_result r, std::chrono::milliseconds pause) override;
    void found() override;
    void refused(const qbx3172_tools::numbered_set& set, qbx3172_result r) override;
    void gave_up(std::chrono::milliseconds after) override;

    // The command's sets (the zeros left out): sent, and accepted.
    long sent = 0, accepted = 0;

private:
    std::string name_of(const qbx3172_tools::numbered_set& set) const;

    session& s_;
    const char* command_;
    const char* item_;
    const char* end_of_sets_; // "the end of input"
};

// One command's sets on their way: the slot the command puts them in, and
// the loop that sends them on a thread of its own, its events reported.
class command_sender {
public:
    command_sender(session& s, const play_options& o, const char* command, const char* item,
                   const char* end_of_sets);
    command_sender(const command_sender&) = delete;
    command_sender& operator=(const command_sender&) = delete;
    ~command_sender();

    struct finished {
        qbx3172_result last = qbx3172_result_ok; // of the loop's last call
        qbx3172_result off = qbx3172_result_ok;  // of --off-at-exit's zeros
        // The command's result: the loop's last, else that of the zeros.
        qbx3172_result outcome() const { return last == qbx3172_result_ok ? off : last; }
    };
    // Closes the slot and waits until its last set is out (or given up), then
    // sends --off-at-exit's zeros: the lights before any summary, which may
    // find nobody to read it.
    finished finish();

    // The loop is looking for the controller again: the sets put meanwhile
    // are not taken until it is back.
    bool searching() const { return !loop_.controller_found(); }

    qbx3172_tools::set_slot sets;
    reported_loop events;

private:
    bool off_at_exit_;
    qbx3172_tools::sending_loop loop_;
    qbx3172_tools::loop_outcome out_;
    std::thread thread_;
};

} // namespace qbx3172_ctl

#endif // QBX3172_TOOLS_CTL_SENDING_H
