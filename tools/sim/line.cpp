#include "tools/sim/line.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "serial/wire.h"
#include "tools/sim/byte_text.h"

namespace qbx3172_sim {

namespace {

speed_t speed_of(long baud)
{
    switch (baud) {
    case 1200:
        return B1200;
    case 2400:
        return B2400;
    case 4800:
        return B4800;
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    case 230400:
        return B230400;
    case 460800:
        return B460800;
    case 921600:
        return B921600;
    default:
        return 0;
    }
}

// Raw 8N1: the controller's bytes pass unchanged either way.
bool make_raw(int fd, speed_t speed)
{
    termios t;
    if (tcgetattr(fd, &t) != 0)
        return false;
    cfmakeraw(&t);
    t.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
    t.c_cflag |= CLOCAL | CREAD | CS8;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    return tcsetattr(fd, TCSANOW, &t) == 0;
}

} // namespace

line::~line()
{
    if (slave_keep_fd >= 0)
        close(slave_keep_fd);
    if (line_fd >= 0)
        close(line_fd);
}

bool line::open(const std::string& device, long baud)
{
    speed_t speed = speed_of(baud ? baud : qbx3172::line_baud_rate);
    if (!device.empty()) {
        line_fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (line_fd < 0) {
            fprintf(stderr, "qbx3172-sim: cannot open %s: %s\n", device.c_str(), strerror(errno));
            return false;
        }
        if (!speed) {
            fprintf(stderr, "qbx3172-sim: the device cannot run at %ld baud\n", baud);
            return false;
        }
        if (isatty(line_fd) && !make_raw(line_fd, speed)) {
            fprintf(stderr, "qbx3172-sim: cannot set up %s: %s\n", device.c_str(), strerror(errno));
            return false;
        }
        path = device;
    } else {
        line_fd = posix_openpt(O_RDWR | O_NOCTTY);
        if (line_fd < 0 || grantpt(line_fd) != 0 || unlockpt(line_fd) != 0) {
            fprintf(stderr, "qbx3172-sim: cannot open a pty: %s\n", strerror(errno));
            return false;
        }
        fcntl(line_fd, F_SETFL, fcntl(line_fd, F_GETFL) | O_NONBLOCK);
        fcntl(line_fd, F_SETFD, FD_CLOEXEC);
        const char* name = ptsname(line_fd);
        if (!name) {
            fprintf(stderr, "qbx3172-sim: no pty name: %s\n", strerror(errno));
            return false;
        }
        // Holding the slave open keeps the master from reporting a hang-up
        // while no host has the port open, and keeps the raw settings across
        // the host's openings.
        slave_keep_fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_keep_fd < 0 || !make_raw(slave_keep_fd, speed ? speed : B38400)) {
            fprintf(stderr, "qbx3172-sim: cannot set up %s: %s\n", name, strerror(errno));
            return false;
        }
        pty = true;
        path = name;
    }
    return true;
}

void line::announce() const
{
    printf("%s: %s\n", pty ? "pty" : "device", path.c_str());
    fflush(stdout);
}

bool line::make_link(const std::string& link)
{
    if (link.empty() || !pty)
        return true;
    std::string tmp = link + ".new." + std::to_string(getpid());
    unlink(tmp.c_str());
    // Made under another name and renamed: the link never dangles on the way.
    const char* failed = symlink(path.c_str(), tmp.c_str()) != 0  ? "symlink"
                         : rename(tmp.c_str(), link.c_str()) != 0 ? "rename"
                                                                  : nullptr;
    if (failed) {
        fprintf(stderr, "qbx3172-sim: cannot link %s: %s(): %s\n", link.c_str(), failed,
                strerror(errno));
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

void line::remove_link(const std::string& link)
{
    if (link.empty() || !pty)
        return;
    // Remove the link only while it is still ours: a new simulator may
    // have taken it over.
    char target[256];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    const char* name = ptsname(line_fd);
    if (n > 0 && name) {
        target[n] = 0;
        if (strcmp(target, name) == 0)
            unlink(link.c_str());
    }
}

ssize_t line::read_some(uint8_t* buf, size_t n)
{
    ssize_t got = read(line_fd, buf, n);
    if (got > 0)
        return got;
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return 0;
    // A pty's master reads EIO while no host has the slave open.
    if (got < 0 && errno == EIO && pty)
        return 0;
    // The device went away (an unplugged adapter) or reached its end.
    if (got == 0)
        fprintf(stderr, "qbx3172-sim: the device closed\n");
    else
        fprintf(stderr, "qbx3172-sim: reading the device failed: %s\n", strerror(errno));
    return -1;
}

void line::write_all(const uint8_t* p, size_t n)
{
    ssize_t w = write(line_fd, p, n);
    if (w != ssize_t(n))
        fprintf(stderr, "qbx3172-sim: answer %s not sent whole (%zd of %zu bytes)\n",
                hex_of(p, n).c_str(), w, n);
}

} // namespace qbx3172_sim
