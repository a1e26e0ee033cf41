// COM1's device on the scripted line: the line's own scripting calls.
#include "platform/scripted/scripted_line.h"
#include "tests/contract/line_end.h"

namespace contract {

void set_up(com1 state)
{
    scripted::reset();
    scripted::set_port(1, state == com1::present          ? scripted::presence::present
                          : state == com1::held_elsewhere ? scripted::presence::held_by_other
                                                          : scripted::presence::missing);
}

void tear_down()
{
    scripted::reset();
}

void device_sends(const std::string& bytes)
{
    scripted::put_waiting(1, bytes);
}

std::string device_received(size_t count)
{
    std::string received;
    for (const std::string& frame : scripted::frames(1))
        received += frame;
    return received.substr(0, count);
}

} // namespace contract
