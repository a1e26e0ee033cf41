// Elapsed time against the longest a library call can take, on a terminal.
#ifndef QBX3172_TOOLS_CTL_PROGRESS_H
#define QBX3172_TOOLS_CTL_PROGRESS_H

#include <string>

namespace qbx3172_ctl {

// While a call runs, after a short grace time, one line on standard error
// redrawn ten times a second: "LABEL 1.2 s of at most 6.0 s". It is erased
// when the call returns. Nothing at all unless standard error is a terminal.
class progress_meter {
public:
    progress_meter();
    ~progress_meter();
    // It owns its drawing thread and the state that thread reads.
    progress_meter(const progress_meter&) = delete;
    progress_meter& operator=(const progress_meter&) = delete;
    void begin(const std::string& label, double limit_seconds);
    void end();

private:
    struct state;
    state* s_;
};

} // namespace qbx3172_ctl

#endif // QBX3172_TOOLS_CTL_PROGRESS_H
