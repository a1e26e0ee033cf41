// The device-control text that BuildCommDCBA reads, "baud=B parity=P data=D
// stop=S": the one reading of it, for both of the project's layers.
#ifndef QBX3172_PLATFORM_DEVICE_CONTROL_TEXT_H
#define QBX3172_PLATFORM_DEVICE_CONTROL_TEXT_H

#include "platform/win32.h"

namespace qbx3172_platform {

// Sets the baud rate, parity, data bits and stop bits that the text names
// (in any order, each optional; parity N, O, E, M or S in either case; stop
// 1, 1.5 or 2) in line_state, and nothing else. False for a text it cannot
// read, with line_state untouched.
bool read_device_control(const char* text, DCB& line_state);

} // namespace qbx3172_platform

#endif // QBX3172_PLATFORM_DEVICE_CONTROL_TEXT_H
