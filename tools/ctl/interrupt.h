// Ctrl-C and the other stop signals (tools/common/stop_signals.h), and output
// that has nobody to read it: acknowledged at once, acted on after the
// current set.
#ifndef QBX3172_TOOLS_CTL_INTERRUPT_H
#define QBX3172_TOOLS_CTL_INTERRUPT_H

namespace qbx3172_ctl {

// The first stop signal prints "stopping after the current set"; a second
// Ctrl-C ends the process at once. SIGPIPE is ignored: a write to a pipe
// without a reader fails with EPIPE instead of killing the tool before
// --off-at-exit has turned the lights off.
void catch_interrupts();

bool interrupted();

// Standard output or error is a pipe whose reader has gone (`| head -3`):
// what the tool writes is lost, so it stops after the current set.
bool output_gone();

// Either of the two: the long-running commands stop after the current set.
bool stop_requested();

// 128 + the signal that stopped it (129 SIGHUP, 130 SIGINT, 131 SIGQUIT, 143
// SIGTERM); 141 once the output has gone, as after a SIGPIPE.
int interrupted_exit_status();

} // namespace qbx3172_ctl

#endif // QBX3172_TOOLS_CTL_INTERRUPT_H
