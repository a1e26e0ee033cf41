// What pattern and stream share around the tools' sending loop: its events
// as lines on standard error, the progress meter during its calls, and the
// zeros of --off-at-exit.
#ifndef QBX3172_CTL_SENDING_H
#define QBX3172_CTL_SENDING_H

#include "tools/common/sending_loop.h"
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

// --off-at-exit: all zeros, then its line on standard output.
qbx3172_result black_out(qbx3172_tools::sending_loop& loop);

} // namespace qbx3172_ctl

#endif
