// Time for loops that spin on the scripted line, and a bound that proves an
// export call ends.
//
// The scripted clock moves only inside a wait that blocks. A wait that keeps
// returning at once (an event that cannot be reset or was never created, a
// wait that fails) would stand the clock still, where a real one moves on
// while the loop spins; the exchange's time limit would never pass. Linked
// with --wrap of WaitForMultipleObjects, WaitCommEvent and ReadFile (see
// spin_clock.cmake), this file lets virtual time pass at each wait that
// returns at once after 16 in a row did (1 ms, then twice as much at each
// further one, up to 16 ms), and aborts with the last calls when one export
// call makes more passes or reads than any call that ends can make.
#ifndef QBX3172_TESTS_SUPPORT_SPIN_CLOCK_H
#define QBX3172_TESTS_SUPPORT_SPIN_CLOCK_H

namespace spin_clock {

// After scripted::reset(), before any fault is set: makes the never
// signalled event whose wait lets a millisecond pass (one CreateEventA, one
// live handle), and starts the counts afresh.
void restart();
// At the start of each export call.
void new_call();

} // namespace spin_clock

#endif // QBX3172_TESTS_SUPPORT_SPIN_CLOCK_H
