// COM1's device on the POSIX layer: a pty whose master the test holds, COM1
// mapped to its slave.
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>

#include <memory>

#include "tests/contract/line_end.h"
#include "tests/support/pty_line.h"

namespace contract {

namespace {

std::unique_ptr<pty_line> line;
// The port's side, opened before the layer opens it: its count of the input
// queue tells when bytes the master wrote have arrived. Held with flock for
// held_elsewhere.
int port_side = -1;

int queued_on_port_side()
{
    int count = 0;
    return ioctl(port_side, FIONREAD, &count) == 0 ? count : -1;
}

} // namespace

void set_up(com1 state)
{
    tear_down();
    setenv("QBX3172_COM2", "/nonexistent/com2", 1);
    setenv("QBX3172_COM3", "/nonexistent/com3", 1);
    setenv("QBX3172_COM4", "/nonexistent/com4", 1);
    if (state == com1::missing) {
        setenv("QBX3172_COM1", "/nonexistent/com1", 1);
        return;
    }
    line = std::make_unique<pty_line>();
    setenv("QBX3172_COM1", line->path.c_str(), 1);
    port_side = line->open_port_side();
    if (state == com1::held_elsewhere)
        flock(port_side, LOCK_EX | LOCK_NB);
}

void tear_down()
{
    if (port_side >= 0)
        close(port_side);
    port_side = -1;
    line.reset();
}

void device_sends(const std::string& bytes)
{
    int before = queued_on_port_side();
    line->send(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    // The pty hands the bytes on a moment later.
    for (int waited_ms = 0; waited_ms < 10000 && queued_on_port_side() < before + (int)bytes.size();
         ++waited_ms)
        usleep(1000);
}

std::string device_received(size_t count)
{
    std::vector<uint8_t> got = line->receive(count, 10000);
    return std::string(got.begin(), got.end());
}

} // namespace contract
