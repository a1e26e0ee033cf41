// `pattern` and `stream`: the long-running commands, after a good probe.
// Both send through the tools' sending loop, so both ride out a pulled
// cable: time-outs re-arm the link, then the loop probes again until the
// controller is back.
#ifndef QBX3172_TOOLS_CTL_PLAY_H
#define QBX3172_TOOLS_CTL_PLAY_H

#include <chrono>
#include <string>

#include "tools/common/sending_loop.h"
#include "tools/ctl/session.h"

namespace qbx3172_ctl {

struct pattern_options {
    std::string name;
    long fps = 20;
    long count = 0; // 0: until Ctrl-C
};

struct play_options {
    bool off_at_exit = false;
    // After the last set (EOF, or the pattern's count), how long the loop goes
    // on trying to get it out while the controller is gone.
    std::chrono::milliseconds give_up_after = qbx3172_tools::loop_options::default_give_up;
};

struct play_outcome {
    qbx3172_result last = qbx3172_result_ok; // of the last call
    bool nothing_sent = false;               // no set came to send
};

// Plays the pattern until its count or Ctrl-C; then zeros with
// --off-at-exit, then the summary.
play_outcome play_pattern(session& s, const pattern_options& p, const play_options& o);

// Sends the sets read from standard input until EOF or Ctrl-C; then zeros
// with --off-at-exit, then the summary.
play_outcome play_stream(session& s, const play_options& o);

} // namespace qbx3172_ctl

#endif // QBX3172_TOOLS_CTL_PLAY_H
