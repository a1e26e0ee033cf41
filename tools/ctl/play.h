// `pattern` and `stream`: the long-running commands, after a good probe.
#ifndef QBX3172_CTL_PLAY_H
#define QBX3172_CTL_PLAY_H

#include <string>

#include "tools/ctl/session.h"

namespace qbx3172_ctl {

struct pattern_options {
    std::string name;
    long fps = 20;
    long count = 0; // 0: until Ctrl-C
};

// Plays the pattern until its count or Ctrl-C; the result of the last set.
qbx3172_result play_pattern(session& s, const pattern_options& p);

// Sends the sets read from standard input until EOF or Ctrl-C; the result of
// the last set sent.
qbx3172_result play_stream(session& s);

} // namespace qbx3172_ctl

#endif
