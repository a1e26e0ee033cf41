// The device's end of COM1, for the contract that both of the project's
// layers behind platform/win32.h keep: what a case sets up and reads there
// besides the Win32 calls it makes. Each layer's test program has its own
// (scripted_line_end.cpp, posix_line_end.cpp).
#ifndef QBX3172_TESTS_CONTRACT_LINE_END_H
#define QBX3172_TESTS_CONTRACT_LINE_END_H

#include <stddef.h>

#include <string>

namespace contract {

enum class com1 { present, missing, held_elsewhere };

// A fresh line: COM1 as given, COM2 to COM4 missing.
void set_up(com1 state);
// What set_up made is gone.
void tear_down();
// The device sends these bytes; once this returns they have reached the
// port's side of the line (a count of the input queue sees them).
void device_sends(const std::string& bytes);
// What the device has received, waiting a generous while for count bytes.
std::string device_received(size_t count);

} // namespace contract

#endif // QBX3172_TESTS_CONTRACT_LINE_END_H
