// Ctrl-C (and SIGTERM): acknowledged at once, acted on after the current set.
#ifndef QBX3172_CTL_INTERRUPT_H
#define QBX3172_CTL_INTERRUPT_H

namespace qbx3172_ctl {

// The first signal prints "stopping after the current set" and sets the flag;
// a second one ends the process at once.
void catch_interrupts();

bool interrupted();

// 130 after SIGINT, 143 after SIGTERM (128 + the signal).
int interrupted_exit_status();

} // namespace qbx3172_ctl

#endif
