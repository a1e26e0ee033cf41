// The simulator's end of the serial line: a new pty, or a serial device.
#ifndef QBX3172_TOOLS_SIM_LINE_H
#define QBX3172_TOOLS_SIM_LINE_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

namespace qbx3172_sim {

class line {
public:
    ~line();
    // A new pty when device is empty. baud 0 means 38400. False after a
    // message on stderr.
    bool open(const std::string& device, long baud);
    // Points link at the pty (nothing on a device); false after a message.
    bool make_link(const std::string& link);
    // Prints "pty: PATH" or "device: PATH" on stdout: once the line is ready
    // (linked too), since a host that reads it opens the line at once.
    void announce() const;
    // Removes the link if it still points at this pty.
    void remove_link(const std::string& link);

    // The bytes waiting, up to n: > 0 bytes read, 0 nothing waiting (or a pty
    // without a host), -1 the line is gone (after a message on stderr).
    ssize_t read_some(uint8_t* buf, size_t n);
    // One write of the whole answer; a message on stderr when it went short.
    void write_all(const uint8_t* p, size_t n);

    int fd() const { return line_fd; }
    // The path a host opens: the device, or the pty's slave.
    const std::string& name() const { return path; }
    bool is_pty() const { return pty; }

private:
    int line_fd = -1;
    int slave_keep_fd = -1;
    bool pty = false;
    std::string path;
};

} // namespace qbx3172_sim

#endif // QBX3172_TOOLS_SIM_LINE_H
